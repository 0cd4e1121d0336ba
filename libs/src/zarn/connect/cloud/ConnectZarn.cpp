/*
 * Keeps a connection to the cloud signalling server and turns what the server sends into signals
 * and calls for the owner. Operations such as SendMessageToPeer post closures to a private thread,
 * where the socket, the timers and the protocol state are worked on. Reconnect leads to Attempt;
 * once the transport opens, OnTransportOpen sends tokens and presence, and OnConnected marks the
 * client signed on. Incoming messages pass from OnReadable through DispatchServerMesg to
 * ServerHandler, which changes the client's private members directly. Sign-on and ping timeouts
 * start a new Attempt, while a closed transport has BackoffStep schedule one unless the user
 * disconnected.
 */
#include "zarn/connect/cloud/ConnectZarn.h"

#include <algorithm>
#include <utility>

#include "rtc/CryptString.h"
#include "rtc/TimeUtils.h"
#include "zarn/base/Event.h"
#include "zarn/base/ThreadPriority.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/connect/cloud/InitRtcStack.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"
#include "zarn/net/core/SplitHostPort.h"
#include "zarn/protocol/messages/CloudMessages.h"
#include "zarn/protocol/messages/PeerSignalling.h"

using zarn::Logger;
namespace zc = zarn::connect;

namespace {

// Disconnect reasons of SignalDisconnected.
constexpr int kReasonNetwork = 10;
constexpr int kReasonAuth = 4;
// Reported for a Close message whose code is neither kNoServerClose nor kAuthErrorClose.
constexpr int kReasonServer = 2;
// The close code that stands for "no Close message from the server".
constexpr int kNoServerClose = 1;
// Compared with the reason of the server's Close message; a match is reported as kReasonAuth.
constexpr int kAuthErrorClose = 2;

std::string MacBytes(const zarn::MacAddress& address) {
  return std::string(reinterpret_cast<const char*>(address.bytes().data()), address.bytes().size());
}

// Copies a fixed number of bytes without looking at the length, so the caller must pass at least
// as many bytes as MacAddress::Bytes holds. OnBroadcastSend checks the size first for this reason.
zarn::MacAddress MacFromBytes(const std::string& bytes) {
  zarn::MacAddress::Bytes raw{};
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), raw.size(), raw.begin());
  return zarn::MacAddress(raw);
}

}  // namespace

// Hands each kind of server message to the client, on the signalling thread.
class ConnectZarn::ServerHandler : public zarn::ConnectServerMesgHandler {
 public:
  // Keeps a bare reference: the client owns the handler and must outlive it.
  explicit ServerHandler(ConnectZarn& client) : c_(client) {}

  void OnIncomming(const zc::ConnectServerMesgIncomming& m) override {
    const std::string& peerId = m.client_id();
    // Recorded before the payload is parsed, so GetPeerInfo can already answer when the owner
    // hears of the message. The lock ends with this block; holding it during the later callbacks
    // would deadlock one that calls GetPeerInfo, because the mutex is not recursive.
    if (m.has_peer_info()) {
      std::lock_guard<std::mutex> lock(c_.peerInfoMutex_);
      // Erasing first means that peer info without a usable profile removes the older record
      // instead of leaving it stale.
      c_.peerInfos_.erase(peerId);
      if (const auto* profile = zarn::IncommingProfile(m)) c_.peerInfos_[peerId] = *profile;
    }
    zc::ConnectZarnMesg relayed;
    if (!relayed.ParseFromString(m.data())) {
      c_.log_->Log(Logger::Error, "Unable to parse incomming message from client: {}", peerId);
      return;
    }
    // A revoke request ends the handling here, so a peer signal in the same message is not read.
    if (relayed.has_revoke_my_access()) {
      RevokeMyAccessRequest request;
      request.peerId = peerId;
      request.peerInfo = m.peer_info();
      request.unauthorized = m.unauthorized();
      c_.RevokeMyAccessRequested(request);
      return;
    }
    c_.HandlePeerSignal(peerId, relayed.peer_signal(), m.unauthorized());
  }

