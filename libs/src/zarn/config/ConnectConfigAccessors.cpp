/*
 * Expands the settings table into typed member functions: a row's accessor column decides which of
 * them exist, and its kind column fixes the entry slot they go through.
 */
#include "zarn/config/ConnectConfig.h"

#include "zarn/config/ConfigKeys.h"

namespace zarn {

#define ZARN_CONFIG_GETTER(name, kind)                              \
  ConfigKindSlot<kConfig##kind>::Value ConnectConfig::Get##name() { \
    return Read<kConfig##kind>(keys::name());                       \
  }
#define ZARN_CONFIG_SETTER(name, kind)                                        \
  bool ConnectConfig::Set##name(ConfigKindSlot<kConfig##kind>::Param value) { \
    return Write<kConfig##kind>(keys::name(), value);                         \
  }
// Pasting the last column onto ZARN_CONFIG_ACCESSORS_ picks the macro that receives both function
// templates and emits those the row asks for.
#define ZARN_CONFIG_ACCESSOR_ROW(name, kind, secure, def, accessors) \
  ZARN_CONFIG_ACCESSORS_##accessors(name, kind, ZARN_CONFIG_GETTER, ZARN_CONFIG_SETTER)
ZARN_CONFIG_KEYS(ZARN_CONFIG_ACCESSOR_ROW)
#undef ZARN_CONFIG_ACCESSOR_ROW
#undef ZARN_CONFIG_SETTER
#undef ZARN_CONFIG_GETTER

bool ConnectConfig::SetFirstRunConfigDone() {
  return Write<kConfigBool>(keys::FirstRunConfigDone(), true);
}

bool ConnectConfig::SetLastConnectBuildNumber() {
  return Write<kConfigInt>(keys::LastConnectBuildNumber(), kBuildNumber);
}

}  // namespace zarn
