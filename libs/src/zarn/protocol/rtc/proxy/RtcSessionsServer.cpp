/*
 * Routes signalling messages from the connected bridges to per-connection session proxies, and
 * admits or refuses the offers that would start new ones. An offer passes from OnPeerMessage
 * through the origin and limit checks to CreateSessionProxy, which fills the tables and starts the
 * proxy. Three maps share the connection's life: the session, its bridge and its origin, and they
 * have to be filled and cleared together. An ending session comes back through
 * OnProxyServerClosing, whose posted task tells the viewer, drops the session and then clears the
 * other two maps. The Set methods only store settings, which SessionSettings later hands out as
 * one copy.
 */
#include "zarn/protocol/rtc/proxy/RtcSessionsServer.h"

#include <algorithm>
#include <utility>

#include "zarn/connect/cloud/CloudProtocol.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/rtc/proxy/RtcSessionProxy_Server.h"

namespace zarn {
namespace {

std::string BridgeKey(const std::string& peerId, const std::string& connectionId) {
  return peerId + connectionId;
}

}  // namespace

// Only fields under info.peer are read. Two change their name on the way: bridgeKind becomes
// connectionType and directPeerAddress becomes directIpAddress.
IncommingPeerConnectionInfo PeerConnectionInfoOf(const ActiveConnectionInfo& info) {
  IncommingPeerConnectionInfo peer;
  peer.peerId = info.peer.peerId;
  peer.tunnelId = info.peer.tunnelId;
  peer.connectionId = info.peer.connectionId;
  peer.connectionType = info.peer.bridgeKind;
  peer.directIpAddress = info.peer.directPeerAddress;
  peer.peerInfo = info.peer.peerInfo;
  return peer;
}

RtcSessionsServer::RtcSessionsServer(const LogComponentPtr& log, ThreadRunner* runner,
                                     ConnectConfig* config,
                                     const std::vector<ConnectPeerBridge*>& bridges, Parts parts)
    : log_(log->CreateChild("rtc_server")),
      config_(config),
      parts_(std::move(parts)),
      runner_(runner),
      connections_(runner, "rtc_server") {
  // The slot keeps the raw bridge pointer, and bridges_ stores it again for each session. This
  // class never deletes a bridge, so each one has to stay valid for as long as the server may use
  // it.
  for (ConnectPeerBridge* bridge : bridges) {
    connections_.Add(
        bridge->PeerMesgReceived.connect(SignalConnections::SameThreadWithLifetimeCheck(
            connections_, [this, bridge](const ConnectInterface::PeerMesg& message) {
              OnPeerMessage(bridge, message);
            })));
  }
}

RtcSessionsServer::~RtcSessionsServer() {
  // The bridge slots go first, so that no incoming message can reach OnPeerMessage and start a
  // session while the table is being emptied.
  connections_.DisconnectAll(false);
  // The sessions go while everything they reach here still exists.
  sessions_.clear();
}

std::unique_ptr<LocalServer> RtcSessionsServer::MakeLocalServer(const LogComponentPtr& log) {
  if (parts_.makeLocalServer) return parts_.makeLocalServer(log, runner_);
  return std::make_unique<LocalServerQt>(log, runner_);
}

void RtcSessionsServer::OnPeerMessage(ConnectPeerBridge* bridge,
                                      const ConnectInterface::PeerMesg& message) {
  // A session is matched by connection id and peer id together. With c1 held by p1, anything p1
  // sends for c1 is forwarded, even a second offer; an answer from p2 is logged and dropped below;
  // an offer from p2 is refused with a close.
  auto found = sessions_.find(message.connectionId);
  if (found != sessions_.end() && found->second->PeerId() == message.peerId) {
    found->second->QueueOrSendPeerMessage(message);
    return;
  }
  bool rtcV2 = false;
  // This check comes before the one for a foreign session, so only offers are ever answered with a
  // refusal; other stray or unreadable payloads get no reply.
  if (!IsPeerConnectionOfferMesg(*log_, message.data, rtcV2)) {
    log_->Log(Logger::Error, "Dropping peer:{} message for unknown connection: {}", message.peerId,
              message.connectionId);
    return;
  }
  if (found != sessions_.end()) {
    // Another viewer must not take over (or end) a session it did not open.
    log_->Log(Logger::Error, "Dropping offer from peer:{} for connection {} held by another peer",
              message.peerId, message.connectionId);
    RefuseOffer(bridge, message);
    return;
  }
  const std::string origin = OriginOf(bridge, message);
  // Admission runs before the origin is recorded. The other way round, the new offer would count
  // against its own limit and the eighth session of an origin would be refused.
  if (!AdmitSession(origin, message)) {
    RefuseOffer(bridge, message);
    return;
  }
  origins_[message.connectionId] = origin;
  CreateSessionProxy(bridge, message);
  // CreateSessionProxy can return without adding a session. Its origin entry must then go, or it
  // would use up one of the origin's places with no session whose end could free it.
  if (!sessions_.contains(message.connectionId)) origins_.erase(message.connectionId);
}

std::string RtcSessionsServer::OriginOf(ConnectPeerBridge* bridge,
                                        const ConnectInterface::PeerMesg& message) {
  const ConnectPeerBridge::BridgeInfo details =
      bridge->GetPeerInfo(message.peerId, message.connectionId);
  if (details.kind == ConnectPeerBridge::BridgeInfo::kLan) return "lan " + details.address;
  return "peer " + message.peerId;
}

bool RtcSessionsServer::AdmitSession(const std::string& origin,
                                     const ConnectInterface::PeerMesg& message) {
  // The overall limit is tested first, so when both limits are reached the warning names the
  // total. A session whose removal is posted but has not run yet still counts here.
  if (sessions_.size() >= kMaxSessions) {
    log_->Log(Logger::Warn, "Refusing proxy server for connid: {}: {} sessions live",
              message.connectionId, sessions_.size());
    return false;
  }
  // The count covers sessions already live, without the one asking. With 7 entries for the origin
  // the offer passes and becomes the eighth; with 8 it is refused.
  const auto fromOrigin = std::count_if(origins_.begin(), origins_.end(),
                                        [&](const auto& entry) { return entry.second == origin; });
  if (static_cast<size_t>(fromOrigin) >= kMaxSessionsPerOrigin) {
    log_->Log(Logger::Warn, "Refusing proxy server for connid: {}: {} sessions live from {}",
              message.connectionId, fromOrigin, origin);
    return false;
  }
  return true;
}

// Replies on the bridge the offer arrived by instead of looking one up, because a refused offer
// has no entry in bridges_. No table is changed, so a session of another peer under the same
// connection id is untouched.
void RtcSessionsServer::RefuseOffer(ConnectPeerBridge* bridge,
                                    const ConnectInterface::PeerMesg& message) {
  // The viewer learns at once that no session comes, rather than waiting for an answer.
  bridge->SendMessageToPeer(
      message.peerId, message.connectionId,
      MakeCloseSignalData(connect::PeerConnectionCloseMesg::ServiceNotAvailable), "", false);
}

void RtcSessionsServer::CreateSessionProxy(ConnectPeerBridge* bridge,
                                           const ConnectInterface::PeerMesg& message) {
  bool rtcV2 = false;
  // The offer is parsed again here because this method needs the protocol version, which the
  // caller does not pass on.
  if (!IsPeerConnectionOfferMesg(*log_, message.data, rtcV2)) {
    log_->Log(Logger::Error, "Can not create rtc session proxy without offer message");
    return;
  }
  log_->Log(Logger::Info, "Launching new proxy server for connid: {} ({})", message.connectionId,
            rtcV2 ? "rtcv2" : "rtcv1");
  // The bridge is registered before the proxy exists, since BuildActiveConnectionInfo and
  // EndViewerConnection both find it through FindBridge. A pair that is already registered keeps
  // its bridge, and no session is made.
  if (!AddBridge(message.peerId, message.connectionId, bridge)) {
    log_->Log(Logger::Error, "Could not add bridge for connid: {}", message.connectionId);
    return;
  }
  // The proxy is told only whether a pre-connect code is present; the message itself follows
  // through QueueOrSendPeerMessage.
  auto proxy = std::make_shared<RtcSessionProxy_Server>(
      log_, message.peerId, message.connectionId, !message.preConnectAuthCode.empty(), this, rtcV2);
  const ConnectPeerBridge::BridgeInfo details =
      bridge->GetPeerInfo(message.peerId, message.connectionId);
  if (details.kind == ConnectPeerBridge::BridgeInfo::kLan) proxy->SetLocalNetworkConnection(true);
  // The table holds the proxy before Start, so a lookup by connection id during the start finds
  // it. A failed start only posts the removal, which leaves the proxy valid for the steps below.
  sessions_[message.connectionId] = proxy;
  proxy->Start();
  proxy->QueueOrSendPeerMessage(message);
  if (auto info = BuildActiveConnectionInfo(*proxy, "")) {
    // The record is stored before the signal is raised, so a listener that asks for this
    // connection's info gets the filled-in one.
    proxy->SetConnectionInfo(*info);
    NewSessionProxy(PeerConnectionInfoOf(*info));
  }
}

std::optional<ActiveConnectionInfo> RtcSessionsServer::BuildActiveConnectionInfo(
    const RtcSessionProxy_Server& proxy, const std::string& streamLabel) {
  ConnectPeerBridge* bridge = FindBridge(proxy.PeerId(), proxy.ConnectionId());
  if (!bridge) {
    log_->Log(Logger::Error, "Could not get bridge for server: id:{}, peer:{}",
              proxy.ConnectionId(), proxy.PeerId());
    return std::nullopt;
  }
  // Starts from the proxy's stored record, so whatever is not overwritten below is carried over.
  ActiveConnectionInfo info = proxy.ConnectionInfo();
  const ConnectPeerBridge::BridgeInfo details =
      bridge->GetPeerInfo(proxy.PeerId(), proxy.ConnectionId());
  info.peer.peerId = proxy.PeerId();
  info.peer.tunnelId = streamLabel;
  info.peer.connectionId = proxy.ConnectionId();
  info.peer.bridgeKind = details.kind;
  info.peer.directPeerAddress = details.address;
  info.peer.peerInfo = details.peerInfo;
  return info;
}

void RtcSessionsServer::OnProxyServerClosing(RtcSessionProxy_Server* proxy) {
  // Everything the posted task needs is copied now, because the proxy may be gone by the time it
  // runs. The task uses the raw proxy pointer only for comparison and must not dereference it.
  const std::string peerId = proxy->PeerId();
  const std::string connectionId = proxy->ConnectionId();
  IncommingPeerConnectionInfo info = PeerConnectionInfoOf(proxy->ConnectionInfo());
  const auto viewerClose = proxy->ViewerCloseReason();
  // The task uses this server, so it carries the token of connections_: a removal still queued
  // when the server is destroyed does not run.
  runner_->RunAsyncTracked(
      [this, peerId, connectionId, info, proxy, viewerClose] {
        // A viewer whose session process is gone would watch a frozen picture until its own
        // time-outs: it hears of the end now.
        if (viewerClose) EndViewerConnection(peerId, connectionId, *viewerClose);
        auto found = sessions_.find(connectionId);
        // The pointer is compared as well as the id, so a late or repeated removal cannot erase a
        // newer session that has taken over the same connection id.
        if (found == sessions_.end() || found->second.get() != proxy) {
          log_->Log(Logger::Error, "Could not find rtc proxy with connid: {}", connectionId);
        } else {
          // The table's reference may be the last one: the session goes here, outside its own
          // handlers.
          auto ending = std::move(found->second);
          // The entry leaves the table before the reference is released, so code that runs during
          // the session's destruction no longer finds it there.
          sessions_.erase(found);
          ending.reset();
        }
        // Has to follow EndViewerConnection, which needs the bridge entry that this call erases.
        RemoveSession(peerId, connectionId, info);
      },
      connections_.GetToken());
}

void RtcSessionsServer::RemoveSession(const std::string& peerId, const std::string& connectionId,
                                      const IncommingPeerConnectionInfo& info) {
  // The origin stays if a session is still listed under this id, since that session needs to be
  // counted. The signals come last, when the tables already show the connection as ended.
  if (!sessions_.contains(connectionId)) origins_.erase(connectionId);
  RemoveBridge(peerId, connectionId);
  ConnectionEnded(peerId, connectionId, info);
  ActiveConnectionsChanged();
}

void RtcSessionsServer::EndViewerConnection(const std::string& peerId,
                                            const std::string& connectionId,
                                            connect::PeerConnectionCloseMesg::CloseReason reason) {
  ConnectPeerBridge* bridge = FindBridge(peerId, connectionId);
  // Without a registered bridge there is no way to reach the viewer, so nothing happens.
  if (!bridge) return;
  log_->Log(Logger::Info, "Closing the viewer's connection {}: reason {}", connectionId,
            static_cast<int>(reason));
  // The close is sent before the connection is ended, while there is still a connection to carry
  // it.
  bridge->SendMessageToPeer(peerId, connectionId, MakeCloseSignalData(reason), "", false);
  bridge->EndPeerConnection(peerId, connectionId);
}

void RtcSessionsServer::EndViewerConnections() {
  for (const auto& [connectionId, proxy] : sessions_) {
    // Sessions without a close reason are skipped, such as one whose child has already closed the
    // peer connection itself. For the others the reason only serves as a yes: the viewer is told
    // PeerWentDown whatever its value. The sessions stay in the table, so the loop's iterators
    // remain valid.
    if (proxy->ViewerCloseReason()) {
      EndViewerConnection(proxy->PeerId(), connectionId,
                          connect::PeerConnectionCloseMesg::PeerWentDown);
    }
  }
}

bool RtcSessionsServer::AddBridge(const std::string& peerId, const std::string& connectionId,
                                  ConnectPeerBridge* bridge) {
  // emplace leaves an existing entry alone, so false means the pair already had a bridge.
  return bridges_.emplace(BridgeKey(peerId, connectionId), bridge).second;
}

void RtcSessionsServer::RemoveBridge(const std::string& peerId, const std::string& connectionId) {
  bridges_.erase(BridgeKey(peerId, connectionId));
}

ConnectPeerBridge* RtcSessionsServer::FindBridge(const std::string& peerId,
                                                 const std::string& connectionId) {
  auto found = bridges_.find(BridgeKey(peerId, connectionId));
  return found == bridges_.end() ? nullptr : found->second;
}

// Returns a shared reference, so the session stays alive while the caller uses it, even if it
// leaves the table meanwhile.
std::shared_ptr<RtcSessionProxy_Server> RtcSessionsServer::FindSession(
    const std::string& connectionId) {
  auto found = sessions_.find(connectionId);
  return found == sessions_.end() ? nullptr : found->second;
}

std::vector<ActiveConnectionInfo> RtcSessionsServer::GetActiveConnectionInfos() {
  std::vector<ActiveConnectionInfo> infos;
  infos.reserve(sessions_.size());
  // The copies come out in the map's order, sorted by connection id and not by start time.
  for (const auto& [id, proxy] : sessions_) infos.push_back(proxy->ConnectionInfo());
  return infos;
}

const ActiveConnectionInfo* RtcSessionsServer::FindActiveConnectionInfo(
    const std::string& connectionId) {
  auto found = sessions_.find(connectionId);
  // The pointer leads into the session's own record, so it is valid only while that session lives;
  // copy the record to keep it longer.
  return found == sessions_.end() ? nullptr : &found->second->ConnectionInfo();
}

void RtcSessionsServer::CloseConnection(const std::string& connectionId, int32_t reason) {
  auto proxy = FindSession(connectionId);
  if (!proxy) {
    log_->Log(Logger::Error, "Could not find rtc proxy with connid: {}", connectionId);
    return;
  }
  // A negative reason wraps around in the cast: -1 arrives as 4294967295.
  proxy->CloseConnection(static_cast<uint32_t>(reason));
}

bool RtcSessionsServer::SendControlPeerAndEvent(const std::string& connectionId,
                                                const rtcproto::ControlPeerAndEvent& event) {
  auto proxy = FindSession(connectionId);
  if (!proxy) return false;
  proxy->SendControlPeerAndEvent(event);
  // True means that the session was found and given the event, not that the viewer received it.
  return true;
}

void RtcSessionsServer::SetInteractiveAuthResult(const std::string& connectionId,
                                                 const ClientIdentity& user, int result,
                                                 uint32_t accessMask) {
  auto proxy = FindSession(connectionId);
  if (!proxy) {
    log_->Log(Logger::Error, "Could not find session for connection id: {}", connectionId);
    return;
  }
  // The cast keeps the mask's bits, so 0xFFFFFFFF is passed as -1. Of the identity, only its user
  // field goes to the session.
  proxy->SetInteractiveAuthResult(result, LocalUser(user.user),
                                  AccessMask(static_cast<int>(accessMask)));
}

void RtcSessionsServer::SetProxy(const rtc::ProxyInfo& proxy) {
  ProxyDescription description;
  description.type = static_cast<uint32_t>(proxy.type);
  description.hostName = proxy.address.hostname();
  // A proxy known only by host name has a nil address; ipAddress then keeps its default instead of
  // the text of a nil address.
  if (!proxy.address.ipaddr().IsNil()) description.ipAddress = proxy.address.ipaddr().ToString();
  description.port = static_cast<uint16_t>(proxy.address.port());
  description.userName = proxy.username;
  std::vector<unsigned char> password;
  proxy.password.CopyRawTo(&password);
  description.password.assign(password.begin(), password.end());
  std::fill(password.begin(), password.end(), 0);
  // The description is built from scratch and replaces the old one whole, so no field of an
  // earlier proxy lingers.
  proxy_ = std::move(description);
}

void RtcSessionsServer::SetIceServers(const std::vector<ConnectInterface::IceServer>& servers) {
  // Each call replaces the full list, and an empty input leaves no servers.
  iceServers_.clear();
  for (const auto& server : servers) {
    iceServers_.push_back({server.url, server.username, server.credential});
  }
}

void RtcSessionsServer::SetTunnelServers(const std::vector<ConnectServerInfo>& servers) {
  // Replaces the full list as well and keeps the order in which the servers were given.
  tunnels_.clear();
  for (const ConnectServerInfo& server : servers) {
    TunnelRecord record;
    record.kind = static_cast<uint32_t>(server.protocolKind);
    record.name = server.protocol;
    record.host = server.address;
    record.port = static_cast<uint32_t>(server.port);
    tunnels_.push_back(std::move(record));
  }
}

void RtcSessionsServer::SetHostIdentity(const std::string& certificateDer,
                                        const std::string& privateKeyDer) {
  certificateDer_ = certificateDer;
  privateKeyDer_ = privateKeyDer;
}

// Returns copies, so a later Set call does not alter settings already handed out; a session sees
// the change only in a fresh call. The result includes the private key, so it should not be
// logged.
SetConfigInputs RtcSessionsServer::SessionSettings() const {
  SetConfigInputs inputs;
  inputs.proxy = proxy_;
  inputs.certificateDer = certificateDer_;
  inputs.privateKeyDer = privateKeyDer_;
  inputs.tunnels = tunnels_;
  inputs.iceServers = iceServers_;
  return inputs;
}

}  // namespace zarn
