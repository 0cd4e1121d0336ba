#pragma once

// The emulated pnputil, run by the process family in place of the program, and the driver
// store's answer to which driver module serves a device.

#include <string>
#include <vector>

#include "win32/Types.h"

namespace win32::detail {

DWORD RunPnputil(const std::vector<std::string>& arguments);

// The driver module (user-mode ".dll" or kernel-mode ".sys") that a published package installs for one of the hardware ids:
// the file its ServiceBinary names, in the folder the package was added from. Empty when no
// package names an id.
std::string FindDriverModule(const std::vector<std::string>& hardwareIds);

}  // namespace win32::detail