  void OnPresence(const zc::ConnectServerMesgPresence& m) override {
    const std::string& deviceId = m.client_id();
    c_.log_->Log(Logger::Info, "Got presence from: {} - {}", deviceId,
                 m.online() ? "online" : "offline");
    // Raised for any presence message, before the optional details are decoded, so listeners learn
    // of the online state even if decoding fails.
    c_.SignalPresence(deviceId, m.online());
    if (!m.has_presence()) return;
    zc::ConnectZarnMesg presence;
    if (!zarn::DecodePresence(*c_.log_, m.presence(), presence)) {
      c_.log_->Log(Logger::Error, "Unable to get server info from presence info");
      return;
    }
    if (presence.has_server_list()) {
      const zc::ConnectZarnMesgServerList& list = presence.server_list();
      const zarn::RemoteServerList read = zarn::ReadServerList(deviceId, list);
      for (size_t i = 0; i < read.badMacAddresses; ++i) {
        c_.log_->Log(Logger::Error, "Bad mac address size!");
      }
      for (size_t i = 0; i < read.records.size(); ++i) {
        const zarn::RemoteServerRecord& record = read.records[i];
        // Pairs record i with server i of the raw list to fetch the OS fields that the record does
        // not carry. This holds only while ReadServerList returns its records in list order
        // without leaving any out.
        const zc::ConnectZarnMesgServerInfo& server = list.servers(static_cast<int>(i));
        ConnectServerInfo info;
        info.deviceId = deviceId;
        info.protocol = record.protocol;
        info.properties = record.properties;
        info.osKind = server.os_type();
        const auto& v = server.os_version();
        info.osVersion = {v.major(), v.minor(), v.build(), v.revision()};
        for (const std::string& mac : *record.macAddresses) {
          info.macAddresses.push_back(MacFromBytes(mac));
        }
        for (const auto version : *record.rtcVersions) info.capabilities.push_back(version);
        info.flag = record.capabilityFlag;
        c_.SignalServerInfo(info);
      }
    }
    if (presence.has_connected_session_list()) {
      const auto& sessions = presence.connected_session_list().sessions();
      c_.PeerConnectedSessions(deviceId, std::vector<zc::ConnectZarnMesgConnectedSession>(
                                             sessions.begin(), sessions.end()));
    }
  }

  void OnConnected(const zc::ConnectServerMesgConnected& m) override {
    // The next unexpected disconnect starts again from the shortest back-off step. Only a
    // completed sign-on resets the count here, not a mere open transport.
    c_.backoffCount_ = 0;
    // Set before the signals below, so that a listener asking IsConnected() gets true and its
    // presence or token updates are sent rather than held back.
    c_.signedOn_ = true;
    c_.thread_->Clear(&c_, zarn::kSignOnTimerId);
    c_.ArmTimer(zarn::kPingTimerId, zarn::kPingIntervalMs);
    c_.lastHeard_ = rtc::Time();
    // Handled ahead of SignalSignedOn, so listeners of that signal already find the new list
    // through GetIceServers.
    if (m.has_ice_servers()) c_.HandleIceServers(m.ice_servers());
    c_.SignalSignedOn();
    c_.SignedOn();
  }

  void OnClose(const zc::ConnectServerMesgClose& m) override {
    c_.log_->Log(Logger::Error, "Close message received from server with. code: {} message: {}",
                 static_cast<int>(m.reason()), m.message());
    // Must be stored before the close: OnTransportClosed derives the reported reason from it. The
    // client then counts this as an unexpected disconnect, so BackoffStep schedules a reconnect.
    c_.closeCode_ = m.reason();
    c_.CloseLocally();
  }

  void OnPing(const zc::ConnectServerMesgPing&) override {
    c_.log_->Log(Logger::Info, "<<");
    // After an attempt has begun, only this handler and OnConnected move lastHeard_; other server
    // messages do not postpone the ping timeout.
    c_.lastHeard_ = rtc::Time();
  }

  void OnUpdateTokens(const zc::ConnectServerMesgUpdateTokens& m) override {
    c_.tokens_.ReplaceFromServer(std::vector<std::string>(m.tokens().begin(), m.tokens().end()));
    // A listener that hands this same list back through SetAuthTokens causes no echo to the
    // server, since the comparison there finds nothing changed.
    c_.SignalTokens(c_.tokens_);
    c_.TokensUpdated(c_.tokens_);
  }

  void OnIceServers(const zc::ConnectServerMesgIceServers& m) override { c_.HandleIceServers(m); }

  void OnAuthCompleted(const zc::ConnectServerMesgAuthCompleted& m) override {
    c_.log_->Log(Logger::Info, "Got auth completed");
    const zc::ConnectServerMesgPeerInfo& peer = m.peer_info();
    AuthCompletedInfo info;
    info.authId = m.state();
    info.token = ConnectToken(peer.email(), m.token(), peer.first_name(), peer.last_name(),
                              peer.avatar_url(), peer.team_name(), zarn::TimeVal());
    c_.SignalAuthCompleted(info);
  }

