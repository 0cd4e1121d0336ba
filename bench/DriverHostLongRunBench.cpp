// A USB emulation driver's host that runs for hours, at the counts of hours:
// - 100,000 IN reports user mode pushes to a plugged HID mouse that nobody reads (the driver
//   drops the oldest of its bounded queue and logs each drop): the heap it keeps per report,
//   beside the reference of the same pushes parsed into a bounded queue of the endpoint's 64
//   newest reports (what any host must keep). Target: under 8 bytes a report.
// - 1,000 plug-in and unplug cycles of the mouse: the heap kept per cycle, beside the same
//   cycles' messages parsed alone (what any path must do). Target: under 1 KiB a cycle.
// The heap is measured after a warm-up that fills the driver's log and the framework's store of
// deleted objects to their bounds; the figures are the counters, the ratio lines compare time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "BenchRatio.h"
#include "driver/usb/Driver.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "testing/LiveHeap.h"
#include "wdk/WdkSim.h"
#include "win32/SimCore.h"

namespace {

using namespace std::chrono_literals;
using namespace zarn::usbdriver;

constexpr int kReports = 100'000;
constexpr int kCycles = 1'000;

std::vector<uint8_t> Encoded(const google::protobuf::MessageLite& message) {
  const std::string bytes = message.SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

zarn::usb::proto::UserToKernelMessage InReport(int32_t device, int i) {
  zarn::usb::proto::UserToKernelMessage message;
  auto* t = message.mutable_usbintransfermessage();
  t->set_deviceid(static_cast<uint32_t>(device));
  t->set_endpoint(0x81);
  t->set_data(std::string{char(i & 7), char(i), char(-i), 0});
  return message;
}

zarn::usb::proto::UserToKernelMessage Unplug(int32_t device) {
  zarn::usb::proto::UserToKernelMessage message;
  message.mutable_removedevicemessage()->set_deviceid(device);
  return message;
}

// The USB emulation driver with a connected handle.
struct UsbDriver {
  win32::sim::ScopedSimRoot root;
  std::optional<wdk::sim::DriverHost> host;
  WDFFILEOBJECT file = nullptr;

  bool Start() {
    win32::sim::KeepCallJournal(false);
    win32::sim::SetIdentity(win32::sim::LocalSystem());
    host.emplace(&::DriverEntry, "root\\ZarnUsbUde");
    if (!NT_SUCCESS(host->AddDevice()) || !NT_SUCCESS(host->Start())) return false;
    file = host->OpenFile();
    std::vector<uint8_t> connect(520, 0);
    std::memcpy(connect.data(), u"ZarnUsbSignalBench", 36);
    return NT_SUCCESS(host->Ioctl(file, zarn::usbdriver::IOCTL_USBEMU_CONNECT, connect, 8).status);
  }
  bool Send(const std::vector<uint8_t>& message) {
    return NT_SUCCESS(
        host->Ioctl(file, zarn::usbdriver::IOCTL_USBEMU_USER_TO_KERNEL, message, 4096).status);
  }
  ~UsbDriver() {
    if (!host) return;
    if (file) host->CloseFile(file);
    host->Remove();
  }
};

double PerItem(uint64_t before, uint64_t after, int items) {
  return after > before ? static_cast<double>(after - before) / items : 0.0;
}

void BM_UnreadReports(benchmark::State& state) {
  UsbDriver driver;
  if (!driver.Start() || !driver.Send(Encoded(zarn::usbdriver::testing::AddMouse(1))))
    return state.SkipWithError("no mouse");
  std::vector<std::vector<uint8_t>> reports;
  for (int i = 0; i < 4096; ++i) reports.push_back(Encoded(InReport(1, i)));
  for (int i = 0; i < 4096; ++i) driver.Send(reports[i]);  // the log and the queue at their bounds
  double perReport = 0;
  for (auto _ : state) {
    const uint64_t before = win32::sim::LiveHeapBytes();
    for (int i = 0; i < kReports; ++i) driver.Send(reports[i % reports.size()]);
    perReport = PerItem(before, win32::sim::LiveHeapBytes(), kReports);
  }
  state.counters["bytes_per_report"] = perReport;
  state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(BM_UnreadReports)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UnreadReportsReference(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> reports;
  for (int i = 0; i < 4096; ++i) reports.push_back(Encoded(InReport(1, i)));
  std::deque<std::string> queue;
  double perReport = 0;
  for (auto _ : state) {
    const uint64_t before = win32::sim::LiveHeapBytes();
    for (int i = 0; i < kReports; ++i) {
      zarn::usb::proto::UserToKernelMessage message;
      const auto& bytes = reports[i % reports.size()];
      message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
      queue.push_back(message.usbintransfermessage().data());
      if (queue.size() > 64) queue.pop_front();
    }
    perReport = PerItem(before, win32::sim::LiveHeapBytes(), kReports);
  }
  state.counters["bytes_per_report"] = perReport;
  state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(BM_UnreadReportsReference)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReplugCycles(benchmark::State& state) {
  UsbDriver driver;
  if (!driver.Start()) return state.SkipWithError("no driver");
  const auto plug = Encoded(zarn::usbdriver::testing::AddMouse(2));
  const auto unplug = Encoded(Unplug(2));
  for (int i = 0; i < 500; ++i) driver.Send(plug), driver.Send(unplug);  // bounds reached
  double perCycle = 0;
  for (auto _ : state) {
    const uint64_t before = win32::sim::LiveHeapBytes();
    for (int i = 0; i < kCycles; ++i)
      if (!driver.Send(plug) || !driver.Send(unplug)) return state.SkipWithError("refused");
    perCycle = PerItem(before, win32::sim::LiveHeapBytes(), kCycles);
  }
  state.counters["bytes_per_cycle"] = perCycle;
  state.SetItemsProcessed(state.iterations() * kCycles);
}
BENCHMARK(BM_ReplugCycles)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReplugCyclesReference(benchmark::State& state) {
  const auto plug = Encoded(zarn::usbdriver::testing::AddMouse(2));
  const auto unplug = Encoded(Unplug(2));
  double perCycle = 0;
  for (auto _ : state) {
    const uint64_t before = win32::sim::LiveHeapBytes();
    for (int i = 0; i < kCycles; ++i) {
      zarn::usb::proto::UserToKernelMessage message;
      message.ParseFromArray(plug.data(), static_cast<int>(plug.size()));
      benchmark::DoNotOptimize(message);
      message.ParseFromArray(unplug.data(), static_cast<int>(unplug.size()));
      benchmark::DoNotOptimize(message);
    }
    perCycle = PerItem(before, win32::sim::LiveHeapBytes(), kCycles);
  }
  state.counters["bytes_per_cycle"] = perCycle;
  state.SetItemsProcessed(state.iterations() * kCycles);
}
BENCHMARK(BM_ReplugCyclesReference)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_UnreadReports", "BM_UnreadReportsReference", "time", 0},
       {"BM_ReplugCycles", "BM_ReplugCyclesReference", "time", 0}});
}
