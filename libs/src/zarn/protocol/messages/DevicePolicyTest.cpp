/*
 * Checks the policy table, the overrides built from it and the sub-message readers against values
 * written out by hand. The override tests go through OverrideMap, which indexes the list by key
 * and fails on a repeated key; the others call one reader directly. Many expectations rest on
 * defaults declared in the message schema, so a changed default there shows up here even when the
 * C++ code is untouched.
 */
#include "zarn/protocol/messages/DevicePolicy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zarn {
namespace {

using connect::ConnectDeviceConfig;

// Sub-message values in the map are still pointers into the policy, so the policy must outlive the
// returned map.
std::map<std::string, PolicyValue> OverrideMap(const ConnectDeviceConfig& policy) {
  std::map<std::string, PolicyValue> map;
  for (auto& o : DevicePolicyOverrides(policy)) {
    // emplace refuses a key that is already there, which makes its second result a uniqueness
    // check. The test carries on after a failure, with the first value kept.
    EXPECT_TRUE(map.emplace(std::string(o.key), o.value).second) << "twice: " << o.key;
  }
  return map;
}

// Repeats the table by hand on purpose: a wrong number, a misspelled key or a moved row in kKeys
// then fails here. A new policy field needs a row in both places, at the same position.
TEST(DevicePolicyTest, EachFieldNamesTheKeyItOverrides) {
  struct Expected {
    int number;
    const char* field;
    const char* key;
  };
  const Expected expected[] = {
      {2, "rdp_enabled", "RDPEnabled"},
      {3, "rdp_port", "RDPPort"},
      {4, "vnc_enabled", "VNCEnabled"},
      {5, "vnc_port", "VNCPort"},
      {6, "rtc_enabled", "RTCEnabled"},
      {7, "allow_screen_sharing", "AllowScreenSharing"},
      {8, "allow_add_remote_access_users", "AllowAddRemoteAccessUsers"},
      {9, "cloud_event_reporting", "CloudEventReporting"},
      {10, "proxy_url", "ProxyURL"},
      {11, "update_type", "UpdateType"},
      {12, "allow_change_config", "AllowChangeConfig"},
      {13, "rtc_local_server", "RtcLocalServer"},
      {14, "rtc_local_server_port", "RtcLocalServerPort"},
      {15, "rtc_feature_allow_clipboard_sharing", "RtcFeatureAllowClipboardSharing"},
      {16, "rtc_feature_allow_resolution_change", "RtcFeatureAllowResolutionChange"},
      {17, "rtc_feature_mac_disable_background_login", "RtcFeatureMacDisableBackgroundLogin"},
      {18, "silent_update_install", "SilentUpdateInstall"},
      {19, "send_feedback", "SendFeedback"},
      {20, "announce_active_sessions", "AnnounceActiveSessions"},
      {21, "allow_direct_candidates_only", "AllowDirectCandidatesOnly"},
      {22, "allow_cloud_connection_requests", "AllowCloudConnectionRequests"},
      {23, "candidate_port_range_min", "CandidatePortRangeMin"},
      {24, "candidate_port_range_max", "CandidatePortRangeMax"},
      {25, "rtc_idle_timeout_secs", "RtcIdleTimeoutSecs"},
      {26, "rtc_max_fps", "RtcMaxFPS"},
      {27, "rtc_max_bps", "RtcMaxBPS"},
      {28, "rtc_start_bps", "RtcStartBPS"},
      {29, "rtc_preferred_audio_capture_device_name", "RtcPreferredAudioCaptureDeviceName"},
      {30, "rtc_allow_change_preferred_audio_capture_device_name",
       "RtcAllowChangePreferredAudioCaptureDeviceName"},
      {31, "use_relay_candidates_only", "UseRelayCandidatesOnly"},
      {32, "relay_urls", "RelayURLs"},
      {33, "max_concurrent_connections", "MaxConcurrentConnections"},
      {34, "rtc_min_bps", "RtcMinBPS"},
      {35, "rtc_change_system_output_device", "RtcChangeSystemOutputDevice"},
      {36, "rtc_audio_input_device_name", "RtcAudioInputDeviceName"},
      {37, "rtc_allow_audio_input", "RtcAllowAudioInput"},
      {38, "rtc_allow_virtual_displays", "RtcAllowVirtualDisplays"},
      {40, "watermark_config", "WatermarkConfig"},
      {41, "rtc_allow_stylus_remoting", "RtcAllowStylusRemoting"},
      {42, "rtc_anonymous_connection_policy", "RtcAnonymousConnectionPolicy"},
      {43, "rtc_v2_enabled", "RtcV2Enabled"},
      {44, "rtc_privacy_mode_policy", "RtcPrivacyModePolicy"},
      {45, "rtc_feature_allow_audio_streaming", "RtcFeatureAllowAudioStreaming"},
      {46, "rtc_initial_video_codec_id", "RtcInitialVideoCodecId"},
      {47, "rtc_initial_video_pixel_format", "RtcInitialVideoPixelFormat"},
      {48, "rtc_allow_peer_to_change_video_pixel_format", "RtcAllowPeerToChangeVideoPixelFormat"},
      {49, "rtc_allow_peer_to_change_video_codec", "RtcAllowPeerToChangeVideoCodec"},
      {50, "rtc_max_session_duration_secs", "RtcMaxSessionDurationSecs"},
      {51, "wake_policy", "WakePolicy"},
      {52, "usb_config", "UsbRedirConfig"},
      {53, "virtual_monitor_config", "RtcVirtualMonitorConfig"},
      {54, "rtc_persistent_virtual_monitors_policy", "RtcPersistentVirtualMonitorsPolicy"},
      {55, "rtc_local_auth_use_allowed_lists", "RtcLocalAuthUseAllowedLists"},
      {56, "rtc_local_auth_allowed_users", "RtcLocalAuthAllowedUsers"},
      {57, "rtc_local_auth_allowed_groups", "RtcLocalAuthAllowedGroups"},
  };
  auto keys = DevicePolicyKeys();
  // Must be an ASSERT, since the loop below indexes both tables with one counter and would run
  // past the shorter one if the sizes differed.
  ASSERT_EQ(keys.size(), std::size(expected));
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].fieldNumber, expected[i].number);
    EXPECT_EQ(keys[i].field, expected[i].field);
    EXPECT_EQ(keys[i].key, expected[i].key);
  }
}

