#pragma once

#include "zarn/config/ConfigEntry.h"
#include "zarn/protocol/messages/local_service.pb.h"

namespace zarn {

// The wire form of a setting: name, kind and every value slot, whatever the kind.
connect::ConfigValue ConfigEntryToValue(const ConfigEntry& entry);
// Fills the entry's name, kind and list from the message and each other value slot only when
// its field is present; the secure flag is left as it is.
void ConfigValueToEntry(const connect::ConfigValue& value, ConfigEntry& entry);

}  // namespace zarn
