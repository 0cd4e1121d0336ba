#pragma once

// What the display family tells the device-node family. Internal.

#include <string>

#include "win32/Types.h"

namespace win32::detail {

// Makes a monitor's device interface resolvable in this process: the monitor's node
// `monitorInstanceId` below the node of its adapter or driver, the first node whose first
// hardware id is `parentHardwareId` (a software device preferred); when there is none, a node
// "ROOT\<id>\0000" below the root stands for it. A monitor node already there moves to the
// preferred parent.
void EnsureMonitorDevice(const std::u16string& interfacePath,
                         const std::u16string& monitorInstanceId,
                         const std::u16string& parentHardwareId);

// The device node of an instance id (compared ignoring case); 0 when there is none. The setup
// family gives its devices this node, as the system does.
DWORD FindDevNode(const std::u16string& instanceId);

}  // namespace win32::detail