  void OnBroadcastSend(const zc::ConnectServerMesgBroadcastSend& m) override {
    c_.log_->Log(Logger::Info, "Got broadcast mesg");
    if (!m.has_data()) {
      c_.log_->Log(Logger::Error, "Empty broadcast message");
      return;
    }
    zc::ConnectZarnMesg relayed;
    if (!relayed.ParseFromString(m.data())) {
      c_.log_->Log(Logger::Error, "Unable to parse broadcast message");
      return;
    }
    if (!relayed.has_send_wol()) return;
    c_.log_->Log(Logger::Info, "Got wol request");
    std::vector<zarn::MacAddress> addresses;
    for (const std::string& mac : relayed.send_wol().mac_addresses()) {
      if (mac.size() != zarn::kMacAddressSize) {
        c_.log_->Log(Logger::Error, "Bad mac address size!");
        // A malformed address is left out and the others are kept, so the list passed on below can
        // be empty.
        continue;
      }
      addresses.push_back(MacFromBytes(mac));
    }
    c_.WakeOnLanRequested(std::move(addresses));
  }

  void OnPresenceAllOffline(const zc::ConnectServerMesgPresenceAllOffline&) override {
    c_.PresenceAllOffline();
  }

  void OnRedeemAuthCodeIdTokenRequired(
      const zc::ConnectServerMesgRedeemAuthCodeIDTokenRequired& m) override {
    c_.log_->Log(Logger::Info, "Got auth code id token required");
    c_.RedeemAuthCodeIdTokenRequired(m.state(), m.auth_code());
  }

  void OnRequestRedeemAuthCode(const zc::ConnectServerMesgRequestRedeemAuthCode& m) override {
    c_.log_->Log(Logger::Info, "Got auth code request redeem");
    c_.RedeemAuthCodeRequested(m.auth_code(), m.replace_token_id());
  }

  void OnTokenRevoked(const zc::ConnectServerMesgTokenRevoked& m) override {
    c_.log_->Log(Logger::Info, "Got token revoked: {}", m.token_id());
    c_.TokenRevoked(m.token_id());
  }

  void OnDeviceConfig(const zc::ConnectServerMesgDeviceConfig& m) override {
    // Both parts are looked at independently: a message that carries a config and a removal
    // reports the config first and the removal second.
    if (m.has_config()) c_.DeviceConfigReceived(m.config());
    if (m.has_remove() && m.remove()) c_.DeviceConfigRemoved();
  }

  void OnForceSessionDisconnect(const zc::ConnectServerMesgForceSessionDisconnect& m) override {
    c_.ForceSessionDisconnectRequested(m);
  }

  void OnSetDeviceName(const zc::ConnectServerMesgSetDeviceName& m) override {
    c_.DeviceNameSet(m.name());
  }

  void OnRequestDiagnostics(const zc::ConnectServerMesgRequestDiagnostics& m) override {
    c_.DiagnosticsRequested(m);
  }

 private:
  ConnectZarn& c_;
};

ConnectZarn::ConnectZarn(const zarn::LogComponentPtr& ownerLog) {
  InitRtcStackOnce();
  log_ = ownerLog->CreateSubComponent("connect");
  proxy_.type = rtc::PROXY_NONE;
  proxy_.autodetect = true;
  handler_ = std::make_unique<ServerHandler>(*this);

  thread_ = std::make_unique<rtc::Thread>();
  thread_->SetName("ConnectZarn Signaling", this);
  thread_->Start();
  // The runner needs its thread before the RunSync below can hand over work.
  runner_.SetThread(thread_.get());
  threadRunner_ = zarn::ThreadRunnerRtc::RunnerFor(thread_.get());

  // The socket is created and wired up on the signalling thread itself. RunSync finishes before
  // the constructor returns, so operations posted later find a socket.
  runner_.RunSync([this] {
    zarn::SetThreadPriority(zarn::CurrentThreadId(), zarn::ThreadPriority::Highest);
    socket_ = std::make_unique<zarn::ConnectSocket>(*log_);
    socket_->SignalRead.connect(this, &ConnectZarn::OnReadable);
    socket_->SignalConnected.connect(this, &ConnectZarn::OnTransportOpen);
    socket_->SignalClosed.connect(this, &ConnectZarn::OnTransportClosed);
  });
}

ConnectZarn::~ConnectZarn() {
  runner_.RunSync([this] {
    // unique_ptr::reset() clears the pointer before it deletes the object. While this flag is set,
    // OnTransportClosed reports error 0 and does not reach for socket_, which is null by then.
    closingLocally_ = true;
    socket_.reset();
    closingLocally_ = false;
    // Has to come after the reset: the close handling may have armed the reconnect timer through
    // BackoffStep, and that message would otherwise remain addressed to a dying object.
    thread_->Clear(this);
  });
  // Queued closures capture `this`, so they are withdrawn before the thread is stopped and the
  // members go.
  runner_.Shutdown();
  thread_->Stop();
  thread_.reset();
}

