// zarn-sim-wdk-host <driver module> <hardware id>
//
// The process the system hosts a driver in: loads the driver module, which takes the frameworks
// (these stand-ins) from this program, calls its entry (the user-mode stub's FxDriverEntryUm, or
// a kernel-mode driver's own DriverEntry), adds and starts its device and, for an indirect
// display driver, finishes the adapter's initialisation. It then runs until its standard input ends, which
// happens when the device's creator closes the device or dies; the device is removed before the
// program ends. Prints "ready" once the device has started. The driver's monitors are monitors
// of the display system and outputs of the render adapter while they are there; each gets a
// swap chain that presents the monitor's paints. A filter device with the HID class above it (a
// HID minidriver) is started by the class's stand-in, which prints what it found ("hid <hardware
// id>: ...") and lists in the machine's device tree while the device is there, and keeps one
// read waiting, printing each report it gets ("hid report: 00 01 ...").
// Kernel time follows the clock, so the driver's timers fire as they would.

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "wdk/HidSim.h"
#include "wdk/WdkSim.h"

namespace {

// "hid HID\VID_DEED&PID_FEED: mouse, 3 buttons, relative X Y Wheel, 4-byte input report"
void PrintHidDevice(const wdk::sim::HidDevice& hid) {
  std::string text = "hid " + hid.hardwareId + ": " + (hid.layout.mouse ? "mouse" : "device") +
                     ", " + std::to_string(hid.layout.buttons) + " buttons";
  if (!hid.layout.relativeAxes.empty()) text += ", relative";
  for (const auto& axis : hid.layout.relativeAxes) text += " " + axis;
  if (!hid.layout.absoluteAxes.empty()) text += ", absolute";
  for (const auto& axis : hid.layout.absoluteAxes) text += " " + axis;
  text += ", " + std::to_string(hid.layout.inputReportLength) + "-byte input report";
  std::printf("%s\n", text.c_str());
}

void PrintReport(const std::vector<uint8_t>& report) {
  std::string text = "hid report:";
  for (uint8_t byte : report) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", byte);
    text += hex;
  }
  std::printf("%s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <driver module> <hardware id>\n", argv[0]);
    return 2;
  }
  // Whoever reads our output sees each line of the driver's log as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "cannot load the driver: %s\n", ::dlerror());
    return 2;
  }
  auto stubEntry =
      reinterpret_cast<wdk::sim::StubEntryFunction>(::dlsym(module, "FxDriverEntryUm"));
  auto kernelEntry =
      reinterpret_cast<wdk::sim::DriverEntryFunction>(::dlsym(module, "DriverEntry"));
  if (!stubEntry && !kernelEntry) {
    std::fprintf(stderr, "the driver has neither FxDriverEntryUm nor DriverEntry\n");
    return 2;
  }
  wdk::sim::SetWiredDisplay(true);
  {
    wdk::sim::DriverHost host = stubEntry ? wdk::sim::DriverHost(stubEntry, argv[2])
                                          : wdk::sim::DriverHost(kernelEntry, argv[2]);
    if (!wdk::NT_SUCCESS(host.EntryStatus()) || !wdk::NT_SUCCESS(host.AddDevice())) {
      std::fprintf(stderr, "the driver did not start its device\n");
      return 3;
    }
    host.Start();
    if (stubEntry) host.FinishAdapterInit(wdk::STATUS_SUCCESS);
    // The HID class keeps one read waiting: the read's number, or none.
    std::optional<size_t> hidRead;
    std::string hidInstance;
    size_t hidReportLength = 0;
    if (host.IsFilter()) {
      const wdk::sim::HidDevice hid = wdk::sim::StartHidClass(host);
      if (wdk::NT_SUCCESS(hid.status)) {
        hidInstance = wdk::sim::AddHidDevice(hid, argv[2]);
        PrintHidDevice(hid);
        hidReportLength = hid.layout.inputReportLength;
        hidRead = host.ReadReport(hidReportLength);
      }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Until the input ends, report what the system's side does with each monitor's swap chain:
    // "swap chain <connector>: assigned" for each new one, then "swap chain <connector>: <n>
    // frames" each time the driver has finished with more frames of it.
    std::map<wdk::UINT, std::pair<wdk::IDDCX_SWAPCHAIN, int>> reported;
    auto clock = std::chrono::steady_clock::now();
    for (;;) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (::poll(&input, 1, 10) != 0) {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - clock);
      clock += elapsed;
      wdk::sim::AdvanceTime(elapsed);
      if (hidRead) {
        const auto read = host.Reads()[*hidRead];
        if (read.status != wdk::STATUS_PENDING) {
          // A failed read ends the class's reading, rather than spin on a failing device.
          hidRead.reset();
          if (wdk::NT_SUCCESS(read.status)) {
            PrintReport(read.output);
            hidRead = host.ReadReport(hidReportLength);
          }
        }
      }
      for (const auto& monitor : host.Monitors()) {
        if (!monitor.swapChain) continue;
        const wdk::UINT connector = monitor.info.ConnectorIndex;
        auto& [chain, frames] = reported[connector];
        if (chain != monitor.swapChain) {
          chain = monitor.swapChain;
          frames = 0;
          std::printf("swap chain %u: assigned\n", connector);
        }
        const int finished = host.SwapChain(chain).framesFinished;
        if (finished != frames) {
          frames = finished;
          std::printf("swap chain %u: %d frames\n", connector, frames);
        }
      }
    }
    if (!hidInstance.empty()) wdk::sim::RemoveHidDevice(hidInstance);
    host.Remove();
  }
  // The module stays loaded: its static state lives until the process ends.
  return 0;
}
