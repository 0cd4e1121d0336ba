// The virtual monitor driver beside plain references doing the same work in the same run:
//   - A fed frame until the driver has handed it back (FeedSwapChain to
//     FinishedProcessingFrame) against an event ping between two threads. Target: within 2x.
//   - An idle monitor's acquire calls per second over 2 s against a thread that only waits
//     16 ms at a time (about 62 a second): the driver must make 55 to 63, no busy loop.
//   - One INFO line of the driver's log against fmt::format, fwrite and fflush of the same text
//     to a file (the log's echo to standard output goes to /dev/null here). Target: within 1.3x.
//   - One poll of an unchanged settings record (open, read 12,596 bytes, check, compare, close)
//     against a bare RegQueryValueExW of the same 12,596 bytes on an open key. Target: within
//     1.2x. Beside it the same poll against the reference doing the poll's own registry calls
//     (open, read, close), which shows what the check and the comparison add.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "BenchRatio.h"
#include "QuietStdout.h"
#include "wdk/WdkSim.h"
#include "win32/Handles.h"
#include "win32/Registry.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"
#include "zarn/drivers/win/virtualdisplay/Driver/DriverSettingManager.h"
#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/DriverTestSupport.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/TestDriver.h"

namespace {

constexpr wdk::LUID kSimAdapter{0x2b, 0};

std::string TempFile(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string(name) + "-" + std::to_string(::getpid()) + ".log"))
      .string();
}

void BM_FeedToFinished(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  auto host = vdtest::LoadDriver({vdtest::Entry(7, {{1920, 1080, 60}}, 0)});
  const auto monitor = host->Monitors().at(0).handle;
  const auto chain = host->AssignSwapChain(monitor, kSimAdapter);
  host->WaitSwapChain(chain, [](const auto& s) { return s.acquireCalls > 0; });
  int finished = 0;
  for (auto _ : state) {
    host->FeedSwapChain(chain);
    ++finished;
    host->WaitSwapChain(chain, [finished](const auto& s) { return s.framesFinished >= finished; });
  }
  state.SetItemsProcessed(state.iterations());
  host->UnassignSwapChain(monitor);
}
BENCHMARK(BM_FeedToFinished)->UseRealTime();

void BM_EventPingReference(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  win32::HANDLE ping = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr);
  win32::HANDLE pong = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (win32::WaitForSingleObject(ping, win32::INFINITE) == win32::WAIT_OBJECT_0 && !stop)
      win32::SetEvent(pong);
  });
  for (auto _ : state) {
    win32::SetEvent(ping);
    win32::WaitForSingleObject(pong, win32::INFINITE);
  }
  state.SetItemsProcessed(state.iterations());
  stop = true;
  win32::SetEvent(ping);
  peer.join();
  win32::CloseHandle(ping);
  win32::CloseHandle(pong);
}
BENCHMARK(BM_EventPingReference)->UseRealTime();

void BM_IdleAcquiresPerSecond(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  auto host = vdtest::LoadDriver({vdtest::Entry(7, {{1920, 1080, 60}}, 0)});
  const auto monitor = host->Monitors().at(0).handle;
  const auto chain = host->AssignSwapChain(monitor, kSimAdapter);
  host->WaitSwapChain(chain, [](const auto& s) { return s.acquireCalls > 0; });
  double perSecond = 0;
  for (auto _ : state) {
    const int before = host->SwapChain(chain).acquireCalls;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    perSecond = (host->SwapChain(chain).acquireCalls - before) / 2.0;
  }
  state.counters["acquires_per_second"] = perSecond;
  state.counters["within_55_to_63"] = perSecond >= 55 && perSecond <= 63 ? 1 : 0;
  host->UnassignSwapChain(monitor);
}
BENCHMARK(BM_IdleAcquiresPerSecond)->Iterations(1)->UseRealTime();

