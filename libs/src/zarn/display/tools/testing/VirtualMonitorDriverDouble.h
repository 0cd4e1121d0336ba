#pragma once

// Stands in for the virtual monitor driver until it runs wired to the display stand-in: while
// the driver's software device exists, each write of the runtime settings record makes the
// driver's poll (read, compare, depart, add, re-plug) on the stand-in's monitors; closing the
// device unloads the driver, which unplugs its monitors at once. A monitor of
// record uid u carries "&UID{256 + u}" in its interface path, so its driver index is u - 1.

#include <cstdint>
#include <mutex>
#include <vector>

#include "zarn/display/tools/VirtualMonitorRuntimeSettings.h"

namespace zarn::test {

class VirtualMonitorDriverDouble {
 public:
  // Watches the record's value from now on (one double per process at a time).
  VirtualMonitorDriverDouble();
  ~VirtualMonitorDriverDouble();
  VirtualMonitorDriverDouble(const VirtualMonitorDriverDouble&) = delete;
  VirtualMonitorDriverDouble& operator=(const VirtualMonitorDriverDouble&) = delete;

  // One poll. False when the software device is missing (the driver is not loaded: its
  // monitors are gone) or the record cannot be read or is refused (nothing changes).
  bool ReloadSettings();
  // Uids of the monitors presented now, in plug order.
  std::vector<uint32_t> PluggedUids() const;
  // Uids departed and re-created for a changed mode list, in order, since construction.
  std::vector<uint32_t> Replugged() const;

 private:
  mutable std::mutex mutex_;
  VirtualMonitorRuntimeSettings current_{};
  std::vector<uint32_t> plugged_;
  std::vector<uint32_t> replugged_;
};

}  // namespace zarn::test
