#pragma once

// Control side of setup and devices.

#include <string>
#include <vector>

#include "win32/Devices.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct Device {
  std::string instanceId = {};
  std::vector<std::string> hardwareIds = {};
  std::string classGuid = {};  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
  std::string className = {};
  std::string driverInf = {};  // the published package in use, "oem<N>.inf"; empty: none
  std::string parent = {};     // the instance id of the device it hangs under; empty: the root
};

// The device tree, in the order devices joined it.
std::vector<Device> Devices();
// Adds a present device, as if it had been there all along.
void AddDevice(const Device& device);
// The device of the instance id leaves the tree (a surprise removal); false when none is there.
bool RemoveDevice(const std::string& instanceId);
// The published packages, "oem<N>.inf", in number order.
std::vector<std::string> PublishedInfs();
// Whether driver updates from now on ask for a reboot. Reset() restores false.
void SetRebootRequired(bool required);

}  // namespace win32::sim
