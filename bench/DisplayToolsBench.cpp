// Enumerating the monitors: four monitors of the virtual monitor driver against four physical
// ones, with the identification cache warm. Telling a virtual monitor apart asks the
// configuration manager once per monitor at most; afterwards the cache answers, so both runs
// cost the same GDI calls and no configuration-manager query is made.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "BenchRatio.h"
#include "win32/DisplaySim.h"
#include "win32/SimCore.h"
#include "zarn/display/tools/DisplayTools.h"

namespace {

int64_t ConfigurationManagerQueries() {
  int64_t n = 0;
  for (const auto& call : win32::sim::Calls())
    if (call.api.rfind("CM_", 0) == 0) ++n;
  return n;
}

void Run(benchmark::State& state, bool virtualMonitors) {
  std::vector<win32::sim::MonitorSetup> monitors;
  for (uint32_t i = 0; i < 4; ++i) {
    win32::sim::MonitorSetup m;
    m.x = static_cast<win32::LONG>(i) * 1920;
    m.primary = i == 0;
    if (virtualMonitors) m.virtualIndex = i;
    monitors.push_back(m);
  }
  win32::sim::SetMonitors(monitors);
  const auto log = zarn::DisplayTools::GetScreenLogger();
  // Warm: the first enumeration fills the identification cache.
  if (zarn::DisplayTools::EnumerateMonitors(log).size() != 4) state.SkipWithError("4 monitors");
  win32::sim::ClearCalls();
  for (auto _ : state) benchmark::DoNotOptimize(zarn::DisplayTools::EnumerateMonitors(log));
  state.counters["cm_queries"] = static_cast<double>(ConfigurationManagerQueries());
  win32::sim::ClearCalls();
}

void BM_EnumerateVirtualMonitors(benchmark::State& state) { Run(state, true); }
void BM_EnumeratePhysicalMonitors(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_EnumerateVirtualMonitors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnumeratePhysicalMonitors)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The stand-in's display system lives under a private root for this run.
  std::string root =
      (std::filesystem::temp_directory_path() / "zarn-disptools-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  const int rc = zarn::bench::RunWithRatios(
      argc, argv, {{"BM_EnumerateVirtualMonitors", "BM_EnumeratePhysicalMonitors", "time", 1.2}},
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
