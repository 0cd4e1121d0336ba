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

// What GetSystemTimes answers in this process (100 ns units); nullopt goes back to the machine's
// own (/proc/stat).
struct SystemTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;  // idle included
  uint64_t user = 0;
};
void SetSystemTimes(const std::optional<SystemTimes>& times);

// Until set: Windows 10 22H2 (10.0.19045.3803), a workstation.
struct OsVersion {
  WORD major = 10;
  WORD minor = 0;
  WORD build = 19045;
  WORD revision = 3803;
  WORD servicePackMajor = 0;
  WORD servicePackMinor = 0;
  BYTE productType = VER_NT_WORKSTATION;

  friend bool operator==(const OsVersion&, const OsVersion&) = default;
};
OsVersion GetOsVersion();
// Also the product and file version of kernel32.dll, unless that file's version is scripted.
void SetOsVersion(const OsVersion& version);

struct VersionNumber {
  WORD major = 0;
  WORD minor = 0;
  WORD build = 0;
  WORD revision = 0;

  friend bool operator==(const VersionNumber&, const VersionNumber&) = default;
};
struct FileVersion {
  VersionNumber file = {};
  VersionNumber product = {};
};
// Gives the file at `path` (a native path, need not exist) a version resource.
void SetFileVersion(const std::string& path, const FileVersion& version);

}  // namespace win32::sim
