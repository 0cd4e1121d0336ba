/*
 * Tests how KeldsPolicy lays its base settings and a team's device configuration over locally
 * stored values, reading the results back through the same in-memory store. The store may receive
 * the configuration before or after the policy is created, and both orders are used, because a
 * policy has to apply what it finds at creation as well as what arrives later. The fixture counts
 * change signals by key, which lets tests check how often listeners are told.
 * KeldsPolicy::OverrideEntry, which turns a key and a value into a config entry, is also tested
 * directly, without a policy.
 */
#include "zarn/connect/cloud/KeldsPolicy.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"

namespace zarn {
namespace {

using connect::ConnectDeviceConfig;

// A test keeps its policy in a local variable, so the policy is destroyed before config_, to whose
// changes it reacts.
class KeldsPolicyTest : public ::testing::Test {
 protected:
  KeldsPolicyTest() {
    // Connected before a test stores anything, so the counts include the signals of the test's own
    // stores; a test that needs a fresh count clears changes_ first.
    config_.ValueChanged.connect([this](const std::string& key) { ++changes_[key]; });
  }

  ConfigEntry Read(const std::string& key) {
    // Works on a copy of the registered entry, which GetValue then fills in. The key must be a
    // registered one, because the lookup result is dereferenced directly.
    ConfigEntry entry = *FindConfigKey(key);
    config_.GetValue(entry);
    return entry;
  }
  void Store(const std::string& key, const PolicyValue& value) {
    // The value's type has to match the key's kind, as int64_t{4000} does for RDPPort; on a
    // mismatch OverrideEntry returns an entry with an empty name.
    config_.Store(KeldsPolicy::OverrideEntry(key, value));
  }
  std::unique_ptr<KeldsPolicy> MakePolicy() {
    return std::make_unique<KeldsPolicy>(Logger::Instance()->CreateComponent("test", {}), config_);
  }

  test::InMemoryConnectConfig config_;
  std::map<std::string, int> changes_;
};

// A stored value that differs from `value` in the slot of the key's kind.
PolicyValue Other(const PolicyValue& value) {
  // The lambda spells out its return type because the branches yield different types. For example
  // 4001 becomes 4002, false becomes true, and the list "ann", "bob" gains a third element,
  // "local".
  return std::visit(
      [](const auto& v) -> PolicyValue {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) return !v;
        if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, double>) return v + 1;
        if constexpr (std::is_same_v<V, std::string>) return v + "-local";
        if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          std::vector<std::string> list = v;
          list.push_back("local");
          return list;
        }
        return std::string("bG9jYWw=");  // any text that is not the record's
      },
      value);
}

TEST_F(KeldsPolicyTest, WithoutConfigurationOnlyTheBaseSettingsArePinned) {
  Store("AllowScreenSharing", false);
  Store("RtcFeatureAllowAudioStreaming", false);
  Store("CandidatePortRangeMin", int64_t{1000});
  Store("RDPPort", int64_t{4000});
  Store("AutoStart", false);
  // Capturing starts before the policy exists, so a message logged during its creation would be
  // seen.
  test::ScopedLogCapture capture;
  auto policy = MakePolicy();
  EXPECT_TRUE(Read("AllowScreenSharing").boolValue);
  EXPECT_TRUE(Read("RtcFeatureAllowAudioStreaming").boolValue);
  // The stored 1000 is hidden by the pinned 35385, while RDPPort and AutoStart below are not base
  // settings and keep what was stored.
  EXPECT_EQ(Read("CandidatePortRangeMin").intValue, 35385);
  EXPECT_EQ(Read("RDPPort").intValue, 4000);
  EXPECT_FALSE(Read("AutoStart").boolValue);
  // This is the number of distinct keys signalled since the fixture was built, so a key signalled
  // both by its store and by the policy counts once.
  EXPECT_EQ(changes_.size(), 21u);
  EXPECT_FALSE(capture->Contains("Applying team config"));
}