// ---- Operations ----

void ConnectZarn::SetTunnelServers(std::vector<ConnectServerInfo> servers,
                                   std::vector<zarn::MacAddress> macAddresses, bool flag) {
  runner_.RunAsync([this, servers = std::move(servers), macs = std::move(macAddresses), flag] {
    zc::ConnectZarnMesgServerList list;
    for (const ConnectServerInfo& server : servers) {
      zc::ConnectZarnMesgServerInfo* info = list.add_servers();
      info->set_protocol_name(server.protocol);
      for (const auto& [key, value] : server.properties) {
        zc::ConnectZarnServerKeyValue* pair = info->add_properties();
        pair->set_key(key);
        pair->set_value(value);
      }
    }
    // As many cards as a presence may list; the service refuses more.
    for (size_t i = 0; i < macs.size() && i < zarn::kMaxPresenceMacAddresses; ++i) {
      list.add_mac_addresses(MacBytes(macs[i]));
    }
    // Rtcv1 is listed in any case, Rtcv2 only when `flag` is set: true gives {Rtcv1, Rtcv2}, false
    // gives {Rtcv1}.
    list.add_rtc_versions(zc::ConnectZarnMesgServerList::Rtcv1);
    if (flag) list.add_rtc_versions(zc::ConnectZarnMesgServerList::Rtcv2);
    list.set_capability_flag(true);
    *presence_.mutable_server_list() = std::move(list);
    // The server list is replaced as a whole while the connected sessions in presence_ stay.
    // Without a sign-on nothing goes out here; the next connect message is built from presence_.
    UpdatePresence();
  });
}

void ConnectZarn::SetConnectedSessions(std::vector<zc::ConnectZarnMesgConnectedSession> sessions) {
  auto* list = presence_.mutable_connected_session_list();
  list->clear_sessions();
  for (auto& session : sessions) *list->add_sessions() = std::move(session);
  UpdatePresence();
}

void ConnectZarn::SetRtcProxy(const rtc::ProxyInfo& proxy) { proxy_ = proxy; }

// Takes effect at the next Attempt, which passes proxy_ to the socket; an open connection is not
// touched. Types other than Https and Socks5 end up as automatic detection.
void ConnectZarn::SetProxy(const zarn::ProxyInfo& proxy) {
  rtc::ProxyInfo next;
  if (proxy.type == zarn::ProxyInfo::Https) {
    next.type = rtc::PROXY_HTTPS;
  } else if (proxy.type == zarn::ProxyInfo::Socks5) {
    next.type = rtc::PROXY_SOCKS5;
  } else {
    next.type = rtc::PROXY_NONE;
    next.autodetect = true;
  }
  if (!proxy.address.empty()) {
    std::string host;
    uint16_t port = 0;
    // An address that cannot be split leaves next.address at its default, while the chosen proxy
    // type stays set.
    if (zarn::SplitHostPort(proxy.address, host, port))
      next.address = rtc::SocketAddress(host, port);
  }
  next.username = proxy.userName;
  rtc::InsecureCryptStringImpl password;
  password.password() = proxy.password;
  next.password = rtc::CryptString(password);
  proxy_ = next;
  const std::string text = proxy.ToMaskedString();
  log_->Log(Logger::Info, "Setting proxy to: {}", text.empty() ? std::string("auto") : text);
}

void ConnectZarn::SetAuthTokens(const ConnectTokens& tokens) {
  runner_.RunAsync([this, tokens] {
    // Order does not matter: stored {A, B} against new {B, A} counts as the same and nothing is
    // sent. A token with a known id but a different secret counts as a change.
    bool same = tokens.tokens.size() == tokens_.tokens.size();
    for (size_t i = 0; same && i < tokens_.tokens.size(); ++i) {
      const ConnectToken& stored = tokens_.tokens[i];
      same = std::any_of(tokens.tokens.begin(), tokens.tokens.end(), [&](const ConnectToken& t) {
        return t.id == stored.id && t.token == stored.token;
      });
    }
    if (same) return;
    tokens_ = tokens;
    // The tokens are already stored, and OnTransportOpen puts them into the next connect message.
    if (!signedOn_) return;
    zc::ConnectClientMesg message;
    auto* update = message.mutable_update_tokens();
    for (const ConnectToken& token : tokens_.tokens) update->add_tokens(token.token);
    *update->mutable_client_info() = clientInfo_;
    Send(message);
  });
}