// Nothing is set on the policy, so the values below are what the schema defaults turn into. A
// stored policy that omits a field still replaces the setting, for instance with port 3389.
TEST(DevicePolicyTest, EmptyPolicyStillOverridesEveryKey) {
  ConnectDeviceConfig policy;
  auto map = OverrideMap(policy);
  // Every listed key but the two conditional ones, plus "AutoStart".
  EXPECT_EQ(map.size(), DevicePolicyKeys().size() - 2 + 1);
  EXPECT_EQ(map.at("AutoStart"), PolicyValue(true));
  // Variants compare equal only when they hold the same alternative, so int64_t{3389} pins the
  // kind of the value as well as the number.
  EXPECT_EQ(map.at("RDPPort"), PolicyValue(int64_t{3389}));
  EXPECT_EQ(map.at("VNCPort"), PolicyValue(int64_t{5900}));
  EXPECT_EQ(map.at("RtcLocalServerPort"), PolicyValue(int64_t{35384}));
  EXPECT_EQ(map.at("CandidatePortRangeMin"), PolicyValue(int64_t{35385}));
  EXPECT_EQ(map.at("CandidatePortRangeMax"), PolicyValue(int64_t{35485}));
  EXPECT_EQ(map.at("RTCEnabled"), PolicyValue(true));
  EXPECT_EQ(map.at("RtcAllowVirtualDisplays"), PolicyValue(true));
  EXPECT_EQ(map.at("RDPEnabled"), PolicyValue(false));
  // Written as 0.0 to select the double alternative; an integer zero would not compare equal.
  EXPECT_EQ(map.at("RtcMaxFPS"), PolicyValue(0.0));
  EXPECT_EQ(map.at("ProxyURL"), PolicyValue(std::string()));
  EXPECT_EQ(map.at("UpdateType"), PolicyValue(int64_t{0}));
  EXPECT_EQ(map.at("RtcLocalAuthAllowedUsers"), PolicyValue(std::vector<std::string>{}));
  // With neither privacy field set, the policy reads as ClientControlled and the older flag as
  // false, hence 0.
  EXPECT_EQ(map.at("RtcPrivacyModePolicy"), PolicyValue(int64_t{0}));
  // An absent sub-message contributes an empty message.
  auto* watermark = std::get<const google::protobuf::MessageLite*>(map.at("WatermarkConfig"));
  // Empty bytes show that no field is set, and the type name below shows that the pointer still
  // leads to the right kind of message.
  EXPECT_EQ(watermark->SerializeAsString(), "");
  EXPECT_EQ(watermark->GetTypeName(), "zarn.connect.ConnectDeviceConfig.WatermarkConfig");
  // The two conditional rows are absent for different reasons: the first because the user may
  // change the device by default, the second because its name is empty.
  EXPECT_FALSE(map.count("RtcPreferredAudioCaptureDeviceName"));
  EXPECT_FALSE(map.count("RtcAudioInputDeviceName"));
}

