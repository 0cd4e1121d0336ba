#pragma once

// Software devices whose driver a published package installs: with ZARN_SIM_WDK_HOST naming the
// driver-host program, creating such a device starts that program on the package's driver
// module, in a process of its own. The device holds the program's standard input; closing the
// device (or the creator's death) ends it, after the driver's device cleanup. Internal.

#include <string>
#include <vector>

namespace win32::detail {

struct DriverHostProcess {
  int pid = -1;
  int input = -1;  // the write end of the program's standard input
};

// Starts the driver of the hardware ids, if a package installs one; pid -1 when none starts.
DriverHostProcess StartDriverHost(const std::vector<std::u16string>& hardwareIds);
// Closes its input and waits for the program to end (killed after 10 s).
void StopDriverHost(DriverHostProcess& host);

// Root-enumerated devices whose package UpdateDriverForPlugAndPlayDevicesW installed: with
// ZARN_SIM_WDK_HOST naming the program, the device's driver module runs in a driver host of its
// own ("--root-device"), detached from the installer: it serves the device for as long as the
// device and its package exist under this root (and the root itself), whoever installed it,
// and then removes the device and ends. One host per device: the host holds
// RootDeviceHostLock(instance) while it runs, and a second one for the device ends at once.
void StartRootDeviceHost(const std::string& instanceId, const std::string& hardwareId);
std::string RootDeviceHostLock(const std::string& instanceId);

}  // namespace win32::detail
