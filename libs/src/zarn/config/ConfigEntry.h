#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn {

// Value kinds of a setting; also the value type of the configuration wire message.
enum ConfigKind : int32_t {
  kConfigString = 0,
  kConfigStringList = 1,
  kConfigBool = 2,
  kConfigInt = 3,
  kConfigDouble = 4,
};

// One setting: its key, kind and secure flag, and a value slot per kind of which only the slot of
// its kind is meaningful. A key's static entry holds its default in that slot.
struct ConfigEntry {
  std::string name;
  int32_t kind = kConfigString;
  bool secure = false;  // kept in protected storage and never sent to the child processes
  std::string stringValue;
  std::vector<std::string> stringListValue;
  int32_t intValue = 0;
  bool boolValue = false;
  double doubleValue = 0.0;
};

// Whether two entries name the same key with the same kind and equal values of that kind.
// Doubles closer than 1e-9 count as equal; a kind outside 0-4 never does.
bool SameConfigValue(const ConfigEntry& a, const ConfigEntry& b);

}  // namespace zarn
