/*
 * Builds the configuration message for the real-time proxy from plain input records, folds
 * session-change messages into stored properties and decides on tunnel retries. MakeSetConfig is
 * the centre: it resolves tunnel types through TunnelKind and the proxy address through
 * ProxyAddressText.
 */
#include "zarn/protocol/messages/RtcProxyChannel.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace zarn {

// A nonzero recorded kind wins over the name. The name match is exact and case-sensitive, so "RTC"
// with kind 0 gives kTunnelUnknown.
uint32_t TunnelKind(uint32_t recordKind, std::string_view name) {
  if (recordKind != 0) return recordKind;
  if (name == "rtc") return kTunnelRtc;
  if (name == "rdp") return kTunnelRdp;
  if (name == "vnc") return kTunnelVnc;
  return kTunnelUnknown;
}

std::string ProxyAddressText(const ProxyDescription& proxy) {
  if (!proxy.hostName.empty()) return fmt::format("{}:{}", proxy.hostName, proxy.port);
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: "::1" with port
  // 443 becomes "[::1]:443".
  if (proxy.ipAddress.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", proxy.ipAddress, proxy.port);
  }
  return fmt::format("{}:{}", proxy.ipAddress, proxy.port);
}

SetConfig MakeSetConfig(const SetConfigInputs& in) {
  SetConfig result;
  auto* config = result.message.mutable_set_config();

  auto* proxy = config->mutable_proxy_info();
  proxy->set_type(in.proxy.type);
  proxy->set_address(ProxyAddressText(in.proxy));
  proxy->set_user_name(in.proxy.userName);
  if (!in.proxy.password.empty()) proxy->set_password(in.proxy.password);

  config->mutable_cert_info()->set_certificate(in.certificateDer);
  config->mutable_cert_info()->set_private_key(in.privateKeyDer);

  bool haveRtc = false;
  for (const TunnelRecord& record : in.tunnels) {
    auto* tunnel = config->add_tunnels();
    tunnel->set_type(TunnelKind(record.kind, record.name));
    tunnel->set_host(record.host);
    tunnel->set_port(record.port);
    // Tests the resolved type, so a record of kind 0 named "rtc" counts too.
    haveRtc = haveRtc || tunnel->type() == kTunnelRtc;
  }
  // Holds for exactly one entry equal to 2; {2, 3} or an empty list adds no tunnel. The added
  // tunnel has a type but no host or port.
  if (in.authTypes == std::vector<uint32_t>{2} && !haveRtc) {
    config->add_tunnels()->set_type(kTunnelRtc);
    result.forcedRtcTunnel = true;
  }

  for (const IceServerRecord& record : in.iceServers) {
    auto* server = config->add_ice_servers();
    server->set_url(record.url);
    server->set_user_name(record.userName);
    server->set_password(record.password);
  }
  auto* field = config->add_logging_fields();
  field->set_key("id");
  field->set_value(in.connectionId);
  for (uint32_t kind : in.authTypes) config->add_auth_types(kind);
  config->set_disable_background_login(false);
  if (in.remoteConfig) config->set_remote_config(*in.remoteConfig);
  config->set_force_host_only(in.forceHostOnly);
  // Zero leaves the field unset instead of sending a 0.
  if (in.maxEncoderThreads != 0) config->set_max_encoder_threads(in.maxEncoderThreads);
  config->set_use_rtc_v2(in.useRtcV2);
  return result;
}

// Merges rather than replaces: a field missing from the message keeps its stored value, as does
// the session id when the maximum 64-bit value arrives.
void ApplySessionChanged(ProxySessionProperties& properties,
                         const rtcproto::RtcProxyClientSessionChangedMesg& message) {
  if (message.has_user_sid()) properties.userSid = message.user_sid();
  if (message.has_session_id() && message.session_id() != std::numeric_limits<uint64_t>::max()) {
    properties.sessionId = static_cast<uint32_t>(message.session_id());
  }
  if (message.has_auth_type()) properties.authType = message.auth_type();
}

// For "vnc", attempt 2 still returns true and attempt 3 false; other names get no retry.
bool RetryFailedTunnel(std::string_view tunnelName, int attempt) {
  return tunnelName == "vnc" && attempt <= 2;
}

}  // namespace zarn
