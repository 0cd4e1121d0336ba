#pragma once

// Control side of versions: the running Windows version and scripted file versions. Both are
// machine-wide (machine.json under the root), so child processes see them.

#include <string>

#include "win32/SimCore.h"
#include "win32/Version.h"

namespace win32::sim {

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
