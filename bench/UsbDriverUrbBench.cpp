// The USB emulation driver serving a HID mouse's reports: 10,000 reports of 8 bytes pushed by
// user mode (an encoded IN message through the channel's I/O control) and taken by interrupt IN
// URBs through the class extension's stand-in, in rounds of 32 (below the endpoint's bound).
// Reference: the same process's bare round trips through the same stand-in and driver frame, one
// I/O control that completes at once (the reserved code) and one URB that completes at once (a
// standard GET_STATUS), per report. Target: within 2 times the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <vector>

#include "BenchRatio.h"
#include "driver/usb/Driver.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "wdk/WdkSim.h"
#include "win32/SimCore.h"

namespace {

using namespace zarn::usbdriver;

constexpr int kReports = 10000;
constexpr int kRound = 32;

std::vector<uint8_t> Encoded(const google::protobuf::MessageLite& message) {
  const std::string bytes = message.SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

// The driver with a connected handle and a HID mouse plugged in.
struct Mouse {
  win32::sim::ScopedSimRoot root;
  std::optional<wdk::sim::DriverHost> host;
  WDFFILEOBJECT file = nullptr;
  UDECXUSBDEVICE device = nullptr;

  bool Start() {
    win32::sim::SetIdentity(win32::sim::LocalSystem());
    host.emplace(&DriverEntry, "root\\ZarnUsbUde");
    if (!NT_SUCCESS(host->AddDevice()) || !NT_SUCCESS(host->Start())) return false;
    file = host->OpenFile();
    std::vector<uint8_t> connect(520, 0);
    std::memcpy(connect.data(), u"ZarnUsbSignalBench", 36);
    host->Ioctl(file, IOCTL_USBEMU_CONNECT, connect, 8);
    host->Ioctl(file, IOCTL_USBEMU_USER_TO_KERNEL, Encoded(testing::AddMouse(1)), 4096);
    const auto bus = wdk::sim::UsbBus();
    if (bus.empty()) return false;
    device = bus[0].handle;
    return true;
  }
  ~Mouse() {
    if (!host) return;
    if (file) host->CloseFile(file);
    host->Remove();
  }
};

void BM_PushAndTakeReports(benchmark::State& state) {
  Mouse mouse;
  if (!mouse.Start()) return state.SkipWithError("no mouse");
  zarn::usb::proto::UserToKernelMessage push;
  auto* t = push.mutable_usbintransfermessage();
  t->set_deviceid(1);
  t->set_endpoint(0x81);
  t->set_data(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  const std::vector<uint8_t> input = Encoded(push);
  for (auto _ : state) {
    for (int done = 0; done < kReports; done += kRound) {
      for (int i = 0; i < kRound; ++i)
        mouse.host->Ioctl(mouse.file, IOCTL_USBEMU_USER_TO_KERNEL, input, 4096);
      for (int i = 0; i < kRound; ++i) {
        const auto urb =
            mouse.host->SubmitUrb(mouse.device, 0x81, std::nullopt, std::vector<uint8_t>(8));
        if (urb.status != STATUS_SUCCESS || urb.bytes != 8) return state.SkipWithError("no report");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(BM_PushAndTakeReports)->Unit(benchmark::kMillisecond);

void BM_BareRoundTrips(benchmark::State& state) {
  Mouse mouse;
  if (!mouse.Start()) return state.SkipWithError("no mouse");
  const std::vector<uint8_t> input{0x08, 0x00};
  const WDF_USB_CONTROL_SETUP_PACKET getStatus{0x80, 0, 0, 0, 2};
  for (auto _ : state) {
    for (int i = 0; i < kReports; ++i) {
      mouse.host->Ioctl(mouse.file, IOCTL_USBEMU_RESERVED, input, 4096);
      const auto urb = mouse.host->SubmitUrb(mouse.device, 0, getStatus, {});
      if (urb.status != STATUS_SUCCESS) return state.SkipWithError("no round trip");
    }
  }
  state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(BM_BareRoundTrips)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv, {{"BM_PushAndTakeReports", "BM_BareRoundTrips", "time", 2}});
}