// Sets one field of several value kinds, then covers both outcomes of the capture device
// condition.
TEST(DevicePolicyTest, ValuesAndConditionalFields) {
  ConnectDeviceConfig policy;
  policy.set_rdp_port(4000);
  policy.set_rtc_max_fps(30.5);
  policy.set_wake_policy(ConnectDeviceConfig::KeepAwakeOnACPowerSource);
  policy.add_rtc_local_auth_allowed_groups("admins");
  policy.add_rtc_local_auth_allowed_groups("users");
  policy.mutable_usb_config()->set_usb_redirect_enabled(true);
  policy.set_rtc_preferred_audio_capture_device_name("Mic");
  policy.set_rtc_audio_input_device_name("Speaker");
  auto map = OverrideMap(policy);
  EXPECT_EQ(map.at("RDPPort"), PolicyValue(int64_t{4000}));
  EXPECT_EQ(map.at("RtcMaxFPS"), PolicyValue(30.5));
  // The enum arrives as its number, KeepAwakeOnACPowerSource being 2.
  EXPECT_EQ(map.at("WakePolicy"), PolicyValue(int64_t{2}));
  EXPECT_EQ(map.at("RtcLocalAuthAllowedGroups"),
            PolicyValue(std::vector<std::string>{"admins", "users"}));
  // Compares addresses, not contents: the override must refer to the policy's own sub-message, not
  // to a copy.
  EXPECT_EQ(std::get<const google::protobuf::MessageLite*>(map.at("UsbRedirConfig")),
            &policy.usb_config());
  EXPECT_EQ(map.at("RtcAudioInputDeviceName"), PolicyValue(std::string("Speaker")));
  // The user may still choose the capture device: the policy's name is not forced.
  EXPECT_FALSE(map.count("RtcPreferredAudioCaptureDeviceName"));
  // The name was set all along; only this flag kept it out. The map is rebuilt because the earlier
  // one was computed before the change and does not follow the policy.
  policy.set_rtc_allow_change_preferred_audio_capture_device_name(false);
  EXPECT_EQ(OverrideMap(policy).at("RtcPreferredAudioCaptureDeviceName"),
            PolicyValue(std::string("Mic")));
}

// Each case pairs the newer enum with the older flag. The AlwaysEnabled and AlwaysDisabled rows
// set the flag against the enum where it could matter, to show that the enum wins.
TEST(DevicePolicyTest, PrivacyModePolicy) {
  struct Case {
    // nullopt leaves the field unset, which must give the same result as an explicit
    // ClientControlled.
    std::optional<ConnectDeviceConfig::PrivacyModePolicy> policy;
    bool legacyOn;
    int64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, false, 0},
      {std::nullopt, true, 1},
      {ConnectDeviceConfig::ClientControlled, true, 1},
      {ConnectDeviceConfig::AlwaysEnabled, false, 1},
      {ConnectDeviceConfig::AlwaysDisabled, true, 2},
      {ConnectDeviceConfig::AlwaysDisabled, false, 2},
  };
  for (const Case& c : cases) {
    ConnectDeviceConfig config;
    if (c.policy) config.set_rtc_privacy_mode_policy(*c.policy);
    config.set_rtc_privacy_mode(c.legacyOn);
    EXPECT_EQ(PrivacyModePolicyValue(config), c.expected);
  }
}

