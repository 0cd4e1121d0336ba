// The virtual monitor driver in its own process beside the period it polls at, in the same run:
//   - A record written (uid 1 with a new size each time) until the display system shows the
//     monitor in that size, 20 times: the 95th percentile against the 95th percentile of a thread
//     that sleeps the 250 ms poll period. Target: under two periods.
//   - The re-plug's teardown gate: the settle times the driver logs (counter settle_max_ms), and
//     whether any re-plug reached the 5 s limit (counter timeouts; both must stay at 0 and under
//     300 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "win32/Display.h"
#include "win32/SimCore.h"
#include "win32/Time.h"
#include "zarn/drivers/win/virtualdisplay/Driver/DriverSettingManager.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/DriverProcess.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/DriverTestSupport.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/TestDriver.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 20;

void WriteRecord(uint16_t width) {
  vdtest::WriteRecord(vdtest::Record({vdtest::Entry(1, {{width, 1080, 60}})}));
}

// The width of the driver's first monitor in the display system; 0 without one.
uint32_t ShownWidth() {
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW adapter{};
    adapter.cb = sizeof adapter;
    if (!win32::EnumDisplayDevicesW(nullptr, i, &adapter, 0)) return 0;
    if (std::u16string(adapter.DeviceString) != kVirtualMonitorDeviceString) continue;
    win32::DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (win32::EnumDisplaySettingsW(adapter.DeviceName, win32::ENUM_CURRENT_SETTINGS, &mode))
      return mode.dmPelsWidth;
  }
}

double P95(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(0.95 * (values.size() - 1))];
}

void BM_WiredWriteToDisplay(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  WriteRecord(1000);
  vdtest::DriverProcess driver(ZARN_SIM_WDK_HOST, ZARN_VIRTUAL_MONITOR_DRIVER);
  std::vector<double> latencies;
  for (auto _ : state) {
    latencies.clear();
    for (int i = 0; i < kSamples; ++i) {
      const uint16_t width = static_cast<uint16_t>(1001 + i);
      const auto start = Clock::now();
      WriteRecord(width);
      while (ShownWidth() != width && Clock::now() - start < std::chrono::seconds(10)) usleep(1000);
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  driver.CloseInput();
  driver.WaitFor("Destroying adapter");
  int settleMax = 0;
  for (const std::string& line : driver.Lines()) {
    const auto at = line.find("teardown settled in ");
    if (at != std::string::npos) settleMax = std::max(settleMax, std::atoi(line.c_str() + at + 20));
  }
  state.counters["p95_ms"] = P95(latencies);
  state.counters["settle_max_ms"] = settleMax;
  state.counters["timeouts"] = driver.Count("Teardown gate timed out");
}
BENCHMARK(BM_WiredWriteToDisplay)->Iterations(1)->UseRealTime();

void BM_PollPeriodReference(benchmark::State& state) {
  std::vector<double> periods;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      const auto start = Clock::now();
      win32::Sleep(kSettingsPollMs);
      periods.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  state.counters["p95_ms"] = P95(periods);
}
BENCHMARK(BM_PollPeriodReference)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv, {{"BM_WiredWriteToDisplay", "BM_PollPeriodReference", "p95_ms", 2.0}});
}
