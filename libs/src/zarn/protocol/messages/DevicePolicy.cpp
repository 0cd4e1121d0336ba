/*
 * Turns a device policy message into settings overrides and interprets its sub-messages. A static
 * table pairs each field number and name with a settings key and a stateless reader, and
 * DevicePolicyOverrides walks that table in order, collecting whatever each reader returns. The
 * privacy reader goes through PrivacyModePolicyValue, because two policy fields decide that one
 * setting. The USB, monitor mode and watermark functions do not use the table: each takes its own
 * sub-message and returns a plain result. Nothing here keeps mutable state.
 */
#include "zarn/protocol/messages/DevicePolicy.h"

#include <algorithm>

namespace zarn {

namespace {

using Policy = connect::ConnectDeviceConfig;

PolicyValue AsBool(bool v) { return v; }
// The parameter type picks the variant alternative, so 32-bit and enum fields widen to int64_t
// here and a reader of the map has a single integer kind to handle.
PolicyValue AsInt(int64_t v) { return v; }
PolicyValue AsDouble(double v) { return v; }
PolicyValue AsString(const std::string& v) { return v; }
PolicyValue AsList(const google::protobuf::RepeatedPtrField<std::string>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}
// Keeps the address and copies nothing, so the accessor passed in must return a reference to a
// message that outlives the call; a temporary would leave the pointer dangling.
PolicyValue AsMessage(const google::protobuf::MessageLite& v) { return &v; }

// The name argument is used twice, as the field's text and as the accessor call, so those two
// cannot drift apart. The number and the key are typed by hand. The lambda must capture nothing,
// or it would not convert to the plain function pointer in DevicePolicyKey.
#define ZARN_POLICY_FIELD(number, name, key, as)                                                   \
  DevicePolicyKey {                                                                                \
    number, #name, key, [](const Policy& p) -> std::optional<PolicyValue> { return as(p.name()); } \
  }

// Row order is the order of the resulting overrides. The macro suits fields that contribute their
// value unconditionally; rows that may return nothing, or that combine fields, are written out.
const DevicePolicyKey kKeys[] = {
    ZARN_POLICY_FIELD(2, rdp_enabled, "RDPEnabled", AsBool),
    ZARN_POLICY_FIELD(3, rdp_port, "RDPPort", AsInt),
    ZARN_POLICY_FIELD(4, vnc_enabled, "VNCEnabled", AsBool),
    ZARN_POLICY_FIELD(5, vnc_port, "VNCPort", AsInt),
    ZARN_POLICY_FIELD(6, rtc_enabled, "RTCEnabled", AsBool),
    ZARN_POLICY_FIELD(7, allow_screen_sharing, "AllowScreenSharing", AsBool),
    ZARN_POLICY_FIELD(8, allow_add_remote_access_users, "AllowAddRemoteAccessUsers", AsBool),
    ZARN_POLICY_FIELD(9, cloud_event_reporting, "CloudEventReporting", AsBool),
    ZARN_POLICY_FIELD(10, proxy_url, "ProxyURL", AsString),
    ZARN_POLICY_FIELD(11, update_type, "UpdateType", AsInt),
    ZARN_POLICY_FIELD(12, allow_change_config, "AllowChangeConfig", AsBool),
    ZARN_POLICY_FIELD(13, rtc_local_server, "RtcLocalServer", AsBool),
    ZARN_POLICY_FIELD(14, rtc_local_server_port, "RtcLocalServerPort", AsInt),
    ZARN_POLICY_FIELD(15, rtc_feature_allow_clipboard_sharing, "RtcFeatureAllowClipboardSharing",
                      AsBool),
    ZARN_POLICY_FIELD(16, rtc_feature_allow_resolution_change, "RtcFeatureAllowResolutionChange",
                      AsBool),
    ZARN_POLICY_FIELD(17, rtc_feature_mac_disable_background_login,
                      "RtcFeatureMacDisableBackgroundLogin", AsBool),
    ZARN_POLICY_FIELD(18, silent_update_install, "SilentUpdateInstall", AsBool),
    ZARN_POLICY_FIELD(19, send_feedback, "SendFeedback", AsBool),
    ZARN_POLICY_FIELD(20, announce_active_sessions, "AnnounceActiveSessions", AsBool),
    ZARN_POLICY_FIELD(21, allow_direct_candidates_only, "AllowDirectCandidatesOnly", AsBool),
    ZARN_POLICY_FIELD(22, allow_cloud_connection_requests, "AllowCloudConnectionRequests", AsBool),
    ZARN_POLICY_FIELD(23, candidate_port_range_min, "CandidatePortRangeMin", AsInt),
    ZARN_POLICY_FIELD(24, candidate_port_range_max, "CandidatePortRangeMax", AsInt),
    ZARN_POLICY_FIELD(25, rtc_idle_timeout_secs, "RtcIdleTimeoutSecs", AsInt),
    ZARN_POLICY_FIELD(26, rtc_max_fps, "RtcMaxFPS", AsDouble),
    ZARN_POLICY_FIELD(27, rtc_max_bps, "RtcMaxBPS", AsInt),
    ZARN_POLICY_FIELD(28, rtc_start_bps, "RtcStartBPS", AsInt),
    // Only while the user may not choose the device.
    DevicePolicyKey{29, "rtc_preferred_audio_capture_device_name",
                    "RtcPreferredAudioCaptureDeviceName",
                    [](const Policy& p) -> std::optional<PolicyValue> {
                      // An empty optional drops the key from the overrides, which differs from
                      // overriding it with an empty string.
                      if (p.rtc_allow_change_preferred_audio_capture_device_name()) return {};
                      return AsString(p.rtc_preferred_audio_capture_device_name());
                    }},
    ZARN_POLICY_FIELD(30, rtc_allow_change_preferred_audio_capture_device_name,
                      "RtcAllowChangePreferredAudioCaptureDeviceName", AsBool),
    ZARN_POLICY_FIELD(31, use_relay_candidates_only, "UseRelayCandidatesOnly", AsBool),
    ZARN_POLICY_FIELD(32, relay_urls, "RelayURLs", AsString),
    ZARN_POLICY_FIELD(33, max_concurrent_connections, "MaxConcurrentConnections", AsInt),
    ZARN_POLICY_FIELD(34, rtc_min_bps, "RtcMinBPS", AsInt),
    ZARN_POLICY_FIELD(35, rtc_change_system_output_device, "RtcChangeSystemOutputDevice", AsBool),
    // An empty name leaves the user's choice in place.
    DevicePolicyKey{36, "rtc_audio_input_device_name", "RtcAudioInputDeviceName",
                    [](const Policy& p) -> std::optional<PolicyValue> {
                      // Unset and explicitly empty are treated alike here, whereas a plain row
                      // such as "ProxyURL" passes an empty string on as an override.
                      if (p.rtc_audio_input_device_name().empty()) return {};
                      return AsString(p.rtc_audio_input_device_name());
                    }},
    ZARN_POLICY_FIELD(37, rtc_allow_audio_input, "RtcAllowAudioInput", AsBool),
    ZARN_POLICY_FIELD(38, rtc_allow_virtual_displays, "RtcAllowVirtualDisplays", AsBool),
    ZARN_POLICY_FIELD(40, watermark_config, "WatermarkConfig", AsMessage),
    ZARN_POLICY_FIELD(41, rtc_allow_stylus_remoting, "RtcAllowStylusRemoting", AsBool),
    ZARN_POLICY_FIELD(42, rtc_anonymous_connection_policy, "RtcAnonymousConnectionPolicy", AsInt),
    ZARN_POLICY_FIELD(43, rtc_v2_enabled, "RtcV2Enabled", AsBool),
    DevicePolicyKey{44, "rtc_privacy_mode_policy", "RtcPrivacyModePolicy",
                    [](const Policy& p) -> std::optional<PolicyValue> {
                      return AsInt(PrivacyModePolicyValue(p));
                    }},
    ZARN_POLICY_FIELD(45, rtc_feature_allow_audio_streaming, "RtcFeatureAllowAudioStreaming",
                      AsBool),
    ZARN_POLICY_FIELD(46, rtc_initial_video_codec_id, "RtcInitialVideoCodecId", AsString),
    ZARN_POLICY_FIELD(47, rtc_initial_video_pixel_format, "RtcInitialVideoPixelFormat", AsInt),
    ZARN_POLICY_FIELD(48, rtc_allow_peer_to_change_video_pixel_format,
                      "RtcAllowPeerToChangeVideoPixelFormat", AsBool),
    ZARN_POLICY_FIELD(49, rtc_allow_peer_to_change_video_codec, "RtcAllowPeerToChangeVideoCodec",
                      AsBool),
    ZARN_POLICY_FIELD(50, rtc_max_session_duration_secs, "RtcMaxSessionDurationSecs", AsInt),
    ZARN_POLICY_FIELD(51, wake_policy, "WakePolicy", AsInt),
    ZARN_POLICY_FIELD(52, usb_config, "UsbRedirConfig", AsMessage),
    ZARN_POLICY_FIELD(53, virtual_monitor_config, "RtcVirtualMonitorConfig", AsMessage),
    ZARN_POLICY_FIELD(54, rtc_persistent_virtual_monitors_policy,
                      "RtcPersistentVirtualMonitorsPolicy", AsInt),
    ZARN_POLICY_FIELD(55, rtc_local_auth_use_allowed_lists, "RtcLocalAuthUseAllowedLists", AsBool),
    ZARN_POLICY_FIELD(56, rtc_local_auth_allowed_users, "RtcLocalAuthAllowedUsers", AsList),
    ZARN_POLICY_FIELD(57, rtc_local_auth_allowed_groups, "RtcLocalAuthAllowedGroups", AsList),
};

#undef ZARN_POLICY_FIELD

// Listed in ascending MonitorMode order. VirtualMonitorModes sorts its result anyway, so this
// order matters only to callers of CommonMonitorModes.
const MonitorMode kCommonModes[] = {
    {1920, 1080, 60}, {1920, 1200, 60}, {2560, 1080, 60}, {2560, 1440, 60}, {3440, 1440, 60},
    {3840, 1600, 60}, {3840, 2160, 60}, {5120, 2880, 60}, {6144, 3456, 60}, {7680, 4320, 60},
};

constexpr uint32_t kDefaultRefreshRate = 60;
constexpr uint32_t kOverlayIntervalWhenAbsent = 10;

}  // namespace

std::span<const DevicePolicyKey> DevicePolicyKeys() { return kKeys; }

// An explicit AlwaysEnabled or AlwaysDisabled ignores the older flag: AlwaysDisabled with the flag
// set still gives 2. ClientControlled leaves the switch and lets the flag decide, 1 when set and 0
// when not. There is no default label, so a value matching no case would also end at the flag.
int64_t PrivacyModePolicyValue(const Policy& policy) {
  switch (policy.rtc_privacy_mode_policy()) {
    case Policy::AlwaysEnabled:
      return 1;
    case Policy::AlwaysDisabled:
      return 2;
    case Policy::ClientControlled:
      break;
  }
  return policy.rtc_privacy_mode() ? 1 : 0;
}

std::vector<PolicyOverride> DevicePolicyOverrides(const Policy& policy) {
  std::vector<PolicyOverride> overrides;
  // This entry comes from no policy field, so it is present even for an empty policy.
  overrides.push_back({"AutoStart", true});
  for (const DevicePolicyKey& k : kKeys) {
    // The condition tests whether a value exists, not what it is, so false, 0 and an empty string
    // are still pushed. An empty policy therefore yields 54 entries: 55 rows, less the two
    // conditional ones, plus "AutoStart".
    if (auto value = k.value(policy)) overrides.push_back({k.key, std::move(*value)});
  }
  return overrides;
}

bool UsbRedirectionOffered(const connect::ConnectDeviceConfig_USBConfig& config) {
  return config.usb_redirect_enabled() && (config.hid() || config.gamepad() || config.fido());
}

std::span<const MonitorMode> CommonMonitorModes() { return kCommonModes; }

// Mapping 0 to 60 before modes are compared lets an unset rate and an explicit 60 count as the
// same mode.
uint32_t RefreshRateOrDefault(uint32_t rate) { return rate == 0 ? kDefaultRefreshRate : rate; }

std::vector<MonitorMode> VirtualMonitorModes(
    const connect::ConnectDeviceConfig_VirtualMonitorConfig_VirtualMonitorInfo& monitor) {
  std::vector<MonitorMode> modes;
  for (const auto& mode : monitor.modes()) {
    // Without this check a mode lacking a size would enter the list with the default width and
    // height of an absent size message.
    if (!mode.has_size()) continue;
    modes.push_back(
        {mode.size().width(), mode.size().height(), RefreshRateOrDefault(mode.refresh_rate())});
  }
  // Appended before the sort, so a common mode that the monitor also lists itself is merged like
  // any other duplicate.
  if (monitor.add_common_modes()) {
    modes.insert(modes.end(), std::begin(kCommonModes), std::end(kCommonModes));
  }
  // std::unique removes only adjacent equals, so the sort must come first. Order is by width, then
  // height, then refresh rate: 1280x720 at 120 precedes 1920x1080 at 60, and 1920x1080 at 60 and
  // at 75 both stay.
  std::sort(modes.begin(), modes.end());
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  return modes;
}

WatermarkPlan PlanWatermark(const connect::ConnectDeviceConfig_WatermarkConfig& config) {
  WatermarkPlan plan;
  if (!config.enabled()) return plan;
  // Tested first, which is what gives the random strategy its precedence; the position mask then
  // stays 0.
  if (config.has_random_strategy()) {
    const auto& random = config.random_strategy();
    plan.strategy = WatermarkPlan::Strategy::Random;
    plan.count = random.count();
    // Presence has to be tested, because the accessor alone would return the schema default for an
    // absent field and hide that it was never set.
    plan.intervalSecs =
        random.has_interval_secs() ? random.interval_secs() : kOverlayIntervalWhenAbsent;
  } else if (config.has_static_strategy()) {
    const auto& s = config.static_strategy();
    // The index in this array becomes the bit number, row by row from the top left (0) to the
    // bottom right (8). Reordering the entries changes the meaning of the mask, and the loop bound
    // of 9 must match their number.
    const bool positions[] = {s.top_left(),    s.top_center(),    s.top_right(),
                              s.middle_left(), s.center(),        s.middle_right(),
                              s.bottom_left(), s.bottom_center(), s.bottom_right()};
    plan.strategy = WatermarkPlan::Strategy::Static;
    for (uint32_t i = 0; i < 9; ++i) {
      // Top left and bottom right together give 1 | 256 = 0x101.
      if (positions[i]) plan.positionMask |= 1u << i;
    }
  }
  // An enabled policy with neither strategy gets here with Strategy::None, the same result as a
  // disabled one.
  return plan;
}

}  // namespace zarn
