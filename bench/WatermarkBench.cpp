// The watermark's periodic refresh: six windows (three on each of two screens) whose screens do
// not change, against setting the same six labels' text and size directly. The refresh also
// fills in the placeholders and the time, reads the screens, asks the entities for positions
// and raises the windows; the strategy must not be rebuilt.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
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
    for (auto _ : state) {
      manager.Refresh();
      state.PauseTiming();
      win32::sim::ClearCalls();  // the stand-in's journal is not ours to measure
      state.ResumeTiming();
    }
    if (places->rebuilds != rebuilds) state.SkipWithError("the strategy was rebuilt");
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  state.SetItemsProcessed(state.iterations() * 6);
}

void BM_SetSixLabels(benchmark::State& state) {
  std::vector<std::unique_ptr<zarn::DisplayWatermarkQt>> windows;
  for (int i = 0; i < 6; ++i) windows.push_back(std::make_unique<zarn::DisplayWatermarkQt>());
  const QString text = QString::fromStdString(
      "Viewer Ada &lt;Lovelace&gt; on desk-07 at Tue Dec 15 05:00:00 2026\n");
  for (auto _ : state) {
    for (auto& window : windows) {
      window->Label()->setText(text);
      window->Label()->adjustSize();
      window->resize(window->Label()->size());
    }
    state.PauseTiming();
    win32::sim::ClearCalls();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 6);
}

BENCHMARK(BM_WatermarkRefresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetSixLabels)->Unit(benchmark::kMicrosecond);

}  // namespace

// Qt's offscreen platform plugin never frees its screen.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt5Gui.so\nleak:libqoffscreen.so\n";
}

int main(int argc, char** argv) {
  std::string root =
      (std::filesystem::temp_directory_path() / "zarn-watermark-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int rc = 0;
  {
    QApplication app(argc, argv);
    zarn::ThreadRunnerQt::Main();
    win32::sim::AcceptForeignWindows(true);  // the windows' style calls reach the stand-in
    zarn::ScopedScreenGeometriesForTesting screens(
        {QRect(0, 0, 1920, 1040), QRect(1920, 0, 2560, 1400)});
    rc = zarn::bench::RunWithRatios(
        argc, argv, {{"BM_WatermarkRefresh", "BM_SetSixLabels", "time", 1.5}},
        {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
