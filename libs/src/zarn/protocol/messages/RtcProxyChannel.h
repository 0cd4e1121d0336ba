#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/protocol/messages/rtc_proxy.pb.h"

namespace zarn {

// ---- Building the RTC session proxy's configuration ----

inline constexpr uint32_t kTunnelUnknown = 0;
inline constexpr uint32_t kTunnelRdp = 1;
inline constexpr uint32_t kTunnelVnc = 2;
inline constexpr uint32_t kTunnelRtc = 3;

// A tunnel's kind: its record's own kind when not 0, else from its name ("rdp", "vnc", "rtc").
uint32_t TunnelKind(uint32_t recordKind, std::string_view name);

struct ProxyDescription {
  uint32_t type = 0;      // 0 none, 1 HTTPS, 2 SOCKS5, 3 unknown
  std::string hostName;   // preferred over the address when not empty
  std::string ipAddress;  // an IPv6 address is written in square brackets
  uint16_t port = 0;
  std::string userName;
  std::string password;
};
// "host:port" (or "[v6]:port"); an empty proxy still gives ":0".
std::string ProxyAddressText(const ProxyDescription& proxy);

struct TunnelRecord {
  uint32_t kind = 0;
  std::string name;
  std::string host;
  uint32_t port = 0;
};

struct IceServerRecord {
  std::string url;
  std::string userName;
  std::string password;
};

struct SetConfigInputs {
  ProxyDescription proxy;
  std::string certificateDer;
  std::string privateKeyDer;
  std::vector<TunnelRecord> tunnels;
  std::vector<IceServerRecord> iceServers;
  std::string connectionId;
  std::vector<uint32_t> authTypes;
  std::optional<std::string> remoteConfig;  // the length-prefixed settings snapshot
  bool forceHostOnly = false;
  uint32_t maxEncoderThreads = 0;  // written only when not 0
  bool useRtcV2 = false;
};

struct SetConfig {
  rtcproto::RtcProxyServerMesg message;  // holding set_config
  // A host offering interactive approval only, without an "rtc" tunnel, gets one added ("Force
  // enabling RTC for interactive auth").
  bool forcedRtcTunnel = false;
};
SetConfig MakeSetConfig(const SetConfigInputs& inputs);

// ---- Reading the RTC session proxy's messages in the service ----

// The service handles the kinds of an RtcProxyClientMesg in this order; ending a connection's
// desktop proxy launches comes after a launch in the same message.
inline constexpr std::array<int, 8> kRtcProxyClientMesgHandlingOrder{4, 3, 8, 2, 1, 5, 6, 7};

// What the service knows of the session of one connection.
struct ProxySessionProperties {
  std::optional<std::string> userSid;
  std::optional<uint32_t> sessionId;
  std::optional<uint32_t> authType;
};
// Applies a session_changed: only the fields present change what is known (a message without
// session_id keeps the known session), and a session id of 2^64-1 is not stored.
void ApplySessionChanged(ProxySessionProperties& properties,
                         const rtcproto::RtcProxyClientSessionChangedMesg& message);

// ---- In the RTC session proxy ----

// The audio channel limit of a session: 8 with the newer real-time stack, else 2.
inline uint32_t MaxAudioChannels(bool useRtcV2) { return useRtcV2 ? 8 : 2; }

// A tunnel that failed to reach its local server is retried (after 1000 ms) only for "vnc" and at
// most on the second attempt.
bool RetryFailedTunnel(std::string_view tunnelName, int attempt);

}  // namespace zarn
