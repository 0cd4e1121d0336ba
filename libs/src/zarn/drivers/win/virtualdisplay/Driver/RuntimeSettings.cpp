#include "zarn/drivers/win/virtualdisplay/Driver/RuntimeSettings.h"

#include <cstring>

bool IsValidMode(const RuntimeModeEntry& mode) {
  return mode.width >= 1 && mode.width <= 16384 && mode.height >= 1 && mode.height <= 16384 &&
         mode.refreshRate >= 1 && mode.refreshRate <= 500;
}

std::vector<RuntimeModeEntry> ModeList(const RuntimeMonitorEntry& entry) {
  std::vector<RuntimeModeEntry> modes;
  for (const RuntimeModeEntry& mode : entry.modes) {
    if (!IsValidMode(mode)) break;
    modes.push_back(mode);
  }
  return modes;
}

std::string LogPathOf(const RuntimeSettingsRecord& record) {
  return std::string(record.logPath, ::strnlen(record.logPath, kRuntimeLogPathBytes));
}
