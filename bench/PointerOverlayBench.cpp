// A partner's pointer overlay following the pointer: 1,000 moves with auto-hide on, each followed
// by a repaint, against a plain frameless widget of the overlay's size moved and repainted the
// same way. The overlay also re-asserts its place at the top, restarts the fade's countdown and
// maps the physical point through the screen's ratio on every move; the second reference also
// raises the widget at each move, which shows what that one call costs.

#include <benchmark/benchmark.h>

#include <QWidget>

#include "BenchRatio.h"
#include "OffscreenQtBench.h"
#include "PointerOverlayQt.h"
#include "win32/Messages.h"
#include "win32/MessagesSim.h"
#include "win32/SimCore.h"

namespace {

constexpr int kMoves = 1000;

// The stand-in journals every style call; cleared now and then outside the timing.
void ClearJournal(benchmark::State& state) {
  state.PauseTiming();
  win32::sim::ClearCalls();
  state.ResumeTiming();
}

QPoint PointOf(int i) { return QPoint(100 + (i * 7) % 900, 100 + (i * 13) % 500); }

void BM_OverlayMoves(benchmark::State& state) {
  PointerOverlayQt overlay;
  overlay.autoHide = true;
  overlay.SetName("Ann");
  overlay.SetColor({0.2, 0.6, 0.2, 1});
  overlay.Show(true);
  for (auto _ : state) {
    for (int i = 0; i < kMoves; ++i) {
      const QPoint p = PointOf(i);
      overlay.MoveTo({double(p.x()), double(p.y())});
      overlay.repaint();
    }
    ClearJournal(state);
  }
  state.SetItemsProcessed(state.iterations() * kMoves);
}

// The plain widget moved and repainted; with `raise`, also put back at the top of the top-most
// windows at each move, as the overlay must be.
void PlainWidgetMoves(benchmark::State& state, bool raise) {
  PointerOverlayQt sized;  // only for its size
  sized.SetName("Ann");
  QWidget widget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  widget.setFixedSize(sized.size());
  widget.show();
  const auto hwnd = reinterpret_cast<win32::HWND>(widget.winId());
  for (auto _ : state) {
    for (int i = 0; i < kMoves; ++i) {
      if (raise)
        win32::SetWindowPos(hwnd, win32::HWND_TOPMOST, 0, 0, 0, 0,
                            win32::SWP_NOSIZE | win32::SWP_NOMOVE | win32::SWP_SHOWWINDOW);
      widget.move(PointOf(i));
      widget.repaint();
    }
    ClearJournal(state);
  }
  state.SetItemsProcessed(state.iterations() * kMoves);
}

void BM_PlainWidgetMoves(benchmark::State& state) { PlainWidgetMoves(state, false); }
void BM_PlainWidgetMovesRaised(benchmark::State& state) { PlainWidgetMoves(state, true); }

BENCHMARK(BM_OverlayMoves)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWidgetMoves)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWidgetMovesRaised)->Unit(benchmark::kMillisecond);

}  // namespace

// Qt's offscreen platform plugin and the font libraries never free their caches.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt5Gui.so\nleak:libqoffscreen.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  return zarn::bench::RunOffscreenQtBenchmarks(argc, argv, "zarn-overlay-bench", [&] {
    return zarn::bench::RunWithRatios(
        argc, argv,
        {{"BM_OverlayMoves", "BM_PlainWidgetMoves", "time", 1.5},
         {"BM_OverlayMoves", "BM_PlainWidgetMovesRaised", "time", 0}},
        {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  });
}
