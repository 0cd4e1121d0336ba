/*
 * Copies a setting field by field between its in-memory entry and its protobuf message, which has
 * no place for the secure flag.
 */
#include "zarn/config/ConfigValue.h"

namespace zarn {

connect::ConfigValue ConfigEntryToValue(const ConfigEntry& entry) {
  connect::ConfigValue value;
  value.set_name(entry.name);
  value.set_type(entry.kind);
  // Setting a field marks it present even when the value is empty or zero, so the receiver
  // overwrites its slot.
  value.set_string_value(entry.stringValue);
  for (const std::string& item : entry.stringListValue) value.add_string_list_value(item);
  value.set_int_value(entry.intValue);
  value.set_bool_value(entry.boolValue);
  value.set_double_value(entry.doubleValue);
  return value;
}

void ConfigValueToEntry(const connect::ConfigValue& value, ConfigEntry& entry) {
  entry.name = value.name();
  entry.kind = value.type();
  // A repeated field has no presence, so an absent list reads as empty and clears the entry's
  // list.
  entry.stringListValue.assign(value.string_list_value().begin(), value.string_list_value().end());
  if (value.has_string_value()) entry.stringValue = value.string_value();
  if (value.has_int_value()) entry.intValue = static_cast<int32_t>(value.int_value());
  if (value.has_bool_value()) entry.boolValue = value.bool_value();
  if (value.has_double_value()) entry.doubleValue = value.double_value();
}

}  // namespace zarn