void ConnectZarn::SetAggressiveReconnectMode() {
  runner_.RunAsync([this] {
    // Ignored while signed on. Otherwise the next disconnects use the short fixed delay until the
    // budget is spent or a transport opens.
    if (!signedOn_) fastRetries_ = kFastRetries;
  });
}

void ConnectZarn::Reconnect() {
  runner_.RunAsync([this] { Attempt(); });
}

void ConnectZarn::Disconnect() {
  // Cleared on the caller's thread, so IsConnected() is false as soon as this returns, even though
  // the socket is closed later.
  signedOn_ = false;
  runner_.RunAsync([this] {
    log_->Log(Logger::Info, "User initiated disconnect");
    CancelTimers();
    // Must be set before CloseLocally, because BackoffStep reads it during the close and would
    // otherwise schedule a reconnect. It stays set until the next Attempt.
    userDisconnected_ = true;
    CloseLocally();
  });
}

std::vector<ConnectInterface::IceServer> ConnectZarn::GetIceServers() {
  std::lock_guard<std::mutex> lock(iceMutex_);
  return iceServers_;
}

void ConnectZarn::SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                                    const std::string& data, const std::string& preConnectAuthCode,
                                    bool flag) {
  runner_.RunAsync([this, peerId, connectionId, data, preConnectAuthCode, flag] {
    // Two layers: the ConnectZarnMesg is serialised into the data field of the outer message,
    // which names the recipient. OnIncomming on the receiving client parses that inner layer
    // again.
    zc::ConnectZarnMesg relayed;
    *relayed.mutable_peer_signal() = zarn::MakePeerSignal(connectionId, data, preConnectAuthCode);
    zc::ConnectClientMesg message;
    auto* send = message.mutable_send();
    send->set_client_id(peerId);
    send->set_data(relayed.SerializeAsString());
    if (flag) send->set_allow_unauthorized(true);
    Send(message);
  });
}

void ConnectZarn::BroadcastWOLRequest(std::vector<zarn::MacAddress> macAddresses) {
  runner_.RunAsync([this, addresses = std::move(macAddresses)] {
    if (!signedOn_ || addresses.empty()) return;
    // Throttled only when every address is. If one of two addresses is still free, the request
    // goes out with both, and both are recorded.
    if (WakeOnLanThrottled(addresses)) {
      log_->Log(Logger::Info, "Ignoring wol broadcast request due to throttling");
      return;
    }
    const zarn::TimeVal now = zarn::TimeVal::Now();
    zc::ConnectZarnMesg relayed;
    for (const zarn::MacAddress& address : addresses) {
      wakeOnLanHistory_.Record(address, now);
      relayed.mutable_send_wol()->add_mac_addresses(MacBytes(address));
    }
    zc::ConnectClientMesg message;
    message.mutable_broadcast_send()->set_data(relayed.SerializeAsString());
    Send(message);
  });
}

void ConnectZarn::AllowUnauthorizedMessagesWithPreConnectAuthCode(const std::string& code) {
  // The codes form a set, so allowing one twice stores it once and a single Disallow call removes
  // it.
  runner_.RunAsync([this, code] { allowedCodes_.insert(code); });
}

void ConnectZarn::DisallowUnauthorizedMessagesWithPreConnectAuthCode(const std::string& code) {
  runner_.RunAsync([this, code] { allowedCodes_.erase(code); });
}

void ConnectZarn::AllowUnauthorizedMessagesForConnection(const std::string& peerId,
                                                         const std::string& connectionId) {
  runner_.RunAsync([this, peerId, connectionId] {
    // A half-empty pair names no connection and is not added.
    if (peerId.empty() || connectionId.empty()) return;
    allowedConnections_.emplace(peerId, connectionId);
  });
}

void ConnectZarn::DisallowUnauthorizedMessagesForConnection(const std::string& peerId,
                                                            const std::string& connectionId) {
  runner_.RunAsync([this, key = ConnectionKey(peerId, connectionId)] {
    allowedConnections_.erase(key);
    // The remembered code goes with the permission, so the next code this connection sends is
    // stored afresh.
    codesSentByPeers_.erase(key);
  });
}

