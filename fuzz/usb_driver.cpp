// The USB emulation driver hosted as the system hosts it, fed by a hostile user-mode peer and USB
// stack: device definitions, removals, transfer answers and IN data on its channel, fetches of
// its messages, URBs to every endpoint of the devices it plugged in, their cancellation, and power
// cycles. The input is a list of steps, each an operation byte, a 16-bit little-endian length
// and that many bytes:
//   0 a UserToKernelMessage          1 a fetch (first byte: the in-flight id, 0 the next message)
//   2 a control URB (device, 8 setup bytes; the buffer is wLength long, at most 4096 bytes)
//   3 another URB (device, endpoint, buffer length / 8, the buffer's bytes)
//   4 cancel a pending URB (its number)   5 a power cycle (stop, start)
// Whatever the steps, once the handle is closed no URB or request stays pending, nothing is
// completed twice, no lock is misused, and once the driver is gone no pool or handle is left.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "driver/usb/Driver.h"
#include "wdk/WdkSim.h"
#include "win32/SimCore.h"

using namespace zarn;
using namespace zarn::usbdriver;

namespace {

std::vector<uint8_t> ConnectInput() {
  std::vector<uint8_t> input(520, 0);
  const std::u16string name = u"ZarnUsbFuzz";
  std::memcpy(input.data(), name.data(), name.size() * 2);
  return input;
}

struct Step {
  uint8_t op;
  std::string body;
};

std::vector<Step> Steps(const uint8_t* data, size_t size) {
  std::vector<Step> steps;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    steps.push_back({op, std::string(reinterpret_cast<const char*>(data + at + 3), length)});
    at += 3 + length;
  }
  return steps;
}

uint8_t ByteAt(const std::string& s, size_t i) {
  return i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
}

UDECXUSBDEVICE DeviceAt(uint8_t index) {
  const auto bus = wdk::sim::UsbBus();
  return bus.empty() ? nullptr : bus[index % bus.size()].handle;
}

void Run(wdk::sim::DriverHost& host, const std::vector<Step>& steps) {
  WDFFILEOBJECT file = host.OpenFile();
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(host.Ioctl(file, IOCTL_USBEMU_CONNECT, ConnectInput(), 8).status == STATUS_SUCCESS);
  std::vector<WDFREQUEST> pending;
  const auto keep = [&](const wdk::sim::UrbResult& result) {
    if (result.status == STATUS_PENDING) pending.push_back(result.request);
  };
  for (const Step& step : steps) {
    const std::string& b = step.body;
    switch (step.op % 6) {
      case 0:
        host.Ioctl(file, IOCTL_USBEMU_USER_TO_KERNEL, {b.begin(), b.end()}, 4096);
        break;
      case 1: {
        // GetFromKernelMessage {1: id}.
        const std::vector<uint8_t> get{0x08, static_cast<uint8_t>(ByteAt(b, 0) & 0x7F)};
        host.Ioctl(file, IOCTL_USBEMU_GET_FROM_KERNEL, get, 32000);
        break;
      }
      case 2:
        if (UDECXUSBDEVICE device = DeviceAt(ByteAt(b, 0))) {
          WDF_USB_CONTROL_SETUP_PACKET setup{
              ByteAt(b, 1), ByteAt(b, 2), static_cast<USHORT>(ByteAt(b, 3) | ByteAt(b, 4) << 8),
              static_cast<USHORT>(ByteAt(b, 5) | ByteAt(b, 6) << 8),
              static_cast<USHORT>((ByteAt(b, 7) | ByteAt(b, 8) << 8) % 4097)};
          keep(host.SubmitUrb(device, 0, setup, {}));
        }
        break;
      case 3:
        if (UDECXUSBDEVICE device = DeviceAt(ByteAt(b, 0))) {
          std::vector<uint8_t> buffer(ByteAt(b, 2) * 8u);
          for (size_t i = 0; i < buffer.size() && i + 3 < b.size(); ++i)
            buffer[i] = static_cast<uint8_t>(b[i + 3]);
          keep(host.SubmitUrb(device, ByteAt(b, 1), std::nullopt, std::move(buffer)));
        }
        break;
      case 4:
        if (!pending.empty()) host.CancelUrb(pending[ByteAt(b, 0) % pending.size()]);
        break;
      default:
        host.Stop();
        host.Start();
    }
  }
  host.CloseFile(file);
  for (WDFREQUEST request : pending) {
    // Completed ones were read already or are read now; a handle read twice answers invalid.
    const auto result = host.Urb(request);
    FUZZ_CHECK(result.status != STATUS_PENDING);
  }
  FUZZ_CHECK(host.UncompletedRequests().empty());
  FUZZ_CHECK(host.DoubleCompletions().empty());
  FUZZ_CHECK(host.LockOrderViolations().empty());
  FUZZ_CHECK(wdk::sim::UsbBus().empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The platform stand-in keeps its devices and named objects in a folder of this run only.
  static std::string root = [] {
    char pattern[] = "/tmp/zarn-fuzz-usb-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  win32::sim::SetIdentity(win32::sim::LocalSystem());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputScope scope;
  const std::vector<Step> steps = Steps(data, size);
  {
    wdk::sim::DriverHost host(&DriverEntry, "root\\ZarnUsbUde");
    FUZZ_CHECK(host.AddDevice() == STATUS_SUCCESS);
    FUZZ_CHECK(host.Start() == STATUS_SUCCESS);
    Run(host, steps);
  }
  FUZZ_CHECK(wdk::sim::PoolLeaks(kPoolTag).empty());
  FUZZ_CHECK(wdk::sim::OpenKernelHandles().empty());
  return 0;
}
