// The screen layout pass of the virtual display manager with 8 virtual and 2 physical monitors,
// against one enumeration of 10 monitors (which the pass makes once). The timed pass is the one
// every display change runs once the arrangement stands: it reads the display configuration
// paths, asks whether monitors are cloned or unclassified, enumerates and finds nothing to do.
//
// Counters: "changes" counts the display changes of those passes (none); "setup_pass_ms" the
// pass that detaches the physical monitors, switches the primary and positions the virtual ones
// (each change rewrites the stand-in's monitors and frame buffers); "burst_passes" the passes
// that 50 display changes in a burst start (debounced: one).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "BenchRatio.h"
#include "win32/DisplaySim.h"
#include "win32/MessagesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/display/tools/DisplayTools.h"
#include "zarn/display/tools/VirtualDisplayManagerWin.h"

namespace {

std::vector<win32::sim::MonitorSetup> TenMonitors() {
  std::vector<win32::sim::MonitorSetup> monitors;
  for (uint32_t i = 0; i < 10; ++i) {
    win32::sim::MonitorSetup m;
    m.x = static_cast<win32::LONG>(i) * 1920;
    m.primary = i == 0;
    if (i >= 2) m.virtualIndex = i - 2;
    monitors.push_back(m);
  }
  return monitors;
}

size_t Passes() {
  size_t n = 0;
  for (const auto& call : win32::sim::Calls("QueryDisplayConfig"))
    if (call.args == "flags 1") ++n;  // each pass reads all paths once
  return n;
}

size_t Changes() {
  return win32::sim::Calls("ChangeDisplaySettingsExW").size() +
         win32::sim::Calls("SetDisplayConfig").size();
}

void BM_LayoutPass(benchmark::State& state) {
  zarn::test::ManualClock clock;
  zarn::test::ManualRunner runner(clock);
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  zarn::VirtualDisplayManagerWin manager(log, &runner, nullptr);
  win32::sim::ClearDetachedMonitors();
  win32::sim::SetMonitors(TenMonitors());
  // The pass that sets the arrangement up (detaches, primary, positions), timed once.
  const auto start = std::chrono::steady_clock::now();
  if (!manager.ApplyScreenLayout()) state.SkipWithError("the first pass changed nothing");
  state.counters["setup_pass_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  manager.ApplyScreenLayout();  // stores the keys
  win32::sim::ClearCalls();
  // Every display change runs a pass; with the arrangement standing it only reads.
  for (auto _ : state)
    if (manager.ApplyScreenLayout()) state.SkipWithError("a confirming pass changed something");
  state.counters["changes"] = static_cast<double>(Changes());

  // A burst of display changes starts one pass.
  auto display = manager.CreateDisplay("", 0, {{1920, 1080, false, 60}});
  manager.AcquireGlobalLock(nullptr);
  runner.AdvanceMs(1000);
  win32::sim::ClearCalls();
  for (int i = 0; i < 50; ++i) win32::sim::Broadcast(win32::WM_DISPLAYCHANGE, 32, 0);
  runner.AdvanceMs(60);
  state.counters["burst_passes"] = static_cast<double>(Passes());
  display.reset();
  runner.AdvanceMs(10'000);
  win32::sim::ClearCalls();
}

void BM_EnumerateTenMonitors(benchmark::State& state) {
  win32::sim::ClearDetachedMonitors();
  win32::sim::SetMonitors(TenMonitors());
  const auto log = zarn::DisplayTools::GetScreenLogger();
  if (zarn::DisplayTools::EnumerateMonitors(log).size() != 10) state.SkipWithError("10 monitors");
  for (auto _ : state) benchmark::DoNotOptimize(zarn::DisplayTools::EnumerateMonitors(log));
  win32::sim::ClearCalls();
}

BENCHMARK(BM_LayoutPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnumerateTenMonitors)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The stand-in's display system lives under a private root for this run.
  std::string root =
      (std::filesystem::temp_directory_path() / "zarn-layoutpass-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  const int rc = zarn::bench::RunWithRatios(
      argc, argv, {{"BM_LayoutPass", "BM_EnumerateTenMonitors", "time", 4.0}},
      {"--benchmark_repetitions=3"});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
