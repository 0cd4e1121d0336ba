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

// The value slot of each kind and how typed accessors give (Value) and take (Param) its value.
template <int32_t Kind>
struct ConfigKindSlot;
template <>
struct ConfigKindSlot<kConfigString> {
  using Value = std::string;
  using Param = const std::string&;
  static constexpr Value ConfigEntry::*kSlot = &ConfigEntry::stringValue;
};
template <>
struct ConfigKindSlot<kConfigStringList> {
  using Value = std::vector<std::string>;
  using Param = const std::vector<std::string>&;
  static constexpr Value ConfigEntry::*kSlot = &ConfigEntry::stringListValue;
};
template <>
struct ConfigKindSlot<kConfigBool> {
  using Value = bool;
  using Param = bool;
  static constexpr Value ConfigEntry::*kSlot = &ConfigEntry::boolValue;
};
template <>
struct ConfigKindSlot<kConfigInt> {
  using Value = int32_t;
  using Param = int32_t;
  static constexpr Value ConfigEntry::*kSlot = &ConfigEntry::intValue;
};
template <>
struct ConfigKindSlot<kConfigDouble> {
  using Value = double;
  using Param = double;
  static constexpr Value ConfigEntry::*kSlot = &ConfigEntry::doubleValue;
};

}  // namespace zarn