std::string ConnectZarn::GetPreConnectAuthCodeSentByPeerForConnection(
    const std::string& peerId, const std::string& connectionId) {
  std::string code;
  const auto read = [&] {
    const auto it = codesSentByPeers_.find(ConnectionKey(peerId, connectionId));
    if (it != codesSentByPeers_.end()) code = it->second;
  };
  // On the signalling thread itself, waiting for a queued closure would block the very thread that
  // has to run it.
  if (thread_->IsCurrent()) {
    read();
    return code;
  }
  // Queued behind the caller's earlier posted operations, so that it sees their effect. The
  // closure signals when it goes, run or withdrawn by a shutdown, so the caller never waits for
  // work that will not run.
  zarn::Event done;
  // A shared_ptr runs its deleter even when it holds null. Moving the only reference into the
  // closure ties done.Set() to the closure's end, and the wait below keeps the locals that `read`
  // captures by reference alive until then.
  auto finished = std::shared_ptr<void>(nullptr, [&done](void*) { done.Set(); });
  runner_.RunAsync([read, finished = std::move(finished)] { read(); });
  done.Wait(false);
  return code;
}

void ConnectZarn::SetClientInfo(const zc::ClientInfo& info) {
  // Only stored: it reaches the server with the next connect message or token update.
  runner_.RunAsync([this, info] { clientInfo_ = info; });
}

void ConnectZarn::RevokeToken(std::vector<ConnectToken> tokens) {
  // tokens_ is left as it is; this only asks the server to revoke.
  runner_.RunAsync([this, tokens = std::move(tokens)] {
    zc::ConnectClientMesg message;
    auto* revoke = message.mutable_revoke_tokens();
    for (const ConnectToken& token : tokens) {
      log_->Log(Logger::Info, "Requesting token revocation for token id: {}", token.id);
      revoke->add_tokens(token.token);
    }
    Send(message);
  });
}

void ConnectZarn::SendRevokeMyAccess(const std::string& peerId) {
  runner_.RunAsync([this, peerId] {
    zc::ConnectZarnMesg relayed;
    relayed.mutable_revoke_my_access();
    zc::ConnectClientMesg message;
    auto* send = message.mutable_send();
    send->set_client_id(peerId);
    send->set_data(relayed.SerializeAsString());
    send->set_allow_unauthorized(true);
    Send(message);
  });
}

bool ConnectZarn::GetPeerInfo(const std::string& peerId, zc::ConnectServerMesgPeerInfo* out) {
  std::lock_guard<std::mutex> lock(peerInfoMutex_);
  const auto it = peerInfos_.find(peerId);
  if (it == peerInfos_.end()) return false;
  // `out` may be null when the caller only wants to know whether the peer is recorded.
  if (out) *out = it->second;
  return true;
}

ConnectPeerBridge::BridgeInfo ConnectZarn::GetPeerInfo(const std::string& peerId,
                                                       const std::string& /*connectionId*/) {
  BridgeInfo info;
  info.kind = BridgeInfo::kCloud;
  // The result is not checked: for an unknown peer, info.peerInfo keeps its default content.
  GetPeerInfo(peerId, &info.peerInfo);
  return info;
}

void ConnectZarn::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case zarn::kPingTimerId:
      PingTick();
      break;
    case zarn::kReconnectTimerId:
      Attempt();
      break;
    case zarn::kSignOnTimerId:
      SignOnCheck();
      break;
    default:
      break;
  }
}

// ---- The connection ----

void ConnectZarn::Attempt() {
  const zarn::CloudEnvironmentConfig::Endpoints endpoints =
      zarn::CloudEnvironmentConfig::Instance().Get();
  // Closing the previous transport here runs the close handling when it was open.
  closingLocally_ = true;
  // The close handling this may run still sees the old closeCode_ and userDisconnected_, so the
  // earlier connection is reported with its own reason. They are reset only afterwards.
  socket_->Create(endpoints.tls, proxy_);
  closingLocally_ = false;
  // Any certificate is accepted only in the local test deployment; a blocked key never is.
  socket_->SetAcceptAnyCertificate(endpoints.local);
  closeCode_ = kNoServerClose;
  userDisconnected_ = false;
  // Has to follow Create, whose close handling may have armed a reconnect timer; left pending, it
  // would later tear down the attempt started here.
  CancelTimers();
  // The server counts as heard at the start of the attempt, so that a ping tick before Connected
  // measures the silence from here and not from an earlier connection.
  lastHeard_ = rtc::Time();

  rtc::SocketAddress address;
  address.FromString(endpoints.signalingAddress);
  log_->Log(Logger::Info, "Connecting to: {}", address.ToString());
  // Armed before Connect, so a connect that fails at once is retried too: SignOnCheck starts the
  // next attempt when the timer fires.
  ArmTimer(zarn::kSignOnTimerId, zarn::kSignOnTimeoutMs);
  if (socket_->Connect(address)) {
    SignalConnecting();
  } else {
    log_->Log(Logger::Info, "Connect failed - check firewall settings");
  }
}

