// A control IN transfer's round trip through the USB server, 10,000 times: a class GET_REPORT
// URB on the emulated bus goes into the emulation driver's queue for user mode, the server's
// reader takes it through the channel, the connection's message thread hands it to the viewer
// side, whose answer goes back through the server to the driver, which completes the URB; the
// viewer side then wakes the submitter. Each round trip is timed: median and 99th percentile.
// Reference: as many thread hand-offs over the same events, a token passed from the submitter
// to a reader over a named event, to a message thread over an unnamed one, and back. Target:
// median within 2 times the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "QuietStdout.h"
#include "driver/usb/Driver.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "wdk/WdkSim.h"
#include "win32/Handles.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"
#include "zarn/usb/server/UsbServerDllConnection.h"

namespace {

using namespace zarn::usbdriver;
using Clock = std::chrono::steady_clock;
using zarn::usb::dll::server::UsbServerDllConnection;
namespace proto = zarn::usb::proto;

constexpr int kRoundTrips = 10000;
constexpr int kDeviceId = 1;
// Class, interface, device to host: GET_REPORT of an input report, 8 bytes.
constexpr WDF_USB_CONTROL_SETUP_PACKET kGetReport{0xA1, 1, 0x0100, 0, 8};
constexpr char kReport[] = "\x01\x02\x03\x04\x05\x06\x07\x08";

void ReportLatencies(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

// The driver loaded in this process, the server connected to it, and a viewer side that plugs in
// a HID mouse and answers every control transfer with a report.
struct Redirection {
  win32::sim::ScopedSimRoot root;
  std::optional<wdk::sim::DriverHost> host;
  UsbServerDllConnection connection;
  win32::HANDLE answered = nullptr;
  std::atomic<bool> added{false};

  bool Start() {
    win32::sim::SetIdentity(win32::sim::LocalSystem());
    host.emplace(&DriverEntry, "root\\ZarnUsbUde");
    if (!NT_SUCCESS(host->AddDevice()) || !NT_SUCCESS(host->Start())) return false;
    answered = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr);
    connection.SetCallback([this](const std::string& bytes) { OnServerMessage(bytes); });
    if (!connection.Startup()) return false;
    connection.SetAllowedDeviceTypes(true, false, false);
    proto::ClientToServerMessage add;
    *add.mutable_adddevicemessage() = testing::AddMouse(kDeviceId).adddevicemessage();
    Forward(add);
    return win32::WaitForSingleObject(answered, 20000) == win32::WAIT_OBJECT_0 && added &&
           !wdk::sim::UsbBus().empty();
  }

  ~Redirection() {
    connection.Shutdown();
    if (answered) win32::CloseHandle(answered);
    if (host) host->Remove();
  }

  void Forward(const proto::ClientToServerMessage& message) {
    const std::string bytes = message.SerializeAsString();
    connection.HandleClientToServerMessage(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           bytes.size());
  }

  // On the connection's message thread, as the viewer's answer would come.
  void OnServerMessage(const std::string& bytes) {
    proto::ServerToClientMessage message;
    if (!message.ParseFromString(bytes)) return;
    if (message.has_adddeviceresponse()) {
      added = message.adddeviceresponse().success();
    } else if (message.has_usbtransfermessage()) {
      const proto::UsbTransferMessage& transfer = message.usbtransfermessage();
      proto::ClientToServerMessage answer;
      answer.set_id(message.id());
      auto* complete = answer.mutable_usbtransfercompletemessage();
      complete->set_requestid(transfer.requestid());
      complete->set_deviceid(transfer.deviceid());
      complete->set_endpoint(transfer.endpoint());
      complete->set_data(std::string(kReport, 8));
      Forward(answer);
    } else {
      return;
    }
    win32::SetEvent(answered);
  }
};

void BM_ControlInRoundTrip(benchmark::State& state) {
  // The server writes a line to standard output for every message it sends to the driver.
  zarn::bench::QuietStdout quiet;
  Redirection redirection;
  if (!redirection.Start()) return state.SkipWithError("no mouse");
  const UDECXUSBDEVICE device = wdk::sim::UsbBus()[0].handle;
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = Clock::now();
      auto urb = redirection.host->SubmitUrb(device, 0, kGetReport, {});
      // The answer may complete the URB before the submission returns.
      if ((urb.status != STATUS_PENDING && urb.status != STATUS_SUCCESS) ||
          win32::WaitForSingleObject(redirection.answered, 20000) != win32::WAIT_OBJECT_0)
        return state.SkipWithError("no answer");
      const auto done = urb.status == STATUS_PENDING ? redirection.host->Urb(urb.request) : urb;
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (done.status != STATUS_SUCCESS || done.bytes != 8) return state.SkipWithError("no report");
    }
  }
  ReportLatencies(state, micros);
}
BENCHMARK(BM_ControlInRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A thread that waits on its event (beside a stop event, as the server's threads do), resets
// it and sets the next one.
struct Relay {
  win32::HANDLE in;
  win32::HANDLE out;
  win32::HANDLE stop;
  std::thread thread;

  Relay(win32::HANDLE in, win32::HANDLE out, win32::HANDLE stop) : in(in), out(out), stop(stop) {
    thread = std::thread([this] {
      const win32::HANDLE events[2] = {this->in, this->stop};
      while (win32::WaitForMultipleObjects(2, events, win32::FALSE, win32::INFINITE) ==
             win32::WAIT_OBJECT_0) {
        win32::ResetEvent(this->in);
        win32::SetEvent(this->out);
      }
    });
  }
  ~Relay() { thread.join(); }
};

void BM_EventHandOffs(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  // The reader's wake-up is a named manual-reset event as the driver's signal is; the message
  // thread's an unnamed manual-reset one; the submitter's an unnamed auto-reset one.
  win32::HANDLE signal =
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, u"Global\\ZarnUsbSignalBench");
  win32::HANDLE usbEvent = win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
  win32::HANDLE answered = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr);
  win32::HANDLE stop = win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  {
    Relay reader(signal, usbEvent, stop);
    Relay messages(usbEvent, answered, stop);
    for (auto _ : state) {
      micros.clear();
      for (int i = 0; i < kRoundTrips; ++i) {
        const auto start = Clock::now();
        win32::SetEvent(signal);
        if (win32::WaitForSingleObject(answered, 20000) != win32::WAIT_OBJECT_0) {
          state.SkipWithError("no hand-off");
          break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
    win32::SetEvent(stop);
  }
  for (win32::HANDLE h : {signal, usbEvent, answered, stop}) win32::CloseHandle(h);
  if (!micros.empty()) ReportLatencies(state, micros);
}
BENCHMARK(BM_EventHandOffs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_ControlInRoundTrip", "BM_EventHandOffs", "median_us", 2},
                                     {"BM_ControlInRoundTrip", "BM_EventHandOffs", "p99_us", 0}});
}
