// zarn-sim-wdk-host <driver module> <hardware id>
// zarn-sim-wdk-host --root-device <driver module> <hardware id> <instance id>
//
// The process the system hosts a driver in: loads the driver module, which takes the frameworks
// (these stand-ins) from this program, calls its entry (the user-mode stub's FxDriverEntryUm, or
// a kernel-mode driver's own DriverEntry), adds and starts its device and, for an indirect
// display driver, finishes the adapter's initialisation. It then runs until its standard input
// ends, which happens when the device's creator closes the device or dies; the device is removed
// before the program ends. Prints "ready" once the device has started. The driver's monitors are
// monitors of the display system and outputs of the render adapter while they are there; each gets
// a swap chain that presents the monitor's paints. A filter device with the HID class above it (a
// HID minidriver) is started by the class's stand-in, which prints what it found ("hid <hardware
// id>: ...") and lists in the machine's device tree while the device is there, and keeps one
// read waiting, printing each report it gets ("hid report: 00 01 ...").
// Kernel time follows the clock, so the driver's timers fire as they would (every millisecond
// while a kernel timer is set, as a running stream's is).
//
// With --root-device it serves a root-enumerated device that a driver package was installed for
// (started by UpdateDriverForPlugAndPlayDevicesW, detached from whoever installed it): it holds
// the device's host lock, starts the device, and runs until the device or its package leaves the
// device tree or the root itself goes; then it removes the device and ends. While it runs, a
// port-class driver's filters are audio device interfaces of the device (found by the setup
// calls), on which it serves kernel streaming to any process under the root (wdk/KsPin.h): a
// pin's stream runs on the driver's timers, which kernel time fires as it follows the clock.
// Its WaveRT filters linked to a topology filter are render endpoints of the audio system. The
// HID class's stand-in sits above each HID device plugged into a USB device emulation driver's
// controller (wdk::sim::UsbHidClass): the device is in the device tree, and its last report
// under the root, while it is plugged in.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PulseSpeaker.h"
#include "wdk/HidSim.h"
#include "wdk/KsPin.h"
#include "wdk/WdkSim.h"
#include "win32/AudioSim.h"
#include "win32/DevicesSim.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/DeviceInterfaces.h"
#include "win32/internal/DriverHosts.h"
#include "win32/internal/Text.h"

namespace {

// The device is still there with a package whose file is published, under a root that exists.
bool DeviceStays(const std::filesystem::path& root, const std::string& instanceId) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return false;
  for (const auto& device : win32::sim::Devices()) {
    if (device.instanceId != instanceId) continue;
    return !device.driverInf.empty() &&
           std::filesystem::exists(root / "Windows" / "INF" / device.driverInf, ec);
  }
  return false;
}

// Render endpoints for the WaveRT filters linked to a topology filter.
std::vector<std::string> AudioEndpointsOf(wdk::sim::DriverHost& host,
                                          const std::string& instanceId) {
  std::vector<std::string> endpoints;
  const auto subdevices = host.Subdevices();
  for (const auto& connection : host.PhysicalConnections()) {
    const auto kind = [&](const std::u16string& name) {
      for (const auto& s : subdevices)
        if (s.name == name) return s.port;
      return std::string();
    };
    if (kind(connection.from) != "wavert" || kind(connection.to) != "topology") continue;
    const std::string id = "{0.0.0.00000000}.{" + instanceId + "#" +
                           win32::detail::ToUtf8(connection.from) + "}";
    if (std::find(endpoints.begin(), endpoints.end(), id) == endpoints.end())
      endpoints.push_back(id);
  }
  return endpoints;
}

// Kernel time following the real clock, moved on by the main loop and by the filters' requests.
class SharedClock {
 public:
  explicit SharedClock(std::chrono::milliseconds idle) : follower_(idle) {}
  std::chrono::milliseconds Follow() {
    std::lock_guard lock(mutex_);
    return follower_.Follow();
  }

