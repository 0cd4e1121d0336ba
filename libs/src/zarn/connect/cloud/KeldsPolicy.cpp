#include "zarn/connect/cloud/KeldsPolicy.h"

#include <type_traits>

#include "zarn/base/Base64.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/config/ConfigKeys.h"

namespace zarn {
namespace {

// Receives the reports of policy values outside their mappings.
Logger::LogComponent& PolicyLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& component =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("policy", {}));
  return *component;
}

// Settings pinned to these values whether or not a device configuration is stored; an empty
// value stands for the key's default from the settings table.
struct BaseOverride {
  const char* key;
  std::optional<PolicyValue> value;
};

const BaseOverride kBaseOverrides[] = {
    {"AllowScreenSharing", {}},
    {"AllowAddRemoteAccessUsers", {}},
    {"AllowChangeConfig", {}},
    {"RtcFeatureAllowResolutionChange", {}},
    {"RtcFeatureMacDisableBackgroundLogin", {}},
    {"RtcFeatureAllowClipboardSharing", {}},
    {"AllowDirectCandidatesOnly", {}},
    {"AllowCloudConnectionRequests", {}},
    {"CandidatePortRangeMin", {}},
    {"CandidatePortRangeMax", {}},
    {"RtcMaxFPS", {}},
    {"UseRelayCandidatesOnly", {}},
    {"RelayURLs", {}},
    {"MaxConcurrentConnections", {}},
    {"WatermarkConfig",
     PolicyValue(&connect::ConnectDeviceConfig_WatermarkConfig::default_instance())},
    {"RtcFeatureAllowAudioStreaming", PolicyValue(true)},
    {"WakePolicy", PolicyValue(int64_t{0})},
    {"RtcVirtualMonitorConfig",
     PolicyValue(&connect::ConnectDeviceConfig_VirtualMonitorConfig::default_instance())},
    {"RtcAllowVirtualDisplays", {}},
    {"RtcAllowVideoFrameDiagnostics", {}},
    {"RtcPersistentVirtualMonitorsPolicy", PolicyValue(int64_t{0})},
};

// Policy enumerations whose values the settings take only as 0, 1 or 2.
struct EnumKey {
  std::string_view key;
  const char* unknown;
};
constexpr EnumKey kEnumKeys[] = {
    {"RtcAnonymousConnectionPolicy", "Unknown anonymous connection policy: {}"},
    {"WakePolicy", "Unknown system wake policy: {}"},
    {"RtcPersistentVirtualMonitorsPolicy", "Unknown persistent virtual monitors policy: {}"},
};

// The setting's text of a record: the base64 of its length-prefixed encoding, the form the
// store's readers of these settings decode. A record with no field set gives the empty text,
// which readers take for "no value"; so does one that cannot be encoded.
std::string EncodeRecord(const google::protobuf::MessageLite& record) {
  if (record.ByteSizeLong() == 0) return {};
  GrowableMemoryStream stream(ConnectConfig::kMaxEncodedMessageSize);
  if (!WriteDelimitedMessage(stream, record)) return {};
  return Base64Encode(stream.Data(), stream.Length());
}

}  // namespace

KeldsPolicy::KeldsPolicy(const LogComponentPtr& log, ConnectConfig& config)
    : log_(log->CreateChild("keldspolicy")), config_(config) {
  connections_.Add(config_.ValueChanged.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& key) { OnConfigChanged(key); })));
  Apply();
}

KeldsPolicy::~KeldsPolicy() { connections_.DisconnectAll(true); }

void KeldsPolicy::OnConfigChanged(const std::string& key) {
  if (key == keys::CloudDeviceConfig().name) Apply();
}

ConfigEntry KeldsPolicy::OverrideEntry(std::string_view key, const PolicyValue& value) {
  const ConfigEntry* definition = FindConfigKey(std::string(key));
  if (definition == nullptr) return {};
  ConfigEntry entry = *definition;
  bool fits = false;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          fits = entry.kind == kConfigBool;
          entry.boolValue = v;
        } else if constexpr (std::is_same_v<V, int64_t>) {
          fits = entry.kind == kConfigInt;
          int64_t number = v;
          for (const EnumKey& e : kEnumKeys) {
            if (e.key == key && (number < 0 || number > 2)) {
              PolicyLog().Log(Logger::Error, e.unknown, number);
              number = 0;
            }
          }
          entry.intValue = static_cast<int32_t>(number);
        } else if constexpr (std::is_same_v<V, double>) {
          fits = entry.kind == kConfigDouble;
          entry.doubleValue = v;
        } else if constexpr (std::is_same_v<V, std::string>) {
          fits = entry.kind == kConfigString;
          entry.stringValue = v;
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          fits = entry.kind == kConfigStringList;
          entry.stringListValue = v;
        } else {
          fits = entry.kind == kConfigString && v != nullptr;
          if (fits) entry.stringValue = EncodeRecord(*v);
        }
      },
      value);
  return fits ? entry : ConfigEntry{};
}

void KeldsPolicy::Apply() {
  ConnectConfig::OverrideMap overrides;
  const auto put = [&overrides](const ConfigEntry& entry) {
    if (!entry.name.empty()) overrides[entry.name] = entry;
  };
  for (const BaseOverride& base : kBaseOverrides) {
    if (base.value) {
      put(OverrideEntry(base.key, *base.value));
    } else if (const ConfigEntry* definition = FindConfigKey(base.key)) {
      put(*definition);
    }
  }

  if (const std::optional<connect::ConnectDeviceConfig> policy = config_.GetCloudDeviceConfig()) {
    log_->Log(Logger::Info, "Applying team config: {}", policy->config_name());
    for (const PolicyOverride& item : DevicePolicyOverrides(*policy)) {
      if (item.key == "RtcPrivacyModePolicy" &&
          !connect::ConnectDeviceConfig_PrivacyModePolicy_IsValid(
              policy->rtc_privacy_mode_policy())) {
        PolicyLog().Log(Logger::Error, "Unknown privacy policy mode: {}",
                        static_cast<int>(policy->rtc_privacy_mode_policy()));
        put(OverrideEntry(item.key, int64_t{0}));
        continue;
      }
      put(OverrideEntry(item.key, item.value));
    }
  }
  config_.SetOverrideValues(overrides);
}

}  // namespace zarn
