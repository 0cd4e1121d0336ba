/*
 * Turns the settings and the live session list into calls on the signalling client, the
 * session-proxy server and the LAN server. The server and session updates hand themselves over to
 * the signalling thread when called elsewhere, and the debouncers fold a burst of requests into
 * one run. A run builds its list afresh from the current state, so requests can be merged without
 * losing a change. MakeDebouncers has to come before OnActiveConnectionsChanged, which calls one
 * of the functions it sets.
 */
#include "zarn/connect/cloud/ConnectServer.h"
#include "zarn/platform/win/core/OSVersion.h"
#include "zarn/protocol/messages/RelayMessages.h"

// What the host announces in its presence (its local servers, its MAC addresses and its active
// sessions) and the LAN server's listening, which follows the settings.

namespace zarn {
namespace {

constexpr char kLoopbackAddress[] = "127.0.0.1";

using ConnectedSession = connect::ConnectZarnMesgConnectedSession;

// How the viewer of a connection was let in, as the presence names it.
ConnectedSession::SessionType SessionTypeOf(uint32_t authType) {
  switch (authType) {
    case 1:  // a Windows account
      return ConnectedSession::UnattendedRemoteAuth;
    case 2:  // interactive consent
      return ConnectedSession::ScreenShare;
    case 3:
      return ConnectedSession::Anonymous;
    default:
      return ConnectedSession::Unknown;
  }
}

// A peer of neither kind still gets a user entry, with no e-mail or address; a LAN peer has its
// direct address only.
ConnectedSession ToConnectedSession(const ActiveConnectionInfo& info) {
  constexpr int32_t kCloudPeer = 1;
  constexpr int32_t kLanPeer = 2;
  ConnectedSession session;
  session.set_connection_id(info.connectionId);
  session.set_session_type(SessionTypeOf(info.authType));
  ConnectedSession::ConnectedUserInfo* user = session.add_users();
  if (info.peer.bridgeKind == kCloudPeer) {
    user->set_email(info.peer.peerInfo.email());
    user->set_ip_address(info.peer.peerInfo.ip_address());
  } else if (info.peer.bridgeKind == kLanPeer) {
    user->set_ip_address(info.peer.directPeerAddress);
  }
  return session;
}

}  // namespace

// Collects one entry per enabled protocol, then stamps the common name, system and account on
// each. The client and the session-proxy server get the same list, so what is announced matches
// what sessions can reach. With every protocol off, both still receive an empty list.
void ConnectServer::UpdateLocalServers() {
  // The session-proxy server and the client's presence belong to the signalling thread.
  if (!threadRunner_->IsCurrent()) {
    RunOnServerRunner([this] { UpdateLocalServers(); });
    return;
  }
  std::vector<ConnectServerInfo> servers;
  if (config_->GetRDPEnabled()) {
    const int32_t port = config_->GetRDPPort();
    log_->Log(Logger::Info, "RDP Sever enabled. Port: {}", port);
    servers.emplace_back().SetProtocolKind(ConnectServerInfo::kRdp, kLoopbackAddress, port);
  }
  if (config_->GetVNCEnabled()) {
    const int32_t port = config_->GetVNCPort();
    log_->Log(Logger::Info, "VNC Sever enabled. Port: {}", port);
    servers.emplace_back().SetProtocolKind(ConnectServerInfo::kVnc, kLoopbackAddress, port);
  }
  if (config_->GetRTCEnabled()) {
    log_->Log(Logger::Info, "RTC Server enabled");
    // No address or port here, unlike the two above, which are reached over loopback.
    servers.emplace_back().SetProtocolKind(ConnectServerInfo::kRtc);
  }

  const std::string name = config_->GetDisplayComputerName();
  const OSVersionInfo os = GetOSVersion();
  const std::string account = config_->GetInitialUserAccount();
  for (ConnectServerInfo& server : servers) {
    server.name = name;
    server.SetProperty("name", name);
    server.SetOsKind(ConnectServerInfo::kOsWindows);
    server.SetOsVersion({os.majorVersion, os.minorVersion, 0, os.buildNumber});
    if (!account.empty()) {
      server.winUser = account;
      server.SetProperty("winuser", account);
    }
  }

  std::vector<MacAddress> macs = MacAddressesFromBytes(config_->GetMacAddresses());
  // Addresses past the limit are dropped from the end, so the stored order decides which ones are
  // announced.
  if (macs.size() > kMaxPresenceMacAddresses) macs.resize(kMaxPresenceMacAddresses);
  // Only the addresses are moved; the server list is needed again for the next call.
  client_->SetTunnelServers(servers, std::move(macs), config_->GetRtcV2Enabled());
  sessions_->SetTunnelServers(servers);
}

void ConnectServer::AnnounceActiveSessions() {
  if (!threadRunner_->IsCurrent()) {
    RunOnServerRunner([this] { AnnounceActiveSessions(); });
    return;
  }
  if (!config_->GetAnnounceActiveSessions()) {
    log_->Log(Logger::Debug, "Announce active sessions is disabled");
    // The viewers' e-mails and addresses announced while it was on leave the presence, once.
    if (sessionsAnnounced_) {
      client_->SetConnectedSessions({});
      sessionsAnnounced_ = false;
    }
    return;
  }
  std::vector<ConnectedSession> sessions;
  for (const ActiveConnectionInfo& info : sessions_->GetActiveConnectionInfos()) {
    sessions.push_back(ToConnectedSession(info));
  }
  // Sent even when the list is empty, so the end of the last session reaches the presence too.
  client_->SetConnectedSessions(std::move(sessions));
  sessionsAnnounced_ = true;
}

// Both debouncers are tied to cs_, so it must exist by now.
void ConnectServer::MakeDebouncers() {
  constexpr TimeVal kLocalServersDelay = TimeVal::FromMilliseconds(100);
  constexpr TimeVal kAnnouncementDelay = TimeVal::FromSeconds(5);
  scheduleLocalServers_ = SignalConnections::AsyncDebouncedWithLifetimeCheck(
      *cs_, [this] { UpdateLocalServers(); }, kLocalServersDelay);
  scheduleAnnouncement_ = SignalConnections::AsyncDebouncedWithLifetimeCheck(
      *cs_, [this] { AnnounceActiveSessions(); }, kAnnouncementDelay);
}

void ConnectServer::OnActiveConnectionsChanged() {
  ActiveConnectionsChanged();
  scheduleAnnouncement_();
}

// Compares the port in use with the wanted one, -1 meaning not listening, and restarts only on a
// difference: moving from 5000 to 6000 stops and starts, while a repeat call with 6000 leaves the
// listener alone. The V2 switch is set first, so it is applied even when the port stays the same.
void ConnectServer::UpdateLanServer() {
  lanServer_->SetV2Enabled(config_->GetRtcV2Enabled());
  const ServerASIO* acceptor = lanServer_->Acceptor();
  const int32_t current = acceptor && acceptor->Listening() ? acceptor->Endpoint().port() : -1;
  const bool enabled = config_->GetRtcLocalServer();
  const int32_t port = config_->GetRtcLocalServerPort();
  const int32_t wanted = enabled ? port : -1;
  if (current == wanted) return;
  lanServer_->Stop();
  if (!enabled) return;
  // A port the network cannot carry would otherwise be cut down to another one.
  if (port < 1 || port > 65535) {
    // The old listener has already stopped, so a bad port leaves the LAN server off. Without this
    // check the cast below would turn 70000 into 4464.
    log_->Log(Logger::Error, "Invalid local server port: {}", port);
    return;
  }
  lanServer_->Start(static_cast<uint16_t>(port));
}

}  // namespace zarn
