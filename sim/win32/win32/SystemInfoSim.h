#pragma once

// Control side of the machine's facts. Everything set here is kept in machine.json under the
// root, shared by every process of the test.

#include <optional>
#include <string>

#include "win32/SimCore.h"
#include "win32/SystemInfo.h"

namespace win32::sim {

// Until set: the host name's first label in capitals, at most 15 characters.
void SetComputerName(const std::string& name);

// The machine's unique id. Until set: /etc/machine-id (or D-Bus's copy), else a random id
// made once and kept under the root.
std::string MachineId();
void SetMachineId(const std::string& id);
// The machine's SID, "S-1-5-21-a-b-c", derived from the machine id: the account domain that
// looking up the computer name gives.
std::string MachineSid();

// A processor layout for the calls of SystemInfo.h; nullopt goes back to the machine's own
// (sysfs). Logical processors are numbered package by package, core by core.
struct Processors {
  DWORD packages = 1;
  DWORD coresPerPackage = 1;
  DWORD threadsPerCore = 1;
};
void SetProcessors(const std::optional<Processors>& processors);

}  // namespace win32::sim
