/*
 * Keeps configuration entries in a map by name and counts writes and removals, so tests can see
 * what was attempted.
 */
#include "zarn/config/testing/InMemoryConnectConfig.h"

namespace zarn::test {

void InMemoryConnectConfig::ReadValue(ConfigEntry& entry) {
  const auto it = stored_.find(entry.name);
  // An unknown name leaves the entry untouched, so a default the caller put there stays.
  if (it == stored_.end()) return;
  const ConfigEntry& stored = it->second;
  // The caller's kind picks the field, not the stored entry's kind.
  switch (entry.kind) {
    case kConfigString:
      entry.stringValue = stored.stringValue;
      break;
    case kConfigStringList:
      entry.stringListValue = stored.stringListValue;
      break;
    case kConfigBool:
      entry.boolValue = stored.boolValue;
      break;
    case kConfigInt:
      entry.intValue = stored.intValue;
      break;
    case kConfigDouble:
      entry.doubleValue = stored.doubleValue;
      break;
    default:
      break;
  }
}

bool InMemoryConnectConfig::WriteValue(const ConfigEntry& entry) {
  // Counted before the failure check, so refused writes count too.
  ++writes_;
  if (failWrites_) return false;
  stored_[entry.name] = entry;
  return true;
}

void InMemoryConnectConfig::RemoveValue(const ConfigEntry& entry) {
  ++removes_;
  stored_.erase(entry.name);
}

}  // namespace zarn::test