TEST(DevicePolicyTest, UsbRedirectionOffer) {
  connect::ConnectDeviceConfig_USBConfig usb;
  // Fails on the enable switch alone, which is off by default, although the device classes are
  // allowed.
  EXPECT_FALSE(UsbRedirectionOffered(usb));
  usb.set_usb_redirect_enabled(true);
  EXPECT_TRUE(UsbRedirectionOffered(usb));  // the classes default to allowed
  usb.set_hid(false);
  usb.set_gamepad(false);
  usb.set_fido(false);
  EXPECT_FALSE(UsbRedirectionOffered(usb));
  // One allowed class is enough once redirection is enabled.
  usb.set_fido(true);
  EXPECT_TRUE(UsbRedirectionOffered(usb));
}

TEST(DevicePolicyTest, VirtualMonitorModes) {
  connect::ConnectDeviceConfig_VirtualMonitorConfig_VirtualMonitorInfo monitor;
  // A monitor with nothing set yields the ten common modes, so add_common_modes is on by default
  // and has to be switched off below to see the monitor's own modes alone.
  auto common = VirtualMonitorModes(monitor);
  ASSERT_EQ(common.size(), 10u);
  EXPECT_EQ(common.front(), (MonitorMode{1920, 1080, 60}));
  EXPECT_EQ(common.back(), (MonitorMode{7680, 4320, 60}));

  monitor.set_add_common_modes(false);
  auto* mode = monitor.add_modes();
  mode->mutable_size()->set_width(1920);
  mode->mutable_size()->set_height(1080);  // refresh 0 reads as 60
  mode = monitor.add_modes();
  mode->mutable_size()->set_width(1280);
  mode->mutable_size()->set_height(720);
  mode->set_refresh_rate(120);
  monitor.add_modes()->set_refresh_rate(75);  // no size: skipped
  mode = monitor.add_modes();
  mode->mutable_size()->set_width(1920);
  mode->mutable_size()->set_height(1080);
  mode->set_refresh_rate(60);  // duplicate
  // Four modes went in. The one without a size is skipped and the two 1920x1080 entries merge at
  // 60, leaving two, sorted by width although 1280x720 was added second.
  EXPECT_EQ(VirtualMonitorModes(monitor),
            (std::vector<MonitorMode>{{1280, 720, 120}, {1920, 1080, 60}}));
  monitor.set_add_common_modes(true);
  // Ten common modes plus 1280x720 at 120; the monitor's 1920x1080 at 60 is already among the
  // common ones.
  EXPECT_EQ(VirtualMonitorModes(monitor).size(), 11u);
}

TEST(DevicePolicyTest, WatermarkStrategy) {
  using Strategy = WatermarkPlan::Strategy;
  connect::ConnectDeviceConfig_WatermarkConfig config;
  // Calling the mutable accessor is enough to mark the strategy present, even with no field set in
  // it. The plan must stay None because enabled is still off.
  config.mutable_random_strategy();
  EXPECT_EQ(PlanWatermark(config).strategy, Strategy::None);  // disabled
  config.set_enabled(true);
  config.clear_random_strategy();
  EXPECT_EQ(PlanWatermark(config).strategy, Strategy::None);  // no strategy

  config.mutable_static_strategy()->set_top_left(true);
  config.mutable_static_strategy()->set_bottom_right(true);
  auto plan = PlanWatermark(config);
  EXPECT_EQ(plan.strategy, Strategy::Static);
  // Top left is bit 0 and bottom right is bit 8, so 0x001 | 0x100.
  EXPECT_EQ(plan.positionMask, 0x101u);

  // Making the random strategy present switches the plan over without the static one being cleared
  // by the test.
  config.mutable_random_strategy();
  plan = PlanWatermark(config);
  EXPECT_EQ(plan.strategy, Strategy::Random);
  // The count was never set; 1 is its schema default, taken as it is, unlike the interval.
  EXPECT_EQ(plan.count, 1u);
  EXPECT_EQ(plan.intervalSecs, 10u);  // although the accessor reads 30
  EXPECT_EQ(config.random_strategy().interval_secs(), 30u);
  // Once set, the interval counts as present and replaces the 10 second fallback.
  config.mutable_random_strategy()->set_interval_secs(45);
  config.mutable_random_strategy()->set_count(3);
  plan = PlanWatermark(config);
  EXPECT_EQ(plan.intervalSecs, 45u);
  EXPECT_EQ(plan.count, 3u);
}

}  // namespace
}  // namespace zarn
