// The watermark's periodic refresh: six windows (three on each of two screens) whose screens do
// not change, against doing the same refresh directly on six windows: setting the labels' text
// and size, placing each window and raising it above the other top-most windows, which the
// refresh must do at every update. The refresh also fills in the placeholders and the time, reads
// the screens and asks the entities for positions; the strategy must not be rebuilt. The pair
// against the labels alone (text and size only, no place and no raise) is shown as well.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QPoint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "OffscreenQtBench.h"
#include "win32/Messages.h"
#include "win32/MessagesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/display/DisplayWatermarkManagerQt.h"
#include "zarn/display/ScreenGeometry.h"

namespace {

constexpr const char* kText = "Viewer {name} on {host} at {time}";

// Three fixed places per screen.
class ThreePerScreen : public zarn::WatermarkStrategy {
 public:
  struct Place : zarn::WatermarkEntity {
    explicit Place(zarn::WatermarkPoint p) : point(p) {}
    zarn::WatermarkPoint GetPosition(const zarn::TimeVal&, const zarn::ZSizeT<int32_t>&) override {
      return point;
    }
    zarn::WatermarkPoint point;
  };
  void SetScreens(const std::vector<zarn::WatermarkRect>& screens) override {
    ++rebuilds;
    places.clear();
    for (const auto& s : screens)
      for (int i = 0; i < 3; ++i)
        places.push_back(std::make_unique<Place>(
            zarn::WatermarkPoint{s.x + s.width * i / 3, s.y + s.height * i / 3}));
  }
  std::vector<zarn::WatermarkEntity*> GetEntities() override {
    std::vector<zarn::WatermarkEntity*> out;
    for (auto& p : places) out.push_back(p.get());
    return out;
  }
  uint32_t GetUpdatesPerSecond() override { return 1; }
  std::vector<std::unique_ptr<Place>> places;
  int rebuilds = 0;
};

// The stand-in journals every call; clearing it after each iteration would cost the timer's own
// pause and resume, which are larger than the work measured here.
void ClearJournalNow(benchmark::State& state, int64_t iteration) {
  if ((iteration & 1023) != 0) return;
  state.PauseTiming();
  win32::sim::ClearCalls();
  state.ResumeTiming();
}

void BM_WatermarkRefresh(benchmark::State& state) {
  auto strategy = std::make_unique<ThreePerScreen>();
  ThreePerScreen* places = strategy.get();
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  {
    zarn::DisplayWatermarkManagerQt manager(log, std::move(strategy));
    manager.text = kText;
    manager.placeholders = {{"{name}", "Ada <Lovelace>"}, {"{host}", "desk-07"}};
    manager.started = true;
    manager.RebuildEntities();
    manager.Refresh();
    if (manager.Windows().size() != 6) state.SkipWithError("six windows");
    const int rebuilds = places->rebuilds;
    int64_t i = 0;
    for (auto _ : state) {
      manager.Refresh();
      ClearJournalNow(state, ++i);
    }
    if (places->rebuilds != rebuilds) state.SkipWithError("the strategy was rebuilt");
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  state.SetItemsProcessed(state.iterations() * 6);
}

// Six windows with the text a refresh shows, and the places the benchmark's strategy gives them.
struct DirectWindows {
  DirectWindows() {
    const int screens[2][4] = {{0, 0, 1920, 1040}, {1920, 0, 2560, 1400}};
    for (const auto& s : screens) {
      for (int i = 0; i < 3; ++i) {
        windows.push_back(std::make_unique<zarn::DisplayWatermarkQt>());
        places.emplace_back(s[0] + s[2] * i / 3, s[1] + s[3] * i / 3);
      }
    }
  }
  std::vector<std::unique_ptr<zarn::DisplayWatermarkQt>> windows;
  std::vector<QPoint> places;
  const QString text = QString::fromStdString(
      "Viewer Ada &lt;Lovelace&gt; on desk-07 at Tue Dec 15 05:00:00 2026\n");
};

void BM_SetPlaceAndRaiseSixWindows(benchmark::State& state) {
  DirectWindows direct;
  int64_t i = 0;
  for (auto _ : state) {
    for (size_t w = 0; w < direct.windows.size(); ++w) {
      zarn::DisplayWatermarkQt* window = direct.windows[w].get();
      // Qt repaints and drops the shadow's cache on every size or place set, even an unchanged
      // one, so a careful direct refresh sets them only when they change.
      QLabel* label = window->Label();
      label->setText(direct.text);
      if (label->size() != label->sizeHint()) label->adjustSize();
      if (window->size() != label->size()) window->resize(label->size());
      if (window->pos() != direct.places[w]) window->move(direct.places[w]);
      win32::SetWindowPos(reinterpret_cast<win32::HWND>(window->winId()), win32::HWND_TOPMOST, 0, 0,
                          0, 0, win32::SWP_NOSIZE | win32::SWP_NOMOVE | win32::SWP_SHOWWINDOW);
    }
    ClearJournalNow(state, ++i);
  }
  state.SetItemsProcessed(state.iterations() * 6);
}

void BM_SetSixLabels(benchmark::State& state) {
  DirectWindows direct;
  for (auto _ : state) {
    for (auto& window : direct.windows) {
      window->Label()->setText(direct.text);
      window->Label()->adjustSize();
      window->resize(window->Label()->size());
    }
  }
  state.SetItemsProcessed(state.iterations() * 6);
}

BENCHMARK(BM_WatermarkRefresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetPlaceAndRaiseSixWindows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetSixLabels)->Unit(benchmark::kMicrosecond);

}  // namespace

// Qt's offscreen platform plugin never frees its screen.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt5Gui.so\nleak:libqoffscreen.so\n";
}

int main(int argc, char** argv) {
  return zarn::bench::RunOffscreenQtBenchmarks(argc, argv, "zarn-watermark-bench", [&] {
    zarn::ScopedScreenGeometriesForTesting screens(
        {QRect(0, 0, 1920, 1040), QRect(1920, 0, 2560, 1400)});
    return zarn::bench::RunWithRatios(
        argc, argv,
        {{"BM_WatermarkRefresh", "BM_SetPlaceAndRaiseSixWindows", "time", 1.5},
         {"BM_WatermarkRefresh", "BM_SetSixLabels", "time", 0}},
        {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  });
}