void ConnectZarn::OnTransportOpen() {
  log_->Log(Logger::Debug, "Connected. Sending connect message with presence message");
  zc::ConnectClientMesg message;
  auto* connectMesg = message.mutable_connect();
  for (const ConnectToken& token : tokens_.tokens) connectMesg->add_tokens(token.token);
  if (std::optional<std::string> presence = zarn::EncodePresence(presence_)) {
    lastPresenceSent_ = *presence;
    connectMesg->set_presence(std::move(*presence));
  } else {
    // Forgets what an earlier connection was sent, so that UpdatePresence does not skip a presence
    // this connection has not received.
    lastPresenceSent_.clear();
    log_->Log(Logger::Error, "Could not create presence info");
  }
  if (acceptUnauthorizedMessages) connectMesg->set_allow_unauthorized_messages(true);
  *connectMesg->mutable_client_info() = clientInfo_;
  Send(message);
  ArmTimer(zarn::kPingTimerId, zarn::kPingIntervalMs);
  // The quick retries end once a transport opens, even before sign-on. Later disconnects use the
  // growing back-off.
  fastRetries_ = 0;
}

// With no server Close, a socket error gives kReasonNetwork and no error gives reason 0. A Close
// with code 2 gives kReasonAuth, other codes kReasonServer, both with error 0.
void ConnectZarn::OnTransportClosed() {
  int reason = kReasonServer;
  int error = 0;
  if (closeCode_ == kNoServerClose) {
    // A close the client made itself has no network error, whatever the socket last saw.
    error = closingLocally_ ? 0 : socket_->GetError();
    reason = error != 0 ? kReasonNetwork : 0;
  } else if (closeCode_ == kAuthErrorClose) {
    reason = kReasonAuth;
  }
  // Must precede BackoffStep, since it would also withdraw the reconnect timer armed there.
  CancelTimers();
  BackoffStep();
  // Cleared before the signal, so listeners see IsDisconnected() as true.
  signedOn_ = false;
  SignalDisconnected(reason, error);
}

void ConnectZarn::OnReadable() {
  // A continuation queued behind the destructor's teardown finds no socket.
  if (!socket_) return;
  const bool more =
      zarn::ReadServerMessages(*log_, *socket_, [this](const zc::ConnectServerMesg& message) {
        zarn::DispatchServerMesg(*log_, message, *handler_);
      });
  // The rest waits behind what else the thread has to do; the socket raises no new read event
  // for what it already holds.
  if (more) runner_.RunAsync([this] { OnReadable(); });
}

void ConnectZarn::BackoffStep() {
  if (userDisconnected_) {
    backoffCount_ = 0;
    return;
  }
  log_->Log(Logger::Info, "Unexpected disconnect");
  uint32_t delaySecs = kFastRetryDelaySecs;
  if (fastRetries_ > 0) {
    --fastRetries_;
  } else {
    // Counted up before use. With a cap of 60 the first delay is 5 * (1 + 4) = 25 seconds, then
    // 30, 35 and so on up to 60. The default cap of 20 lies below the first step, so each of these
    // delays is 20.
    ++backoffCount_;
    delaySecs =
        std::min<uint32_t>(reconnectCapSecs.load(), 5u * static_cast<uint32_t>(backoffCount_ + 4));
  }
  log_->Log(Logger::Info, "Scheduling next reconnect in {} seconds", delaySecs);
  ArmTimer(zarn::kReconnectTimerId, static_cast<int>(delaySecs * 1000u));
}

void ConnectZarn::SignOnCheck() {
  if (signedOn_) return;
  log_->Log(Logger::Error, "Server sign on timeout - reconnecting");
  Attempt();
}

void ConnectZarn::PingTick() {
  // Unsigned: the difference stays right across the wrap of the 32-bit clock.
  const uint32_t silence = rtc::Time() - lastHeard_;
  // For example, lastHeard_ = 4294967000 and a clock that has wrapped to 200 give a silence of 496
  // ms, not a huge or negative number.
  if (silence > static_cast<uint32_t>(zarn::kServerSilenceLimitMs)) {
    log_->Log(Logger::Error, "Server ping timeout - reconnecting");
    // No re-arming on this path: Attempt cancels the timers, and OnTransportOpen starts the ping
    // timer for the new connection.
    Attempt();
    return;
  }
  log_->Log(Logger::Info, ">>");
  zc::ConnectClientMesg message;
  message.mutable_ping();
  Send(message);
  ArmTimer(zarn::kPingTimerId, zarn::kPingIntervalMs);
}