void BM_IdleWaitsPerSecondReference(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  win32::HANDLE never = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr);
  std::atomic<int> waits{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      win32::WaitForSingleObject(never, 16);
      ++waits;
    }
  });
  double perSecond = 0;
  for (auto _ : state) {
    const int before = waits;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    perSecond = (waits - before) / 2.0;
  }
  stop = true;
  waiter.join();
  win32::CloseHandle(never);
  state.counters["acquires_per_second"] = perSecond;
  state.counters["within_55_to_63"] = perSecond >= 55 && perSecond <= 63 ? 1 : 0;
}
BENCHMARK(BM_IdleWaitsPerSecondReference)->Iterations(1)->UseRealTime();

const std::string kMessage = "Monitor created successfully: 7";

void BM_LogInfoLine(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  const std::string path = TempFile("zarn-bench-driver-log");
  {
    // The log echoes every line to standard output; keep it out of the results.
    zarn::bench::QuietStdout quiet;
    Logger::Instance().Open(path);
    for (auto _ : state)
      ZVD_INFO("ZarnIndirectDeviceAdapter::CreateNewMonitor", "Monitor created successfully: {}",
               7);
    Logger::Instance().Close();
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogInfoLine);

void BM_FormatWriteFlushReference(benchmark::State& state) {
  const std::string path = TempFile("zarn-bench-driver-log-ref");
  FILE* file = std::fopen(path.c_str(), "wt");
  for (auto _ : state) {
    const std::string text = fmt::format(
        "{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:03} {}:{} {} {}:{} :: {}\n", 2026, 3, 2, 9, 5, 3, 7,
        1234, 5678, "INFO", "ZarnIndirectDeviceAdapter::CreateNewMonitor", 120, kMessage);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
  }
  std::fclose(file);
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatWriteFlushReference);

void WriteSettingsRecord() {
  vdtest::WriteRecord(vdtest::Record({vdtest::Entry(1, {{1920, 1080, 60}, {1280, 720, 60}}),
                                      vdtest::Entry(2, {{2560, 1440, 60}})}));
}

// One read of the whole record from an open key.
win32::LSTATUS QueryRecord(win32::HKEY key, RuntimeSettingsRecord* record) {
  win32::DWORD size = sizeof *record;
  return win32::RegQueryValueExW(key, kSettingsValue, nullptr, nullptr,
                                 reinterpret_cast<win32::BYTE*>(record), &size);
}

void BM_PollUnchangedRecord(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  WriteSettingsRecord();
  DriverSettingManager manager;  // no adapter: an unchanged record never reaches one
  manager.ReloadSettings();      // the first poll takes the record
  for (auto _ : state) benchmark::DoNotOptimize(manager.ReloadSettings());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollUnchangedRecord);

void BM_RegistryReadReference(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  WriteSettingsRecord();
  win32::HKEY key = nullptr;
  win32::RegOpenKeyExW(win32::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win32::KEY_READ, &key);
  RuntimeSettingsRecord record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(QueryRecord(key, &record));
  }
  win32::RegCloseKey(key);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryReadReference);

void BM_RegistryOpenReadCloseReference(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  WriteSettingsRecord();
  RuntimeSettingsRecord record;
  for (auto _ : state) {
    win32::HKEY key = nullptr;
    win32::RegOpenKeyExW(win32::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win32::KEY_READ, &key);
    benchmark::DoNotOptimize(QueryRecord(key, &record));
    win32::RegCloseKey(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryOpenReadCloseReference);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_FeedToFinished", "BM_EventPingReference", "time", 2.0},
          {"BM_IdleAcquiresPerSecond", "BM_IdleWaitsPerSecondReference", "acquires_per_second", 0},
          {"BM_LogInfoLine", "BM_FormatWriteFlushReference", "time", 1.3},
          {"BM_PollUnchangedRecord", "BM_RegistryReadReference", "time", 1.2},
          {"BM_PollUnchangedRecord", "BM_RegistryOpenReadCloseReference", "time", 1.2},
      },
      // The poll and its references differ by a few microseconds of tens: medians of
      // interleaved runs keep a busy machine's noise out of the ratios.
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true"});
}