TEST_F(KeldsPolicyTest, EveryPolicyFieldOverridesItsKey) {
  ConnectDeviceConfig device;
  device.set_config_name("Team Blue");
  device.set_rdp_port(4001);
  device.set_allow_screen_sharing(false);
  device.set_rtc_max_fps(24.5);
  device.set_relay_urls("turn:relay.test");
  device.add_rtc_local_auth_allowed_users("ann");
  device.add_rtc_local_auth_allowed_users("bob");
  device.mutable_watermark_config()->set_enabled(true);
  device.mutable_watermark_config()->set_text("Confidential");
  device.mutable_usb_config()->set_usb_redirect_enabled(true);
  device.mutable_virtual_monitor_config()->add_monitors()->set_add_common_modes(false);
  device.set_wake_policy(ConnectDeviceConfig::KeepAwakeOnACPowerSource);
  // Changing the capture device must be forbidden and the input device name must not be empty, or
  // the local choices would stay and the loop below would find no value for these keys.
  device.set_rtc_allow_change_preferred_audio_capture_device_name(false);
  device.set_rtc_audio_input_device_name("Mic 2");

  // Each key first gets a local value unlike the device's, so a matching read further down can
  // come only from the policy.
  for (const DevicePolicyKey& key : DevicePolicyKeys()) {
    if (const auto value = key.value(device)) Store(std::string(key.key), Other(*value));
  }
  Store("AutoStart", false);
  auto policy = MakePolicy();
  test::ScopedLogCapture capture;
  // The policy already exists here, so the configuration reaches it through the store's change and
  // not at creation.
  ASSERT_TRUE(config_.SetCloudDeviceConfig(device));
  EXPECT_TRUE(capture->Contains("Applying team config: Team Blue", "keldspolicy"));

  // With a configuration present the stored false is overridden; without one it stays, as the
  // first test shows.
  EXPECT_TRUE(Read("AutoStart").boolValue);
  for (const DevicePolicyKey& key : DevicePolicyKeys()) {
    const auto value = key.value(device);
    // The device above has to give a value for every key in the table, so a key added there needs
    // its field set in this test if it has no value by default.
    ASSERT_TRUE(value) << key.key;
    const ConfigEntry expected = KeldsPolicy::OverrideEntry(key.key, *value);
    // An empty name would mean that the value's type does not fit the key, and Read could not look
    // it up.
    ASSERT_EQ(expected.name, key.key);
    EXPECT_TRUE(SameConfigValue(Read(expected.name), expected)) << key.key;
  }
  // Records reach the store's readers whole.
  ASSERT_TRUE(config_.GetWatermarkConfig());
  EXPECT_EQ(config_.GetWatermarkConfig()->text(), "Confidential");
  ASSERT_TRUE(config_.GetUsbRedirConfig());
  EXPECT_TRUE(config_.GetUsbRedirConfig()->usb_redirect_enabled());
  ASSERT_TRUE(config_.GetRtcVirtualMonitorConfig());
  EXPECT_EQ(config_.GetRtcVirtualMonitorConfig()->monitors_size(), 1);
  // The loop above stored 4002 locally, one more than the device's port.
  EXPECT_EQ(Read("RDPPort").intValue, 4001);
  // The device leaves the preferred name unset while forbidding changes, so an empty text replaces
  // the local one.
  EXPECT_EQ(Read("RtcPreferredAudioCaptureDeviceName").stringValue, "");
  EXPECT_EQ(Read("WakePolicy").intValue, 2);
  EXPECT_THAT(Read("RtcLocalAuthAllowedUsers").stringListValue,
              ::testing::ElementsAre("ann", "bob"));
}

TEST_F(KeldsPolicyTest, ConditionalFieldsKeepTheLocalChoice) {
  Store("RtcPreferredAudioCaptureDeviceName", std::string("Headset"));
  Store("RtcAudioInputDeviceName", std::string("Desk Mic"));
  ConnectDeviceConfig device;
  // Allowing the change makes the policy ignore "Forced", and the empty input device name below
  // counts as no choice at all.
  device.set_rtc_allow_change_preferred_audio_capture_device_name(true);
  device.set_rtc_preferred_audio_capture_device_name("Forced");
  device.set_rtc_audio_input_device_name("");
  ASSERT_TRUE(config_.SetCloudDeviceConfig(device));
  auto policy = MakePolicy();
  EXPECT_EQ(Read("RtcPreferredAudioCaptureDeviceName").stringValue, "Headset");
  EXPECT_EQ(Read("RtcAudioInputDeviceName").stringValue, "Desk Mic");
  // Unset records stay empty texts: the readers see no value.
  EXPECT_EQ(Read("WatermarkConfig").stringValue, "");
  EXPECT_FALSE(config_.GetWatermarkConfig());
}