 private:
  std::mutex mutex_;
  wdk::sim::RealTimeFollower follower_;
};

// The audio interfaces of the device's filters: "\\?\<instance with #>#{class}\<filter>".
struct FilterInterfaces {
  std::vector<int> registered;
  std::vector<std::shared_ptr<wdk::sim::KsFilter>> filters;
};
FilterInterfaces RegisterFilterInterfaces(wdk::sim::DriverHost& host,
                                          const std::string& instanceId, SharedClock& clock,
                                          const wdk::sim::PlayedSoundOpener& openSound) {
  std::string device = instanceId;
  std::replace(device.begin(), device.end(), '\\', '#');
  FilterInterfaces result;
  for (const auto& subdevice : host.Subdevices()) {
    const auto server =
        wdk::sim::KsFilterServer(host, subdevice.name, [&clock] { clock.Follow(); }, openSound);
    const std::string path = "\\\\?\\" + device + "#" +
                             win32::detail::GuidText(wdk::KSCATEGORY_AUDIO) + "\\" +
                             win32::detail::ToUtf8(subdevice.name);
    if (const int id =
            win32::detail::RegisterDeviceInterface(wdk::KSCATEGORY_AUDIO, path, server)) {
      result.registered.push_back(id);
      result.filters.push_back(server);
    }
  }
  return result;
}

// The HID class above a filter device (a HID minidriver): it lists the device in the machine's
// device tree while it is there and keeps one read waiting, printing each report it gets.
class HidClass {
 public:
  HidClass(wdk::sim::DriverHost& host, const std::string& hardwareId) : host_(host) {
    if (!host.IsFilter()) return;
    const wdk::sim::HidDevice hid = wdk::sim::StartHidClass(host);
    if (!wdk::NT_SUCCESS(hid.status)) return;
    instance_ = wdk::sim::AddHidDevice(hid, hardwareId);
    std::printf("%s\n", wdk::sim::HidDeviceText(hid).c_str());
    reportLength_ = hid.layout.inputReportLength;
    read_ = host.ReadReport(reportLength_);
  }
  ~HidClass() {
    if (!instance_.empty()) wdk::sim::RemoveHidDevice(instance_);
  }
  HidClass(const HidClass&) = delete;
  HidClass& operator=(const HidClass&) = delete;

  void Poll() {
    if (!read_) return;
    const auto read = host_.TakeRead(*read_);
    if (read.status == wdk::STATUS_PENDING) return;
    // A failed read ends the class's reading, rather than spin on a failing device.
    read_.reset();
    if (wdk::NT_SUCCESS(read.status)) {
      std::printf("%s\n", wdk::sim::HidReportText(read.output).c_str());
      read_ = host_.ReadReport(reportLength_);
    }
  }

 private:
  wdk::sim::DriverHost& host_;
  std::string instance_;
  size_t reportLength_ = 0;
  std::optional<size_t> read_;  // the read waiting, by number
};

