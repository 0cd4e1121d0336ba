#pragma once

#include <optional>
#include <string>

#include "win32/SimCore.h"
#include "win32/SystemInfo.h"

namespace win32::sim {

// The computer's NetBIOS and host name; local accounts show it as their domain.
void SetComputerName(const std::string& name);

// The machine's unique id. Until set: /etc/machine-id (or D-Bus's copy), else a random id made
// once and kept under the root.
std::string MachineId();
void SetMachineId(const std::string& id);
// The SID of the computer's account domain (what looking up the computer's name gives), derived
// from the machine id. Setting one pins it; nullopt goes back to the derived one. ScopedSimRoot
// pins "S-1-5-21-1000-2000-3000", so that tests know the SIDs of their accounts.
std::string MachineSid();
void SetMachineSid(const std::optional<std::string>& sid);

// A processor layout for GetSystemInfo and GetLogicalProcessorInformation; nullopt goes back to
// the machine's own (sysfs). Logical processors are numbered package by package, core by core.
struct Processors {
  DWORD packages = 1;
  DWORD coresPerPackage = 1;
  DWORD threadsPerCore = 1;
};
void SetProcessors(const std::optional<Processors>& processors);

}  // namespace win32::sim
