#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// The running Windows: the product version of the system's kernel32.dll and whether it is a
// server edition. All zero (and not a server) when the version cannot be read.
struct OSVersionInfo {
  int32_t majorVersion = 0;
  int32_t minorVersion = 0;
  int32_t buildNumber = 0;
  // Empty on Windows; carried into the cloud's OS information.
  std::string versionText;
  bool isServer = false;

  friend bool operator==(const OSVersionInfo&, const OSVersionInfo&) = default;
};

// The process's record, read on the first call (once, also when threads race for it).
OSVersionInfo GetOSVersion();
// Reads the record afresh; GetOSVersion keeps the first result of this.
OSVersionInfo ReadOSVersion();

// "major.minor.build.revision" of the host executable's file version, read on every call;
// "Unknown" when it has no version resource or it cannot be read.
std::string GetAppVersionString();

}  // namespace zarn
