#pragma once

#include <string>
#include <string_view>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/protocol/messages/DevicePolicy.h"

namespace zarn {

// The team and device policy: pins a fixed set of settings to their defaults and, while the
// cloud's device configuration is stored in "CloudDeviceConfig", lets it override the settings
// its fields name. Overrides take precedence over stored values for every reader of the store;
// every run rebuilds the whole map, so a key no longer overridden reads its stored value again.
//
// Applies once when made and again whenever "CloudDeviceConfig" changes, synchronously on the
// thread that changed it. The store must outlive the object.
class KeldsPolicy {
 public:
  // Logs under a child "keldspolicy" of `log`.
  KeldsPolicy(const LogComponentPtr& log, ConnectConfig& config);
  ~KeldsPolicy();
  KeldsPolicy(const KeldsPolicy&) = delete;
  KeldsPolicy& operator=(const KeldsPolicy&) = delete;

  // Builds the override map from the stored configuration and installs it.
  void Apply();

  // The override entry of one settings key for a policy value: the key's entry from the settings
  // table with the value in the slot of its kind. A policy enumeration outside its known values
  // is reported at ERROR on the "policy" component and gives 0. Nothing (an entry without a
  // name) for a name that is not a settings key or a value of another kind.
  static ConfigEntry OverrideEntry(std::string_view key, const PolicyValue& value);

 private:
  void OnConfigChanged(const std::string& key);

  LogComponentPtr log_;
  ConnectConfig& config_;
  SignalConnections connections_;
};

}  // namespace zarn
