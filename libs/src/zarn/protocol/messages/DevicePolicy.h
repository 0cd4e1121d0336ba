#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "zarn/protocol/messages/device_config.pb.h"

namespace zarn {

// The value a device policy puts into the settings override map, in the kind of its key: bool,
// int, double, string, string list, or a sub-message that the settings layer stores in its encoded
// form (base64 of the length-prefixed message). A sub-message pointer points into the policy, or
// to the type's default instance when the policy lacks it; it lives as long as the policy.
using PolicyValue = std::variant<bool, int64_t, double, std::string, std::vector<std::string>,
                                 const google::protobuf::MessageLite*>;

// One field of the policy that overrides a settings key.
struct DevicePolicyKey {
  int fieldNumber;
  std::string_view field;
  std::string_view key;
  // The value the field contributes, read whether the field is present or not (an absent field
  // gives its schema default); nothing when the key is left out of the map.
  std::optional<PolicyValue> (*value)(const connect::ConnectDeviceConfig&);
};

// Every overriding field in field-number order. Fields 1 (the policy's name), 39 (folded into
// "RtcPrivacyModePolicy" by field 44) and 58 override nothing and are not listed.
std::span<const DevicePolicyKey> DevicePolicyKeys();

struct PolicyOverride {
  std::string_view key;
  PolicyValue value;
};

// The overrides a stored policy installs: "AutoStart" true, then each listed field's value.
// The caller adds them to the base overrides, replacing entries of the same key.
std::vector<PolicyOverride> DevicePolicyOverrides(const connect::ConnectDeviceConfig& policy);

// "RtcPrivacyModePolicy" from the policy and the older rtc_privacy_mode flag: 1 always on (or
// viewer-controlled with the flag), 0 viewer-controlled, 2 always off.
int64_t PrivacyModePolicyValue(const connect::ConnectDeviceConfig& policy);

// ---- Readers of the sub-message settings ----

// A session offers USB redirection only when it is enabled and at least one class is allowed.
bool UsbRedirectionOffered(const connect::ConnectDeviceConfig_USBConfig& config);

struct MonitorMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refreshRate = 0;
  auto operator<=>(const MonitorMode&) const = default;
};

// The common modes a persistent virtual monitor offers with add_common_modes.
std::span<const MonitorMode> CommonMonitorModes();

// A virtual monitor mode's refresh rate as the driver takes it: 0 (unset) is 60 Hz.
uint32_t RefreshRateOrDefault(uint32_t rate);

// The modes of one persistent virtual monitor: each mode with a size (refresh 0 read as 60), the
// common modes when asked for, sorted, duplicates removed.
std::vector<MonitorMode> VirtualMonitorModes(
    const connect::ConnectDeviceConfig_VirtualMonitorConfig_VirtualMonitorInfo& monitor);

// How the overlay draws a watermark policy.
struct WatermarkPlan {
  enum class Strategy { None, Static, Random };
  Strategy strategy = Strategy::None;
  uint32_t positionMask = 0;  // static: field n of the strategy is bit n-1
  uint32_t count = 0;         // random: windows per display
  uint32_t intervalSecs = 0;  // random: seconds between moves
};

// Nothing when disabled; the random strategy wins over the static one. An absent interval moves
// the watermarks every 10 s, although the field's declared default is 30.
WatermarkPlan PlanWatermark(const connect::ConnectDeviceConfig_WatermarkConfig& config);

}  // namespace zarn
