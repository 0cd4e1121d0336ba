#pragma once

// The runtime settings record the host writes for the driver: eight monitor entries with their
// modes and the log path, packed little-endian without gaps.

#include <cstdint>
#include <string>
#include <vector>

#pragma pack(push, 1)
struct RuntimeModeEntry {
  uint16_t width;
  uint16_t height;
  uint16_t refreshRate;  // Hz
};
static_assert(sizeof(RuntimeModeEntry) == 6);

constexpr size_t kRuntimeModeCount = 256;
struct RuntimeMonitorEntry {
  uint32_t uid;  // 0: an empty entry
  RuntimeModeEntry modes[kRuntimeModeCount];
  uint8_t hardwareCursor;  // non-zero: a 256 x 256 hardware cursor
};
static_assert(sizeof(RuntimeMonitorEntry) == 1541);

constexpr size_t kRuntimeMonitorCount = 8;
constexpr size_t kRuntimeLogPathBytes = 260;
struct RuntimeSettingsRecord {
  uint32_t size;
  uint32_t version;
  RuntimeMonitorEntry monitors[kRuntimeMonitorCount];
  char logPath[kRuntimeLogPathBytes];  // narrow text ended by a zero byte
};
#pragma pack(pop)
static_assert(sizeof(RuntimeSettingsRecord) == 12596);

// Width and height 1 to 16384, refresh rate 1 to 500.
bool IsValidMode(const RuntimeModeEntry& mode);
// The run of valid modes from the first slot up to the first invalid one.
std::vector<RuntimeModeEntry> ModeList(const RuntimeMonitorEntry& entry);
// The record's log path: up to its first zero byte, and never past its 260 bytes.
std::string LogPathOf(const RuntimeSettingsRecord& record);