void ConnectZarn::CancelTimers() {
  thread_->Clear(this, zarn::kSignOnTimerId);
  thread_->Clear(this, zarn::kPingTimerId);
  thread_->Clear(this, zarn::kReconnectTimerId);
}

void ConnectZarn::ArmTimer(uint32_t id, int delayMs) {
  // Keeps at most one message pending per id. OnTransportOpen and OnConnected both arm the ping
  // timer, and the second call restarts it instead of adding another.
  thread_->Clear(this, id);
  thread_->PostDelayed(delayMs, this, id);
}

void ConnectZarn::CloseLocally() {
  // OnTransportClosed reads the flag while Close runs, so it is set only around that call; left
  // on, it would hide the error of a later network failure.
  closingLocally_ = true;
  socket_->Close();
  closingLocally_ = false;
}

void ConnectZarn::Send(const zc::ConnectClientMesg& message) {
  zarn::WriteClientMessage(*log_, *socket_, message);
}

void ConnectZarn::UpdatePresence() {
  if (!signedOn_) return;
  const std::optional<std::string> presence = zarn::EncodePresence(presence_);
  if (!presence) {
    log_->Log(Logger::Error, "Could not create presence info");
    return;
  }
  // Compares the encoded form, so setting the same servers or sessions again costs no message.
  if (*presence == lastPresenceSent_) {
    log_->Log(Logger::Debug,
              "Not sending updated presence because it's the same as the last one sent out");
    return;
  }
  log_->Log(Logger::Debug, "Already connected - sending updated local presence info");
  lastPresenceSent_ = *presence;
  zc::ConnectClientMesg message;
  message.mutable_presence_info()->set_presence(*presence);
  Send(message);
}

bool ConnectZarn::WakeOnLanThrottled(const std::vector<zarn::MacAddress>& addresses) {
  // Expired entries go as the history is read, so that it does not grow for ever.
  wakeOnLanHistory_.Expire(zarn::TimeVal::Now());
  // An empty list would count as throttled, as all_of is true for no elements; BroadcastWOLRequest
  // returns before that can happen.
  return std::all_of(addresses.begin(), addresses.end(), [&](const zarn::MacAddress& address) {
    return wakeOnLanHistory_.Throttled(address);
  });
}

void ConnectZarn::HandlePeerSignal(const std::string& peerId,
                                   const zc::ConnectZarnMesgPeerSignal& signal, bool unauthorized) {
  PeerMesg message;
  message.peerId = peerId;
  message.connectionId = signal.connection_id();
  message.data = signal.data();
  message.preConnectAuthCode = signal.pre_connect_auth_code();
  message.unauthorized = unauthorized;

  // Both refusals return before the code is stored and before the owner is told, so a refused
  // message leaves no trace but the log.
  switch (zarn::AdmitPeerSignal(peerId, signal, unauthorized, acceptUnauthorizedMessages.load(),
                                allowedCodes_, allowedConnections_)) {
    case zarn::PeerSignalAdmission::RefusedNotAccepted:
      log_->Log(Logger::Error, "Dropping message - server should not be sending these");
      log_->Log(Logger::Error, "Dropping unauthorized message from peer: peer:{}, connId:{}",
                peerId, message.connectionId);
      return;
    case zarn::PeerSignalAdmission::RefusedUnauthorized:
      log_->Log(Logger::Warn, "Got unauthorized message from peer: {}", peerId);
      log_->Log(Logger::Error, "Dropping unauthorized message from peer: peer:{}, connId:{}",
                peerId, message.connectionId);
      return;
    case zarn::PeerSignalAdmission::Admitted:
    case zarn::PeerSignalAdmission::AdmittedByCode:
      break;
  }
  // The first code a connection sent is the one kept.
  if (!message.preConnectAuthCode.empty()) {
    codesSentByPeers_.emplace(ConnectionKey(peerId, message.connectionId),
                              message.preConnectAuthCode);
  }
  SignalPeerMesg(message);
  PeerMesgReceived(message);
}

void ConnectZarn::HandleIceServers(const zc::ConnectServerMesgIceServers& list) {
  log_->Log(Logger::Info, "Got ice servers");
  std::vector<IceServer> servers;
  for (const auto& server : list.servers()) {
    servers.push_back(IceServer{server.url(), server.username(), server.credential()});
  }
  {
    std::lock_guard<std::mutex> lock(iceMutex_);
    iceServers_ = servers;
  }
  // Raised after the lock is released and from the local copy, so a listener may call
  // GetIceServers without deadlocking.
  SignalIceServers(servers);
  IceServersReceived(servers);
}