TEST_F(KeldsPolicyTest, PrivacyModeMapping) {
  struct Case {
    ConnectDeviceConfig::PrivacyModePolicy mode;
    bool flag;
    int32_t policy;
  };
  // The flag matters for ClientControlled alone, where true gives 1 and false gives 0. The other
  // two rows set the flag against the mode to show that the mode wins.
  for (const Case& c : {Case{ConnectDeviceConfig::ClientControlled, true, 1},
                        Case{ConnectDeviceConfig::ClientControlled, false, 0},
                        Case{ConnectDeviceConfig::AlwaysEnabled, false, 1},
                        Case{ConnectDeviceConfig::AlwaysDisabled, true, 2}}) {
    ConnectDeviceConfig device;
    device.set_rtc_privacy_mode_policy(c.mode);
    device.set_rtc_privacy_mode(c.flag);
    ASSERT_TRUE(config_.SetCloudDeviceConfig(device));
    // The policy of one round is gone before the next configuration is stored, so each case is
    // applied at creation.
    auto policy = MakePolicy();
    EXPECT_EQ(Read("RtcPrivacyModePolicy").intValue, c.policy) << c.mode << " " << c.flag;
  }
}

TEST_F(KeldsPolicyTest, UnknownEnumerationValuesAreReportedAndGiveZero) {
  struct Case {
    const char* key;
    int64_t value;
    const char* line;  // empty: none
  };
  const std::vector<Case> cases = {
      {"RtcAnonymousConnectionPolicy", 3, "Unknown anonymous connection policy: 3"},
      {"RtcAnonymousConnectionPolicy", 2, ""},
      {"WakePolicy", -1, "Unknown system wake policy: -1"},
      {"RtcPersistentVirtualMonitorsPolicy", 7, "Unknown persistent virtual monitors policy: 7"},
      {"RtcInitialVideoPixelFormat", 4, ""},
  };
  for (const Case& c : cases) {
    test::ScopedLogCapture capture;
    const ConfigEntry entry = KeldsPolicy::OverrideEntry(c.key, c.value);
    // A row with an expected message must give 0, so policy 3 turns into 0; a row without one
    // keeps its value, so 2 stays 2.
    EXPECT_EQ(entry.intValue, *c.line ? 0 : c.value) << c.key;
    const auto lines = capture->Lines();
    if (*c.line) {
      ASSERT_EQ(lines.size(), 1u) << c.key;
      EXPECT_EQ(lines[0].level, Logger::Error);
      EXPECT_EQ(lines[0].component, "policy");
      EXPECT_EQ(lines[0].message, c.line);
    } else {
      EXPECT_TRUE(lines.empty()) << c.key;
    }
  }
  EXPECT_EQ(KeldsPolicy::OverrideEntry("NoSuchKey", true).name, "");
  // RDPPort holds an integer, so a bool is refused just like an unknown key.
  EXPECT_EQ(KeldsPolicy::OverrideEntry("RDPPort", true).name, "");
}

TEST_F(KeldsPolicyTest, RemovingTheConfigurationRestoresStoredValuesWithOneSignalPerKey) {
  Store("AllowScreenSharing", false);
  Store("RDPPort", int64_t{4000});
  ConnectDeviceConfig device;
  device.set_config_name("Team");
  device.set_rdp_port(4001);
  ASSERT_TRUE(config_.SetCloudDeviceConfig(device));
  auto policy = MakePolicy();
  EXPECT_EQ(Read("RDPPort").intValue, 4001);

  test::ScopedLogCapture capture;
  changes_.clear();
  Store("RtcMaxBPS", int64_t{5});
  config_.ResetValue("RtcMaxBPS");  // another key: nothing is applied again
  EXPECT_FALSE(capture->Contains("Applying team config"));
  // The store and the reset signal the same key, so the map holds one entry.
  EXPECT_EQ(changes_.size(), 1u);

  changes_.clear();
  config_.ResetValue("CloudDeviceConfig");
  EXPECT_EQ(Read("RDPPort").intValue, 4000);
  EXPECT_TRUE(Read("AllowScreenSharing").boolValue);  // still pinned
  EXPECT_EQ(Read("RtcV2Enabled").boolValue, true);
  EXPECT_EQ(changes_["CloudDeviceConfig"], 1);
  EXPECT_EQ(changes_["RDPPort"], 1);
  EXPECT_EQ(changes_["AutoStart"], 1);
  EXPECT_EQ(changes_["AllowScreenSharing"], 1);
  // A key whose value falls back must signal once in total, not once for the removal and again
  // when the base settings are applied.
  for (const auto& [key, count] : changes_) EXPECT_EQ(count, 1) << key;

  policy.reset();
  changes_.clear();
  ASSERT_TRUE(config_.SetCloudDeviceConfig(device));
  EXPECT_EQ(Read("RDPPort").intValue, 4000);  // nobody applies it any more
}

}  // namespace
}  // namespace zarn
