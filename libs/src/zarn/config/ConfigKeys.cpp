/*
 * Turns the settings table into one static entry per key and serves lookups by name from a map of
 * pointers to those entries. The first lookup or key accessor builds the entries and then
 * registers them; later calls return the same objects, so references and pointers to them stay
 * valid.
 */
#include "zarn/config/ConfigKeys.h"

#include <utility>
#include <vector>

namespace zarn {
namespace {

// Leaves the value slots empty or zero, so each maker below fills just the slot of its kind.
ConfigEntry MakeEntry(const char* name, int32_t kind, bool secure) {
  ConfigEntry entry;
  entry.name = name;
  entry.kind = kind;
  entry.secure = secure;
  return entry;
}
ConfigEntry MakeString(const char* name, bool secure, const char* value) {
  ConfigEntry entry = MakeEntry(name, kConfigString, secure);
  entry.stringValue = value;
  return entry;
}
ConfigEntry MakeStringList(const char* name, bool secure, std::vector<std::string> value) {
  ConfigEntry entry = MakeEntry(name, kConfigStringList, secure);
  entry.stringListValue = std::move(value);
  return entry;
}
ConfigEntry MakeBool(const char* name, bool secure, bool value) {
  ConfigEntry entry = MakeEntry(name, kConfigBool, secure);
  entry.boolValue = value;
  return entry;
}
ConfigEntry MakeInt(const char* name, bool secure, int32_t value) {
  ConfigEntry entry = MakeEntry(name, kConfigInt, secure);
  entry.intValue = value;
  return entry;
}
ConfigEntry MakeDouble(const char* name, bool secure, double value) {
  ConfigEntry entry = MakeEntry(name, kConfigDouble, secure);
  entry.doubleValue = value;
  return entry;
}

ConfigKeyMap& MutableKeyMap() {
  static ConfigKeyMap map;
  return map;
}

// Every static entry, built in table order on first use and then entered into the key map in
// that order.
struct KeyTable {
// The kind column picks the maker: the RDPPort row becomes ConfigEntry RDPPort =
// MakeInt("RDPPort", false, 3389).
#define ZARN_BUILD_CONFIG_KEY(name, kind, secure, def, accessors) \
  ConfigEntry name = Make##kind(#name, secure, def);
  ZARN_CONFIG_KEYS(ZARN_BUILD_CONFIG_KEY)
#undef ZARN_BUILD_CONFIG_KEY

  KeyTable() {
    MutableKeyMap();
#define ZARN_REGISTER_CONFIG_KEY(name, kind, secure, def, accessors) RegisterConfigKey(name);
    ZARN_CONFIG_KEYS(ZARN_REGISTER_CONFIG_KEY)
#undef ZARN_REGISTER_CONFIG_KEY
  }

  static KeyTable& Instance() {
    static KeyTable table;
    return table;
  }
};

}  // namespace

namespace keys {
#define ZARN_DEFINE_CONFIG_KEY(name, kind, secure, def, accessors) \
  const ConfigEntry& name() { return KeyTable::Instance().name; }
ZARN_CONFIG_KEYS(ZARN_DEFINE_CONFIG_KEY)
#undef ZARN_DEFINE_CONFIG_KEY
}  // namespace keys

const ConfigKeyMap& GetConfigKeyMap() {
  KeyTable::Instance();
  return MutableKeyMap();
}

const ConfigEntry* FindConfigKey(const std::string& name) {
  const ConfigKeyMap& map = GetConfigKeyMap();
  const auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

// Keeps the address, not a copy, so the entry must outlive its place in the map. This must not
// call KeyTable::Instance(): the table's constructor calls it and would re-enter its own
// initialisation.
void RegisterConfigKey(const ConfigEntry& entry) { MutableKeyMap()[entry.name] = &entry; }

// Edits the entry in place, so keys::RDPPort() and the pointer registered for it both show the new
// port.
void SetRemoteDesktopPortDefault(int32_t port) { KeyTable::Instance().RDPPort.intValue = port; }

}  // namespace zarn
