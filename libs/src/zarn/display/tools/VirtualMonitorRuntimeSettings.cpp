/*
 * Turns a display's modes into the fixed-size entry the driver reads, with one validity check that
 * both picks the slot to fill and defines where the driver's list ends.
 */
#include "zarn/display/tools/VirtualMonitorRuntimeSettings.h"

#include <cstring>

namespace zarn {

bool IsValidVirtualMonitorResolution(const VirtualMonitorResolution& r) {
  return r.width >= 1 && r.width <= 16384 && r.height >= 1 && r.height <= 16384 &&
         r.refreshRate >= 1 && r.refreshRate <= 500;
}

VirtualMonitorEntry MakeVirtualMonitorEntry(uint32_t uid,
                                            const std::vector<VirtualDisplayMode>& modes) {
  VirtualMonitorEntry entry;
  std::memset(&entry, 0, sizeof entry);
  entry.uid = uid;
  entry.enableHardwareCursor = 1;
  for (auto& slot : entry.resolutions) slot = {0, 0, 60};
  // At most 96 of the 256 slots are used, so a mode always finds a free slot and filler always
  // follows the last one.
  const size_t used = std::min<size_t>(modes.size(), kVirtualMonitorPublishedModes);
  for (size_t i = 0; i < used; ++i) {
    for (auto& slot : entry.resolutions) {
      if (IsValidVirtualMonitorResolution(slot)) continue;
      const VirtualDisplayMode& mode = modes[i];
      // Out-of-range rates must not be undefined behaviour: truncate through 64 bits, keeping
      // the low 16 bits as for width and height.
      const double rate = mode.refreshRate;
      // NaN fails both comparisons and gives 0; 65586.0 stays 65586 here and becomes 50 in the
      // cast below.
      const int64_t whole = rate > -9.2e18 && rate < 9.2e18 ? static_cast<int64_t>(rate) : 0;
      slot = {static_cast<uint16_t>(mode.width), static_cast<uint16_t>(mode.height),
              static_cast<uint16_t>(whole)};
      break;
    }
  }
  return entry;
}

}  // namespace zarn
