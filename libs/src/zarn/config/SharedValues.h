#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// Machine-wide text values that the service mirrors from its settings so that every process of
// the computer can read them without the service: REG_SZ values under HKEY_LOCAL_MACHINE
// kSharedValuesKeyPath, in the 64-bit view. Each call opens and closes the key.
inline constexpr char16_t kSharedValuesKeyPath[] = u"Software\\Zarn Desktop\\Connect\\Shared";

// Creates the key when needed and stores the text. False, with an ERROR entry, when the key
// cannot be created or the value cannot be written.
bool WriteSharedValue(const std::string& name, const std::string& value);
// The text of a REG_SZ value; the empty text when it is missing, of another type or unreadable.
std::string ReadSharedValue(const std::string& name);
// True when the value starts with '1', 'y', 'Y', 't' or 'T' (narrower than the settings' rule:
// "2" is false here).
bool ReadSharedBool(const std::string& name);
// The value as a decimal number as strtoull reads it ("-1" is the largest value, text after the
// number is ignored); `defaultValue` when it is missing, has no digits or is out of range.
uint64_t ReadSharedUInt64(const std::string& name, uint64_t defaultValue);

}  // namespace zarn
