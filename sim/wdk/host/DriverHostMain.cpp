// zarn-sim-wdk-host <driver module> <hardware id>
//
// The process the system hosts a driver in: loads the driver module, which takes the frameworks
// (these stand-ins) from this program, calls its entry (the user-mode stub's FxDriverEntryUm, or
// a kernel-mode driver's own DriverEntry), adds and starts its device and, for an indirect
// display driver, finishes the adapter's initialisation. It then runs until its standard input ends, which
// happens when the device's creator closes the device or dies; the device is removed before the
// program ends. Prints "ready" once the device has started. The driver's monitors are monitors
// of the display system and outputs of the render adapter while they are there; each gets a
// swap chain that presents the monitor's paints.

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <utility>

#include "wdk/WdkSim.h"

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
    std::printf("ready\n");
    std::fflush(stdout);
    // Until the input ends, report what the system's side does with each monitor's swap chain:
    // "swap chain <connector>: assigned" for each new one, then "swap chain <connector>: <n>
    // frames" each time the driver has finished with more frames of it.
    std::map<wdk::UINT, std::pair<wdk::IDDCX_SWAPCHAIN, int>> reported;
    for (;;) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (::poll(&input, 1, 10) != 0) {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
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
    host.Remove();
  }
  // The module stays loaded: its static state lives until the process ends.
  return 0;
}