int RunRootDevice(void* module, const char* hardwareId, const char* instanceId) {
  const char* rootText = std::getenv("ZARN_SIM_ROOT");
  const std::filesystem::path root =
      rootText && *rootText ? std::filesystem::path(rootText) : win32::sim::Root();
  const std::string lockPath = win32::detail::RootDeviceHostLock(instanceId);
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return 2;
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;  // another host serves the device
  if (::ftruncate(lock, 0) == 0) ::dprintf(lock, "%d\n", static_cast<int>(::getpid()));
  auto entry = reinterpret_cast<wdk::sim::DriverEntryFunction>(::dlsym(module, "DriverEntry"));
  if (!entry) return 2;
  std::vector<std::string> endpoints;
  {
    wdk::sim::DriverHost host(entry, hardwareId);
    if (!wdk::NT_SUCCESS(host.EntryStatus()) || !wdk::NT_SUCCESS(host.AddDevice()) ||
        !wdk::NT_SUCCESS(host.Start())) {
      std::fprintf(stderr, "the driver did not start its device\n");
      return 3;
    }
    // Kernel time follows the clock, every millisecond while a stream's timer runs; whether
    // the device stays is looked at every 50 ms.
    constexpr auto kCheck = std::chrono::milliseconds(50);
    SharedClock clock(kCheck);
    endpoints = AudioEndpointsOf(host, instanceId);
    // What the speaker plays goes to the host's sound server, on a sink of its own that is the
    // server's default output when the speaker is the default render endpoint (it becomes that
    // on arrival where there is none). The sink is there before the endpoints are.
    std::optional<wdk::sim::PulseSpeaker> speaker;
    wdk::sim::PlayedSoundOpener openSound;
    if (!endpoints.empty()) {
      const std::string console = win32::sim::DefaultEndpoint(win32::eRender, win32::eConsole);
      speaker.emplace(console.empty() ||
                      std::find(endpoints.begin(), endpoints.end(), console) != endpoints.end());
      speaker->Start();
      openSound = [&speaker](const wdk::WAVEFORMATEX& format) { return speaker->Open(format); };
    }
    const FilterInterfaces interfaces =
        RegisterFilterInterfaces(host, instanceId, clock, openSound);
    for (const auto& id : endpoints) win32::sim::ArriveAudioEndpoint({id, win32::eRender});
    {
      HidClass hid(host, hardwareId);
      wdk::sim::UsbHidClass usbHid(host);  // above the HID devices a USB controller has
      std::printf("ready\n");
      if (!endpoints.empty()) {
        // This loop moves the kernel's time and fires its timers, which the platform runs
        // above every thread: a speaker stream's position and notifications late by a packet
        // leave that packet silent, and what it hands to the sound server late runs it dry.
        wdk::sim::EnterRealTimeClass();
      }
      auto nextCheck = std::chrono::steady_clock::now();
      for (;;) {
        if (std::chrono::steady_clock::now() >= nextCheck) {
          if (!DeviceStays(root, instanceId)) break;
          nextCheck = std::chrono::steady_clock::now() + kCheck;
        }
        const auto wait = clock.Follow();
        for (const auto& filter : interfaces.filters) filter->ForwardPlayed();
        hid.Poll();
        for (const std::string& line : usbHid.Poll()) std::printf("%s\n", line.c_str());
        std::this_thread::sleep_for(wait);
      }
    }
    std::error_code ec;
    if (std::filesystem::is_directory(root, ec))
      for (const auto& id : endpoints) win32::sim::RemoveAudioEndpoint(id);
    for (int id : interfaces.registered) win32::detail::UnregisterDeviceInterface(id);
    host.Remove();
  }
  return 0;
}

}  // namespace


int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--root-device") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    void* module = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      std::fprintf(stderr, "cannot load the driver: %s\n", ::dlerror());
      return 2;
    }
    return RunRootDevice(module, argv[3], argv[4]);
  }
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
    std::optional<HidClass> hid;
    hid.emplace(host, argv[2]);
    std::printf("ready\n");
    std::fflush(stdout);
    // Until the input ends, report what the system's side does with each monitor's swap chain:
    // "swap chain <connector>: assigned" for each new one, then "swap chain <connector>: <n>
    // frames" each time the driver has finished with more frames of it.
    std::map<wdk::UINT, std::pair<wdk::IDDCX_SWAPCHAIN, int>> reported;
    wdk::sim::RealTimeFollower clock(std::chrono::milliseconds(10));
    std::chrono::milliseconds wait(0);
    for (;;) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (::poll(&input, 1, static_cast<int>(wait.count())) != 0) {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
      }
      wait = clock.Follow();
      hid->Poll();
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
    hid.reset();
    host.Remove();
  }
  // The module stays loaded: its static state lives until the process ends.
  return 0;
}
