#pragma once

// The record through which the virtual monitor driver learns which monitors to present and with
// which resolutions: registry value "RuntimeSettings" of the HKLM key
// "Software\Zarn Desktop\VirtualMonitors", REG_BINARY, little-endian and byte-packed (the uid
// of every odd entry is unaligned). The driver only reads it; we rewrite it whole every time.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarn/display/tools/VirtualDisplayMode.h"

namespace zarn {

static_assert(std::endian::native == std::endian::little, "the record is little-endian");

constexpr uint32_t MONITOR_UID_INVALID = 0;
constexpr uint32_t kVirtualMonitorEntries = 8;
constexpr uint32_t kVirtualMonitorResolutions = 256;
constexpr uint32_t kVirtualMonitorRecordVersion = 1;
// Of a display's modes only this many are published.
constexpr uint32_t kVirtualMonitorPublishedModes = 96;

#pragma pack(push, 1)
struct VirtualMonitorResolution {
  uint16_t width;
  uint16_t height;
  uint16_t refreshRate;
};

struct VirtualMonitorEntry {
  uint32_t uid;  // MONITOR_UID_INVALID marks an unused entry
  VirtualMonitorResolution resolutions[kVirtualMonitorResolutions];
  uint8_t enableHardwareCursor;
};

struct VirtualMonitorRuntimeSettings {
  uint32_t size;
  uint32_t version;
  VirtualMonitorEntry entries[kVirtualMonitorEntries];
  char logPath[260];
};
#pragma pack(pop)

static_assert(sizeof(VirtualMonitorResolution) == 6);
static_assert(sizeof(VirtualMonitorEntry) == 1541);
static_assert(sizeof(VirtualMonitorRuntimeSettings) == 12596);
static_assert(offsetof(VirtualMonitorRuntimeSettings, logPath) == 12336);

// The driver reads a monitor's resolutions from slot 0 up to the first slot that is not valid.
bool IsValidVirtualMonitorResolution(const VirtualMonitorResolution& resolution);

// The entry of a display: every slot starts as {0, 0, 60}; each of the first 96 modes goes into
// the first slot that does not hold a valid resolution (so an invalid mode is overwritten by the
// next one), with width and height cut to 16 bits and the refresh rate truncated. The hardware
// cursor is on.
VirtualMonitorEntry MakeVirtualMonitorEntry(uint32_t uid,
                                            const std::vector<VirtualDisplayMode>& modes);

}  // namespace zarn
