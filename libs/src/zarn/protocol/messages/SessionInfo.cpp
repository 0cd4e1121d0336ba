/*
 * Turns session settings and received messages into the decisions of a session: what the host
 * tells a viewer about itself, which compression it uses, how a bitrate request is capped and
 * which way a signalling message travels. The functions keep no state, so a result follows from
 * the arguments alone. MakeHostPeerInfo builds on the small policy helpers above it, while the
 * later functions read messages and test for presence where an absent field must not pass for a 0.
 */
#include "zarn/protocol/messages/SessionInfo.h"

#include <limits>

namespace zarn {

namespace {
using rtcproto::CompressionStart;
using Pvmp = connect::ConnectDeviceConfig;
constexpr uint32_t kVirtualDisplaysWithDriver = 8;
}  // namespace

uint32_t MaxVirtualDisplays(bool allowVirtualDisplays, bool driverPresent) {
  return allowVirtualDisplays && driverPresent ? kVirtualDisplaysWithDriver : 0;
}

bool PrivacyModeAvailable(int privacyModePolicy, bool windowsAbove62) {
  return (privacyModePolicy == 0 || privacyModePolicy == 1) && windowsAbove62;
}

connect::ConnectDeviceConfig_PersistentVirtualMonitorsPolicy PersistPolicyToWire(int policy) {
  switch (policy) {
    case 1:
      return Pvmp::PVMP_AlwaysEnabled;
    case 2:
      return Pvmp::PVMP_AlwaysDisabled;
    default:
      return Pvmp::PVMP_ClientControlled;
  }
}

rtcproto::PeerInfoMesg MakeHostPeerInfo(const HostPeerInfoInputs& in) {
  rtcproto::PeerInfoMesg info;
  info.set_platform(rtcproto::PeerInfoMesg::Windows);
  info.set_value(1);
  // A kind not listed leaves its field absent rather than false: {2, 9} sets the interactive offer
  // alone.
  for (uint32_t kind : in.authKinds) {
    if (kind == 1) info.set_local_auth_offered(true);
    if (kind == 2) info.set_interactive_auth_offered(true);
    if (kind == 3) info.set_anonymous_auth_offered(true);
  }
  info.set_flag_6(true);
  info.set_flag_7(true);
  info.set_flag_8(true);
  info.set_flag_9(true);
  // Setting false still marks the field present, unlike leaving it out.
  info.set_flag_10(false);
  info.set_max_virtual_displays(
      MaxVirtualDisplays(in.allowVirtualDisplays, in.virtualDisplayDriverPresent));
  info.set_privacy_mode_available(PrivacyModeAvailable(in.privacyModePolicy, in.windowsAbove62));
  info.set_direct_peer_signal(true);
  if (in.videoEncoders) *info.mutable_video_encoders() = *in.videoEncoders;
  info.set_peer_connection2(in.peerConnection2);
  // Without the setting the message's own defaults apply.
  *info.mutable_usb_config() = in.usbConfig.value_or(connect::ConnectDeviceConfig_USBConfig());
  // The setting says "allowed" and the field says "locked", hence the negation.
  info.set_video_codec_change_locked(!in.allowPeerToChangeVideoCodec);
  info.set_flag_19(true);
  info.set_flag_20(true);
  info.set_flag_21(false);
  info.set_persistent_virtual_monitors_policy(
      PersistPolicyToWire(in.persistentVirtualMonitorsPolicy));
  info.set_flag_23(true);
  return info;
}

std::optional<CompressionStart::CompressionType> ChooseCompression(
    const rtcproto::PeerInfoMesg& viewer) {
  for (int type : viewer.compression_types()) {
    if (type == CompressionStart::ZSTD) return CompressionStart::ZSTD;
  }
  return std::nullopt;
}

bool IsKnownCompressionStart(const CompressionStart& start) {
  return start.has_type() && start.type() == CompressionStart::ZSTD;
}

BitrateCap DecideBitrateCap(const rtcproto::ConnectionControl& control, int32_t rtcMaxBps) {
  BitrateCap cap;
  if (!control.has_max_target_bitrate()) return cap;
  uint32_t value = control.max_target_bitrate();
  // A request of 0 becomes 10,000,000 under a limit of 10,000,000, and the default without a
  // limit.
  if (value == 0) value = rtcMaxBps > 0 ? static_cast<uint32_t>(rtcMaxBps) : kDefaultMaxBitrate;
  cap.value = value;
  // Both sides are widened because a request above the int32 range would turn negative in 32 bits.
  // A request equal to the limit is still applied.
  if (rtcMaxBps != 0 && static_cast<int64_t>(rtcMaxBps) < static_cast<int64_t>(value)) {
    cap.action = BitrateCap::Action::Ignore;
    cap.allowed = rtcMaxBps;
    return cap;
  }
  cap.action = BitrateCap::Action::Apply;
  return cap;
}

bool SendPeerSignalDirectly(bool controlStreamAttached, const rtcproto::PeerInfoMesg& viewer,
                            int connectionState) {
  return controlStreamAttached && viewer.direct_peer_signal() &&
         connectionState == kPeerConnectionStateConnected;
}

std::optional<uint32_t> ActiveConnectionSessionId(const rtcproto::ActiveConnectionInfo& info) {
  // Tested before the cast below, which would cut 2^64-1 down to 4294967295 and make it look like
  // a real session.
  if (!info.has_session_id() || info.session_id() == std::numeric_limits<uint64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(info.session_id());
}

}  // namespace zarn
