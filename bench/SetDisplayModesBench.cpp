// Choosing the modes of two monitors for a viewer's displays, 300 modes each: the display mode
// changer's choice (candidates built from the driver's mode records, the chosen record copied
// out) against the resolution matcher alone on the same modes, already in its own form.

#include <benchmark/benchmark.h>

#include <vector>

#include "BenchRatio.h"
#include "zarn/graphics/ResolutionMatcher.h"
#include "zarn/protocol/rtc/session/setdisplay/RtcSetDisplayWin.h"

namespace {

using zarn::RtcSetDisplayWin;

// A multiple of both 75 and 60, the periods of the width and height steps below, so the list runs
// through exactly one full cycle of sizes.
constexpr int kModesPerMonitor = 300;
constexpr uint16_t kRates[] = {60, 75, 120, 144};

// Builds a repeatable mode list in scrambled order. 37 is coprime to 75 and 53 to 60, so no width
// and height pair occurs twice in the 300 entries. With seed 0, entry 0 is 800x600 at 60 Hz and
// entry 1 is 2280x2190 at 75 Hz.
std::vector<RtcSetDisplayWin::DisplayConfig> Modes(int seed) {
  std::vector<RtcSetDisplayWin::DisplayConfig> modes(kModesPerMonitor);
  for (int i = 0; i < kModesPerMonitor; ++i) {
    auto& mode = modes[static_cast<size_t>(i)].mode;
    mode.dmPelsWidth = static_cast<uint32_t>(800 + ((i * 37 + seed) % 75) * 40);
    mode.dmPelsHeight = static_cast<uint32_t>(600 + ((i * 53 + seed) % 60) * 30);
    mode.dmBitsPerPel = 32;
    mode.dmDisplayFrequency = kRates[i % 4];
  }
  return modes;
}

zarn::rtcproto::DisplayInfo Viewer(int32_t width, int32_t height, float scale) {
  zarn::rtcproto::DisplayInfo info;
  info.mutable_pixel_size()->set_width(width);
  info.mutable_pixel_size()->set_height(height);
  info.set_scale_factor(scale);
  // One of kRates, so a quarter of the modes run at exactly this rate.
  info.set_refresh_rate(120);
  return info;
}

// Both benchmarks build their inputs from this, before their timed loops. Neither viewer's exact
// pixel size occurs in its monitor's list, so the choice has to fall on a different size.
struct Fixture {
  std::vector<RtcSetDisplayWin::DisplayConfig> modes[2] = {Modes(0), Modes(11)};
  zarn::rtcproto::DisplayInfo viewers[2] = {Viewer(2560, 1440, 2.0f), Viewer(1920, 1200, 1.0f)};
  zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("bench", {});
};

void BM_ChooseModesForTwoMonitors(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    for (int m = 0; m < 2; ++m)
      benchmark::DoNotOptimize(RtcSetDisplayWin::FindBestMode(f.viewers[m], f.modes[m], f.log));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// The records are converted before timing starts, so the loop pays for the matcher but not for
// building candidates from driver records.
void BM_MatcherAloneForTwoMonitors(benchmark::State& state) {
  Fixture f;
  std::vector<zarn::ResolutionMatcher::Mode> candidates[2];
  zarn::ResolutionMatcher::Mode targets[2];
  for (int m = 0; m < 2; ++m) {
    for (size_t i = 0; i < f.modes[m].size(); ++i) {
      const auto& mode = f.modes[m][i].mode;
      // The last field carries the record's position in the monitor's list.
      candidates[m].push_back({static_cast<int32_t>(mode.dmPelsWidth),
                               static_cast<int32_t>(mode.dmPelsHeight), 1.0f,
                               static_cast<uint16_t>(mode.dmDisplayFrequency), i});
    }
    targets[m] = {f.viewers[m].pixel_size().width(), f.viewers[m].pixel_size().height(),
                  f.viewers[m].scale_factor(), static_cast<uint16_t>(f.viewers[m].refresh_rate()),
                  0};
  }
  for (auto _ : state) {
    for (int m = 0; m < 2; ++m) {
      zarn::ResolutionMatcher matcher(f.log);
      // This copy of 300 candidates is timed, once per monitor and iteration.
      matcher.candidates = candidates[m];
      benchmark::DoNotOptimize(matcher.FindBestMatch(targets[m]));
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK(BM_ChooseModesForTwoMonitors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatcherAloneForTwoMonitors)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The names must match the registered functions. Repetitions are interleaved so that drifting
  // machine load affects both sides alike.
  return zarn::bench::RunWithRatios(
      argc, argv, {{"BM_ChooseModesForTwoMonitors", "BM_MatcherAloneForTwoMonitors", "time", 1.2}},
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
