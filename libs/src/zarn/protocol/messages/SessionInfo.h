#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/protocol/messages/session_info.pb.h"

namespace zarn {

// ---- The host's peer description ----

// What the host's PeerInfoMesg is made of; settings as read when the session was configured.
struct HostPeerInfoInputs {
  std::vector<uint32_t> authKinds;    // 1 local account, 2 interactive, 3 anonymous; others skipped
  bool allowVirtualDisplays = false;  // "RtcAllowVirtualDisplays"
  bool virtualDisplayDriverPresent = false;
  int privacyModePolicy = 0;                // "RtcPrivacyModePolicy"
  bool windowsAbove62 = true;               // the Windows version is above 6.2
  int persistentVirtualMonitorsPolicy = 0;  // "RtcPersistentVirtualMonitorsPolicy"
  bool peerConnection2 = false;
  std::optional<connect::ConnectDeviceConfig_USBConfig> usbConfig;  // "UsbRedirConfig"
  bool allowPeerToChangeVideoCodec = true;               // "RtcAllowPeerToChangeVideoCodec"
  std::optional<rtcproto::VideoEncoders> videoEncoders;  // only with an encoder factory
};

// 8 when virtual displays are allowed and the driver is present, else 0.
uint32_t MaxVirtualDisplays(bool allowVirtualDisplays, bool driverPresent);
// Privacy mode can be offered for the policies 0 and 1 on Windows above 6.2.
bool PrivacyModeAvailable(int privacyModePolicy, bool windowsAbove62);
// The policy as sent; a value outside 0..2 is sent as PVMP_ClientControlled (the caller logs
// "PersistPolicyToWire: unrecognized policy value {} — falling back to ClientControlled").
connect::ConnectDeviceConfig_PersistentVirtualMonitorsPolicy PersistPolicyToWire(int policy);

// The host's PeerInfoMesg before the compression extension adds its types.
rtcproto::PeerInfoMesg MakeHostPeerInfo(const HostPeerInfoInputs& inputs);

// ---- Compression of the control stream ----

// The method the host compresses with after the viewer's description: ZSTD when the viewer lists
// it, else nothing (uncompressed).
std::optional<rtcproto::CompressionStart_CompressionType> ChooseCompression(
    const rtcproto::PeerInfoMesg& viewer);
// Whether a received compression_start names a method the host can decompress (ZSTD only); any
// other ends the connection with UnknownCompressionMethod.
bool IsKnownCompressionStart(const rtcproto::CompressionStart& start);

// ---- Bitrate cap ----

inline constexpr uint32_t kDefaultMaxBitrate = 20000000;

struct BitrateCap {
  enum class Action { None, Ignore, Apply };
  Action action = Action::None;
  uint32_t value = 0;   // the requested value (0 replaced by the session's maximum)
  int32_t allowed = 0;  // Ignore: the configured maximum
};
// A viewer's connection_control against "RtcMaxBPS" (0: no limit, 20,000,000 for a request of 0).
BitrateCap DecideBitrateCap(const rtcproto::ConnectionControl& control, int32_t rtcMaxBps);

// ---- Peer signalling over the control stream ----

// The peer connection's connection state "connected".
inline constexpr int kPeerConnectionStateConnected = 2;
// Whether a signalling message goes to the viewer on the control stream rather than the
// signalling service.
bool SendPeerSignalDirectly(bool controlStreamAttached, const rtcproto::PeerInfoMesg& viewer,
                            int connectionState);

// ---- Active connections ----

// The Windows session of an entry, absent when not reported (or 2^64-1).
std::optional<uint32_t> ActiveConnectionSessionId(const rtcproto::ActiveConnectionInfo& info);

}  // namespace zarn
