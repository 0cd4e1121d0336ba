#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win32/DeviceNodes.h"
#include "zarn/base/Logger.h"
#include "zarn/display/tools/VirtualMonitorRuntimeSettings.h"

namespace zarn {

// The two things through which the virtual monitor driver is told what to do: the runtime
// settings record in a volatile registry value, and the software device whose existence makes
// Windows load the driver. Created and used only on the virtual display manager's runner.
class VirtualMonitorDevice {
 public:
  static constexpr const char16_t* kRegistryKey = u"Software\\Zarn Desktop\\VirtualMonitors";
  static constexpr const char16_t* kRegistryValue = u"RuntimeSettings";
  // Authenticated users read, administrators have full access; both inherited by subkeys.
  static constexpr const char16_t* kRegistrySddl = u"D:(A;OICI;GR;;;AU)(A;OICI;GA;;;BA)";
  static constexpr const char16_t* kHardwareId = u"ZarnVirtualMonitors";
  static constexpr const char16_t* kDeviceDescription = u"Zarn Desktop Virtual Monitor";
  static constexpr win32::DWORD kCreationWaitMs = 10'000;

  explicit VirtualMonitorDevice(LogComponentPtr logger);
  // Closes the software device, which removes every virtual monitor of the driver.
  ~VirtualMonitorDevice();
  VirtualMonitorDevice(const VirtualMonitorDevice&) = delete;
  VirtualMonitorDevice& operator=(const VirtualMonitorDevice&) = delete;

  // Closes a device already held, publishes an empty record and creates the software device.
  bool Create(const std::string& logDirectory);
  // Writes the whole record: at most eight entries, in order, the rest zero. True once the
  // value is written, even when setting its access rights or closing the key fails then.
  bool WriteSettings(const std::vector<VirtualMonitorEntry>& entries);
  // Creates the software device and waits up to 10 s for its completion.
  bool CreateSoftwareDevice();
  void Close();

  bool HasDevice() const { return device_ != nullptr; }

 private:
  win32::HSWDEVICE device_ = nullptr;
  std::string logDirectory_;
  LogComponentPtr logger_;
};

// Whether the monitor device node's parent is the driver's software device; empty when it
// cannot be told.
std::optional<bool> IsVirtualMonitorDevNode(win32::DEVINST monitorNode);
// The same for a monitor's device interface path. Known answers are kept for the process's
// lifetime; an empty answer is asked again next time.
std::optional<bool> IsVirtualMonitorInterface(const std::u16string& monitorInterfacePath);
// Whether an active monitor of the display device (a name such as "\\.\DISPLAY1") is known to
// be one of the driver's.
bool IsVirtualMonitorDisplayDevice(const std::u16string& displayDeviceName);

}  // namespace zarn
