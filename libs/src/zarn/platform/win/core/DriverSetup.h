#pragma once

#include <string>
#include <vector>

#include "zarn/base/Logger.h"

namespace zarn {

// Putting the system's drivers in place and taking them out again. Every function blocks until
// the system has finished, holds nothing between calls and closes every handle it opens; a
// failing step is logged on the component "drvsetup" and makes the result false or empty.

// The component "drvsetup", made on first use; the version queries log on it too.
Logger::LogComponent& DriverSetupLog();

// The system directory's pnputil.exe; empty when the system directory is unknown.
std::string GetPnputilPath();
// Adds the INF's package to the driver store; true when pnputil ends with exit code 0.
bool PnputilAddDriver(const std::string& infPath);
// Deletes a published package ("oem<N>.inf"), uninstalling it from its devices, forced.
bool PnputilDeleteDriver(const std::string& publishedInf);

// The "DeviceName" of the INF's [Strings] section; a bare name is looked up in the Windows INF
// folder. Empty on failure.
std::u16string GetInfDeviceName(const std::u16string& infPathOrName);
// The first published "oem<N>.inf" (in folder order) whose device name is exactly `deviceName`;
// empty when none is.
std::string FindPublishedInfByDeviceName(const std::string& deviceName);

// The instance ids of the present devices carrying the hardware id (ignoring case).
std::vector<std::string> FindDevicesByHardwareId(const std::string& hardwareId);
// Updates the driver of the present devices with the hardware id; true without such a device.
bool UpdateExistingDevicesDriver(const std::string& infPath, const std::string& hardwareId);
// Creates a root-enumerated device node of the INF's class with exactly this hardware id when
// none is present, then installs (or updates) the INF's driver on the devices with the id. A
// driver that needs a reboot counts as installed.
bool InstallOrUpdateDeviceDriver(const std::string& infPath, const std::string& hardwareId);
// Removes the device node.
bool UninstallDevice(const std::string& instanceId);

}  // namespace zarn
