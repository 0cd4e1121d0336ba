/*
 * Connects over a local pipe to a server process and, on the other side, runs a set of WebRTC peer
 * connections, of which one at a time can carry a remote desktop session. Messages read from the
 * pipe set the policy, feed signalling data to the peer connections, and close or control the
 * session; what the connections and the session report goes back through Send. The server's
 * configuration has to come before the first peer connection, because a label is accepted only if
 * it names a configured tunnel. The desktop object is made on first request and then kept. A
 * failed or lost pipe, or a spell without connections, leads to Shutdown.
 */
#include "zarn/protocol/rtc/proxy/client/RtcSessionProxy_Client.h"

#include <algorithm>
#include <utility>

#include "rtc/Thread.h"
#include "webrtc/BitrateBounds.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/net/core/Url.h"
#include "zarn/platform/win/DebuggerWait.h"
#include "zarn/platform/win/core/OSVersion.h"
#include "zarn/protocol/messages/RtcProxyChannel.h"
#include "zarn/protocol/messages/SessionInfo.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"
#include "zarn/protocol/rtc/session/SessionIdleTimeout.h"

namespace zarn {

namespace {

using SC = SignalConnections;

constexpr size_t kSplitLimit = 999999;
constexpr char kRtcLabel[] = "rtc";
// Stage names in an event's processed_by list: OnControlPeerAndEvent does not send on an event
// that already carries "rss", and adds "rsc" to the ones it does send.
constexpr char kServiceStage[] = "rss";
constexpr char kProxyStage[] = "rsc";
// The one track id a viewer may add, and then only as an audio track while audio input is allowed;
// see AuthorizePeerStream.
constexpr char kPeerAudioTrack[] = "peeraudio";
constexpr char kUnauthorizedStreamText[] = "The peer tried to add an unauthorized stream";

// The server type name of a tunnel kind; the names viewer labels are checked against.
std::string TunnelName(uint32_t kind) {
  // The "rtc" result has to stay equal to kRtcLabel: an incoming label is first matched against
  // these names and then compared with kRtcLabel to choose between a desktop session and a plain
  // tunnel.
  switch (kind) {
    case kTunnelRdp:
      return "rdp";
    case kTunnelVnc:
      return "vnc";
    case kTunnelRtc:
      return "rtc";
    default:
      return "unknown";
  }
}

// Zero in a configuration value means "not set": with a fallback of 300000, 0 gives 300000 and
// 800000 stays 800000. Other values are converted to unsigned as they are.
uint32_t OrDefault(int32_t value, uint32_t fallback) {
  return value == 0 ? fallback : static_cast<uint32_t>(value);
}

}  // namespace

// With empty Parts the built-in choices apply: the current thread's runner, LocalClientQt for the
// pipe, and MakeDesktopProxy for the desktop.
RtcSessionProxy_Client::RtcSessionProxy_Client(const LogComponentPtr& parent)
    : RtcSessionProxy_Client(parent, Parts()) {}

// Connects the handlers of peerConnectionsServer_ before Start can open the pipe, so no server
// message is handled while they are missing. Two connection lists are kept because their lifetimes
// differ: connections_ lasts as long as this object, while sessionConnections_ is emptied whenever
// a new desktop session replaces the old one.
RtcSessionProxy_Client::RtcSessionProxy_Client(const LogComponentPtr& parent, Parts parts)
    : log_(parent->CreateChild("rtc_proxy_client")),
      parts_(std::move(parts)),
      peerConnectionsServer_(log_),
      config_(std::make_shared<RemoteReadonlyConfig>()),
      runner_(parts_.runner ? parts_.runner : ThreadRunnerRtc::Current()),
      delayed_(runner_),
      connections_(runner_, "rspc"),
      sessionConnections_(runner_, "rspcs") {
  // Binds message handling to the constructing thread, so the object has to be created on a thread
  // WebRTC knows; elsewhere rtc::Thread::Current() returns null.
  peerConnectionsServer_.messageRunner.SetThread(rtc::Thread::Current());

  connections_.Add(peerConnectionsServer_.peerSignal.connect(SC::SameThreadWithLifetimeCheck(
      connections_,
      [this](RtcPeerInterface::PeerSignalType type, const std::string& peerId,
             const std::string& connectionId, const std::string& data,
             const std::string&) { SendOutgoingMessage(type, peerId, connectionId, data); })));
  connections_.Add(peerConnectionsServer_.newStream.connect(SC::SameThreadWithLifetimeCheck(
      connections_,
      [this](std::shared_ptr<RtcPeerInterface> connection,
             rtc::scoped_refptr<ConnectStreamInterface> stream, const std::string& label) {
        OnIncommingPeerConnection(std::move(connection), std::move(stream), label);
      })));
  // This signal and the next are connected directly to the object and are not held in
  // connections_, so DisconnectAll on that list does not affect them.
  peerConnectionsServer_.SignalTunnelFailure.connect(this,
                                                     &RtcSessionProxy_Client::OnTunnelFailure);
  peerConnectionsServer_.SignalConnectionsChanged.connect(
      this, &RtcSessionProxy_Client::OnActiveConnectionsChanged);
  connections_.Add(peerConnectionsServer_.candidatePolicy.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const RtcIceCandidate& candidate, bool remote, bool& allow) {
        FilterCandidate(candidate, remote, allow);
      })));
  connections_.Add(peerConnectionsServer_.factoryRequest.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](std::unique_ptr<zrtc::ZarnVideoEncoderFactory>& encoder,
                           std::unique_ptr<zrtc::ZarnVideoDecoderFactory>& decoder) {
        CreateCodecFactories(encoder, decoder);
      })));

  WaitForDebuggerOnce("rtc.proxy.client.wait-for-debug", *log_);
}

RtcSessionProxy_Client::~RtcSessionProxy_Client() {
  // The control is shared and the desktop proxy was given it too, so it can outlive the session.
  // Its stream is taken away first so that a remaining holder has nothing to write to.
  if (session_) session_->GetControl()->SetControlStream(nullptr);
  log_->Log(Logger::Info, "Tearing down");
  // The session's parts may hold the desktop beyond this object; its desktop proxy must not
  // outlive the connection.
  if (auto server = std::dynamic_pointer_cast<RtcDesktopProxy_Server>(desktop_)) server->Stop();
  // The handlers and the delayed tasks capture a plain this, so they are cut off here, before the
  // members they use are destroyed.
  sessionConnections_.DisconnectAll(false);
  connections_.DisconnectAll(false);
  delayed_.Cancel();
}

// ---- Start, the service link and the end ----

void RtcSessionProxy_Client::Start(const std::string& arguments) {
  log_->Log(Logger::Info, "Starting with arguments: {}", arguments);
  // The split serves only as a check: its pieces are thrown away, and an argument that yields none
  // ends the proxy before any endpoint is made.
  if (SplitStringToVector(arguments, ":", kSplitLimit).empty()) {
    log_->Log(Logger::Error, "Bad arguments");
    Shutdown();
    return;
  }
  // The whole argument names the endpoint, colons included.
  endpoint_ = std::make_unique<LocalEndpointQt>(arguments, false);
  LogComponentPtr clientLog = log_->CreateChild("", {{"owner", "rtc"}});
  // A factory in parts_ takes the place of the Qt client; both get the same log and runner, and
  // the code below treats them alike.
  localClient_ = parts_.makeLocalClient ? parts_.makeLocalClient(clientLog, runner_)
                                        : std::make_unique<LocalClientQt>(clientLog, runner_);
  // Both outcomes are connected before Connect is called, so that neither result can arrive
  // without a handler.
  connections_.Add(localClient_->Connected.connect(SC::AsyncWithLifetimeCheck(
      connections_,
      [this](const std::shared_ptr<LocalPipe>& pipe) { OnLocalServerConnected(pipe); })));
  connections_.Add(localClient_->ConnectFailed.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this] { OnLocalServerError(); })));
  // Connect gets a plain pointer, which is why the endpoint is a member: it has to live on after
  // Start returns.
  localClient_->Connect(endpoint_.get());
}

// Takes over the pipe and wraps it in a buffer, so that a message arriving in several pieces can
// be put together. The handlers for closing and for new data are in place before reading starts.
void RtcSessionProxy_Client::OnLocalServerConnected(std::shared_ptr<LocalPipe> pipe) {
  log_->Log(Logger::Debug, "Connected to server");
  pipe_ = std::make_unique<LocalPipeWithBuffer>(std::move(pipe));
  connections_.Add(pipe_->ConnectClosed(
      SC::AsyncWithLifetimeCheck(connections_, [this] { OnLocalServerDisconnected(); })));
  connections_.Add(pipe_->DataAvailable.connect(SC::AsyncWithLifetimeCheck(connections_, [this] {
    // The handler is delivered asynchronously, so the pipe is checked again when it runs.
    if (pipe_) ReadServerMessages();
  })));
  pipe_->pipe->StartReading();
  // Reads once without waiting for a signal, so that bytes which are already buffered do not sit
  // there until more data arrives.
  ReadServerMessages();
}

void RtcSessionProxy_Client::OnLocalServerError() {
  log_->Log(Logger::Error, "Error connecting to server");
  Shutdown();
}

// Losing the pipe ends the proxy even while peer connections are open, since signalling and
// session reports have no other way to the server.
void RtcSessionProxy_Client::OnLocalServerDisconnected() {
  log_->Log(Logger::Info, "Disconnected from server");
  Shutdown();
}

void RtcSessionProxy_Client::ReadServerMessages() {
  if (!pipe_) return;
  // A frame that does not parse is logged and skipped; the frames behind it are read in this
  // same pass, so that a valid message never waits for bytes that may not come.
  pipe_->ReadMessages<rtcproto::RtcProxyServerMesg>(
      *log_, [this](const rtcproto::RtcProxyServerMesg& message) { HandleServerMessage(message); });
}

// The fields are tested one by one and not as alternatives. Configuration comes first, so that a
// message carrying both a configuration and connection data would have its tunnels set before the
// connection is looked at.
void RtcSessionProxy_Client::HandleServerMessage(const rtcproto::RtcProxyServerMesg& message) {
  if (message.has_set_config()) OnServerConfig(message.set_config());
  if (message.has_incomming_connect()) OnIncommingPeerMessage(message.incomming_connect());
  if (message.has_close_connection()) OnServerClose(message.close_connection());
  if (message.has_control_peer_and_event())
    OnServerControlPeerAndEvent(message.control_peer_and_event());
}

// Runs on every change of the connection set, but only an empty set starts the countdown. The wait
// of kShutdownDelay gives a viewer that dropped out the chance to connect again to the same
// process.
void RtcSessionProxy_Client::OnActiveConnectionsChanged() {
  if (!peerConnectionsServer_.GetPeerConnections().empty()) return;
  log_->Log(Logger::Info, "All active connections have closed");
  // Counted again when the time is up: a connection opened meanwhile keeps the process.
  delayed_.RunAsync(
      [this] {
        if (peerConnectionsServer_.GetPeerConnections().empty()) Shutdown();
      },
      kShutdownDelay);
}

// Several paths lead here: bad arguments, a failed or lost pipe, no connections left, a session
// that cannot be initialised. The flag is set before Done is called, so Done runs once even if it
// leads back here.
void RtcSessionProxy_Client::Shutdown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  log_->Log(Logger::Info, "Shutting down");
  Done();
}

// Messages are not queued: whatever is sent before the pipe is connected is dropped without a log
// entry.
void RtcSessionProxy_Client::Send(const rtcproto::RtcProxyClientMesg& message) {
  if (pipe_) pipe_->WriteMessage(message);
}

// ---- Configuration ----

void RtcSessionProxy_Client::OnServerConfig(const rtcproto::RtcProxyServerSetConfigMesg& message) {
  log_->Log(Logger::Debug, "Got server config message");
  // Stored before the remote configuration is checked, because other methods read the message
  // later: the encoder thread override, use_rtc_v2 and disable_background_login.
  serverConfig_ = message;
  // Without a readable remote configuration the method stops here, so tunnels, ICE settings and
  // authentication types keep what they had before this message.
  if (!message.has_remote_config() || !config_->LoadFromBytes(*log_, message.remote_config())) {
    log_->Log(Logger::Error, "Did not get remote config");
    return;
  }

  if (message.has_proxy_info()) {
    const auto& info = message.proxy_info();
    rtc::ProxyInfo proxy;
    // The number from the message is used as an rtc::ProxyType unchanged, so the sender's
    // numbering has to agree with that enumeration.
    proxy.type = static_cast<rtc::ProxyType>(info.type());
    if (!info.address().empty()) proxy.address.FromString(info.address());
    proxy.username = info.user_name();
    // rtc::CryptString makes its own copy of the implementation object it is given, so this local
    // one may go out of scope at the end of the block.
    rtc::InsecureCryptStringImpl password;
    password.password() = info.password();
    proxy.password = rtc::CryptString(password);
    peerConnectionsServer_.proxy = proxy;
  }

  if (message.has_cert_info()) {
    peerConnectionsServer_.SetIdentity(message.cert_info().certificate(),
                                       message.cert_info().private_key());
  }

  if (message.ice_servers_size() > 0) {
    // A direct-only policy admits only host candidates from the viewer, so servers that help to
    // find other kinds of candidate are left out.
    if (config_->GetAllowDirectCandidatesOnly()) {
      log_->Log(Logger::Info, "Direct connections only policy. Ignoring ICE servers.");
    } else {
      std::vector<std::tuple<std::string, std::string, std::string>> servers;
      for (const auto& server : message.ice_servers())
        servers.emplace_back(server.url(), server.user_name(), server.password());
      peerConnectionsServer_.SetIceServers(servers);
    }
  }

  // The list is built anew from each message and set even when it is empty. If the message names
  // only kTunnelRtc, the list holds a single entry with protocol "rtc", and an incoming "vnc"
  // label is then refused by IsConfiguredTunnel.
  std::vector<ConnectServerInfo> tunnels;
  for (const auto& tunnel : message.tunnels()) {
    ConnectServerInfo entry;
    entry.port = static_cast<int32_t>(tunnel.port());
    entry.address = tunnel.host();
    entry.protocolKind = static_cast<int32_t>(tunnel.type());
    entry.protocol = TunnelName(tunnel.type());
    tunnels.push_back(std::move(entry));
  }
  peerConnectionsServer_.SetTunnels(std::move(tunnels));

  Logger::Fields fields;
  for (const auto& field : message.logging_fields())
    fields.emplace_back(field.key(), field.value());
  if (!fields.empty()) log_->AddFields(fields);

  for (uint32_t type : message.auth_types()) authTypes_.push_back(type);

  peerConnectionsServer_.iceMinPort = config_->GetCandidatePortRangeMin();
  peerConnectionsServer_.iceMaxPort = config_->GetCandidatePortRangeMax();

  const std::string relayUrls = config_->GetRelayURLs();
  // Comes after the message's own servers have been handed over, so the relay URLs from the policy
  // are the list set last. If no URL can be parsed, that is logged and the empty list is still
  // passed on.
  if (!relayUrls.empty()) {
    auto servers = ParseRelayUrls(relayUrls);
    if (servers.empty()) log_->Log(Logger::Error, "Could not get any ice servers!");
    for (const auto& server : servers)
      log_->Log(Logger::Info, "Setting custom ice server: {}", std::get<0>(server));
    peerConnectionsServer_.SetIceServers(servers);
  }

  // The first match wins: the server's force_host_only, then relay-only, then direct-only, else
  // all. With relay-only and direct-only both set the result is kRelay, the same precedence that
  // FilterCandidate uses for the viewer's candidates.
  if (message.force_host_only()) {
    log_->Log(Logger::Info, "Forcing host only mode");
    peerConnectionsServer_.iceTransportsType = webrtc::PeerConnectionInterface::kHostOnly;
  } else if (config_->GetUseRelayCandidatesOnly()) {
    log_->Log(Logger::Info, "Using relay only mode");
    peerConnectionsServer_.iceTransportsType = webrtc::PeerConnectionInterface::kRelay;
  } else if (config_->GetAllowDirectCandidatesOnly()) {
    log_->Log(Logger::Info, "Using host only mode");
    peerConnectionsServer_.iceTransportsType = webrtc::PeerConnectionInterface::kHostOnly;
  } else {
    log_->Log(Logger::Info, "Using all transport mode");
    peerConnectionsServer_.iceTransportsType = webrtc::PeerConnectionInterface::kAll;
  }

  LogSettings();
}

// Turns a list separated by ";" into tuples of server, user name and password. An entry that does
// not parse is logged and skipped, so one bad entry does not cost the others.
std::vector<std::tuple<std::string, std::string, std::string>>
RtcSessionProxy_Client::ParseRelayUrls(const std::string& value) {
  std::vector<std::tuple<std::string, std::string, std::string>> servers;
  for (const std::string& part : SplitStringToVector(value, ";", kSplitLimit)) {
    Url url;
    if (!url.Parse(part)) {
      log_->Log(Logger::Error, "Failed to parse relay url: {}", part);
      continue;
    }
    // The credentials travel in their own tuple fields and must not remain in the server text. The
    // fields are cleared after the move because a moved-from string may still hold anything.
    std::string user = std::move(url.user);
    std::string password = std::move(url.password);
    url.user.clear();
    url.password.clear();
    servers.emplace_back(ReplaceAllCopy(url.ToString(true), "://", ":"), std::move(user),
                         std::move(password));
  }
  return servers;
}

void RtcSessionProxy_Client::LogSettings() {
  // Leaves early so that the configuration is not read for text that would not be logged.
  if (!log_->IsEnabled(Logger::Info)) return;
  log_->Log(
      Logger::Info, "Features: clip:{} res:{} noback:{} audioin:{} vdisp:{} stylus:{} audioout:{}",
      config_->GetRtcFeatureAllowClipboardSharing(), config_->GetRtcFeatureAllowResolutionChange(),
      config_->GetRtcFeatureMacDisableBackgroundLogin(), config_->GetRtcAllowAudioInput(),
      config_->GetRtcAllowVirtualDisplays(), config_->GetRtcAllowStylusRemoting(),
      config_->GetRtcFeatureAllowAudioStreaming());
  log_->Log(Logger::Info, "Min Bitrate: {}bps, Max Bitrate: {}bps, Start Bitrate: {}bps",
            webrtc::GetVideoMinBitrateBps(), webrtc::GetVideoMaxBitrateBps(),
            webrtc::GetVideoStartBitrateBps());
}

// Changes allow only for a remote candidate under one of the two policies; otherwise the caller's
// value stands. Local candidates are governed by iceTransportsType from OnServerConfig. Under
// relay-only, for example, a viewer's "srflx" candidate sets allow to false.
void RtcSessionProxy_Client::FilterCandidate(const RtcIceCandidate& candidate, bool remote,
                                             bool& allow) {
  if (!remote) return;
  // Relay-only admits the viewer's relay candidates alone, the counterpart of direct-only
  // admitting its host candidates alone ("local" in the older stack, "host" in zrtc).
  if (config_->GetUseRelayCandidatesOnly()) {
    allow = candidate.type == "relay";
  } else if (config_->GetAllowDirectCandidatesOnly()) {
    allow = candidate.type == "local" || candidate.type == "host";
  }
}

// Used both for what the viewer is told and for what ApplyUsbRedirection starts, so the two agree.
// Without a stored configuration the device classes are marked true but redirection itself is off,
// and that switch decides.
connect::ConnectDeviceConfig_USBConfig RtcSessionProxy_Client::UsbConfig() {
  if (auto stored = config_->GetUsbRedirConfig()) return *stored;
  connect::ConnectDeviceConfig_USBConfig config;
  config.set_usb_redirect_enabled(false);
  config.set_hid(true);
  config.set_gamepad(true);
  config.set_fido(true);
  return config;
}

// Runs between the creation of a session and its Init, so that Init finds the settings complete.
// The values are copied, so a later configuration message does not change them for a session that
// already exists.
void RtcSessionProxy_Client::ConfigureSession(RtcSession& session) {
  RtcSession::Settings& settings = session.settings;
  settings.authMethods.assign(authTypes_.begin(), authTypes_.end());

  const int32_t maxBps = config_->GetRtcMaxBPS();
  // The order is start, minimum, maximum, then the maximum as configured. With nothing set the
  // call receives 5000000, 300000, 20000000 and 0; the last argument still shows that no maximum
  // was configured, which the third one hides.
  session.SetBitrates(OrDefault(config_->GetRtcStartBPS(), 5000000),
                      OrDefault(config_->GetRtcMinBPS(), 300000), OrDefault(maxBps, 20000000),
                      static_cast<uint32_t>(maxBps));

  // Peer-information flag 10 is always sent false by the session.
  settings.allowAudioStreaming = config_->GetRtcFeatureAllowAudioStreaming();

  // Negative values are raised to 0 before the conversion, since -1 would otherwise become
  // 4294967295 threads. A value in the server's message replaces the result whenever the field is
  // present, even if it is 0.
  uint32_t threads = static_cast<uint32_t>(std::max(0, config_->GetRtcMaxEncoderThreads()));
  if (serverConfig_.has_max_encoder_threads()) {
    log_->Log(Logger::Info, "Overriding max threads: {}", serverConfig_.max_encoder_threads());
    threads = serverConfig_.max_encoder_threads();
  }
  settings.encoderThreads = threads;

  // If no callback was supplied, the driver counts as absent.
  const bool driver = parts_.virtualDisplayDriverPresent && parts_.virtualDisplayDriverPresent();
  settings.maxVirtualDisplays =
      static_cast<uint8_t>(MaxVirtualDisplays(config_->GetRtcAllowVirtualDisplays(), driver));
  settings.persistentVirtualMonitorsPolicy = config_->GetRtcPersistentVirtualMonitorsPolicy();

  const OSVersionInfo os = GetOSVersion();
  // True from version 6.3 (Windows 8.1) on: 6.3 and 10.0 pass, 6.1 and 6.2 do not.
  const bool above62 = os.majorVersion > 6 || (os.majorVersion == 6 && os.minorVersion >= 3);
  settings.privacyModeAvailable = PrivacyModeAvailable(config_->GetRtcPrivacyModePolicy(), above62);

  // Zero or a negative number means no limit is configured; the setter is then not called and the
  // session keeps its own default. The same holds for the session duration below.
  if (const int32_t idle = config_->GetRtcIdleTimeoutSecs(); idle > 0)
    session.SetIdleTimeout(TimeVal{idle, 0});
  if (const int32_t duration = config_->GetRtcMaxSessionDurationSecs(); duration > 0)
    session.SetMaxSessionTimeout(TimeVal{duration, 0});

  settings.initialVideoCodecId = config_->GetRtcInitialVideoCodecId();
  settings.allowPeerToChangeVideoCodec = config_->GetRtcAllowPeerToChangeVideoCodec();
  // Announced to the viewer with the session's peer information (flag 21 is always false there).
  settings.usbConfig = UsbConfig();

  // The key has no typed accessor: read through the generic access, so the device policy's
  // override is honoured.
  if (const ConfigEntry* key = FindConfigKey("RtcAllowVideoFrameDiagnostics")) {
    // GetValue writes its result into the entry it is given, so it works on a copy and the key's
    // definition stays unchanged. The copy starts with whatever value the definition holds.
    ConfigEntry entry = *key;
    config_->GetValue(entry);
    settings.allowVideoFrameDiagnostics = entry.boolValue;
  }
}

// ---- Peer connections and the session ----

void RtcSessionProxy_Client::OnIncommingPeerMessage(
    const rtcproto::RtcProxyServerIncommingConnectMesg& message) {
  log_->Log(Logger::Debug, "Incomming peer message");
  peerConnectionsServer_.OnPeerSignal(message.peer_id(), message.connection_id(), message.data());
}

// Wraps one piece of signalling data for the server, which has to carry it to the viewer. The
// signal type crosses the pipe as a plain number, so both ends need the same enumeration values.
void RtcSessionProxy_Client::SendOutgoingMessage(RtcPeerInterface::PeerSignalType type,
                                                 const std::string& peerId,
                                                 const std::string& connectionId,
                                                 const std::string& data) {
  log_->Log(Logger::Debug, "Sending outgoing message");
  rtcproto::RtcProxyClientMesg message;
  auto* outgoing = message.mutable_outgoing();
  outgoing->set_signal_type(static_cast<uint32_t>(type));
  outgoing->set_peer_id(peerId);
  outgoing->set_connection_id(connectionId);
  outgoing->set_data(data);
  Send(message);
}

void RtcSessionProxy_Client::OnServerClose(
    const rtcproto::RtcProxyServerCloseConnectionMesg& message) {
  log_->Log(Logger::Debug, "Got server close message");
  // Only the desktop session's connection can be closed this way; without a session the message
  // has no effect, and connections of other tunnels are left alone.
  if (!session_) return;
  if (sessionPeer_)
    sessionPeer_->Close(static_cast<RtcPeerInterface::CloseReason>(message.close_reason()));
}

void RtcSessionProxy_Client::OnServerControlPeerAndEvent(
    const rtcproto::RtcProxyServerControlPeerAndEventMesg& message) {
  // Without a session there is no control to take the event, so it is dropped. With one, the
  // control is also told whether the event began at a local client or at the service.
  if (!session_) return;
  session_->GetControl()->ProcessControlPeerAndEvent(message.event(), message.from_local_client()
                                                                          ? RelaySource::LocalClient
                                                                          : RelaySource::Service);
}

// Compares the label exactly, including case, with the names TunnelName gave the configured
// tunnels. A null tunnel object, too, means that nothing is configured.
bool RtcSessionProxy_Client::IsConfiguredTunnel(const std::string& label) {
  TunnelToSocket* tunnels = peerConnectionsServer_.tunnels();
  if (!tunnels) return false;
  const auto& list = tunnels->tunnels();
  return std::any_of(list.begin(), list.end(),
                     [&](const ConnectServerInfo& entry) { return entry.protocol == label; });
}

void RtcSessionProxy_Client::OnIncommingPeerConnection(
    std::shared_ptr<RtcPeerInterface> connection, rtc::scoped_refptr<ConnectStreamInterface> stream,
    const std::string& label) {
  // The label is announced to the server before it is checked, so the server hears of refused
  // connections as well. After that there are three ways on: an unknown label is closed, another
  // tunnel is only watched for closing, and "rtc" gets a new desktop session.
  log_->Log(Logger::Debug, "Incomming Peer connection");
  rtcproto::RtcProxyClientMesg announce;
  announce.mutable_incomming_peer_connection()->set_label(label);
  Send(announce);

  if (!IsConfiguredTunnel(label)) {
    log_->Log(Logger::Error, "Unknown tunnel or tunnel is disabled: {}", label);
    // The close is put off to a task of its own so that the connection is not closed in the middle
    // of its own newStream signal. The lambda holds the shared pointer, which keeps the connection
    // alive until then.
    delayed_.RunAsync(
        [connection] { connection->Close(connect::PeerConnectionCloseMesg::ServiceNotAvailable); });
    return;
  }

  if (label != kRtcLabel) {
    // Held in connections_ and not in sessionConnections_, because this connection must stay
    // watched when a desktop session is replaced.
    connections_.Add(connection->closed.connect(SC::SameThreadWithLifetimeCheck(
        connections_,
        [this](RtcPeerInterface::CloseReason reason) { OnPeerConnectionClosing(reason); })));
    return;
  }

  log_->Log(Logger::Debug, "Creating RTC connection");
  // The old session's handlers go first, so that its destruction cannot call back into this
  // object. The reset before make_unique matters too: a plain assignment would build the new
  // session while the old one still existed.
  sessionConnections_.DisconnectAll(false);
  session_.reset();
  session_ = std::make_unique<RtcSession>(log_, connection->GetRunner());
  sessionPeer_ = connection;
  sessionStream_ = stream;
  ConfigureSession(*session_);
  if (!session_->Init(connection)) {
    log_->Log(Logger::Error, "Could not create RTC connection");
    Shutdown();
    return;
  }

  const std::shared_ptr<RtcControl>& control = session_->GetControl();
  // Captures the plain pointer on purpose: the handler is stored in the control's own signal, and
  // a shared pointer there would keep the control alive through itself.
  sessionConnections_.Add(control->OnControlStateRequested.connect(SC::SameThreadWithLifetimeCheck(
      sessionConnections_, [control = control.get()](const std::string& requester) {
        control->SendControlSetState(requester);
      })));
  // The signal passes the desktop by reference and the handler fills it in, so a desktop is made
  // only once the session asks for one. The result may be null.
  sessionConnections_.Add(session_->desktopRequested.connect(SC::SameThreadWithLifetimeCheck(
      sessionConnections_,
      [this](std::shared_ptr<RtcDesktopInterface>& desktop) { desktop = GetDesktop(); })));

  // Joins stream and session in both directions: the adapter passes what it reads to the filter,
  // and the filter's output goes back through the adapter to the stream. Stream events are
  // connected last, when both directions are in place.
  RtcStreamToByteStreamIO& adapter = session_->GetStreamAdapter();
  adapter.SetStream(stream.get());
  adapter.SetConsumer(&session_->GetFilter());
  session_->GetFilter().SetOutput(&adapter);
  stream->SignalEvent.connect(&adapter, &RtcStreamToByteStreamIO::OnStreamEvent);

  sessionConnections_.Add(connection->closed.connect(SC::SameThreadWithLifetimeCheck(
      sessionConnections_,
      [this](RtcPeerInterface::CloseReason reason) { OnPeerConnectionClosing(reason); })));
  sessionConnections_.Add(connection->remoteTrack.connect(SC::SameThreadWithLifetimeCheck(
      sessionConnections_, [this](RtcPeerInterface::MediaTrackType type, const std::string& id) {
        AuthorizePeerStream(type, id);
      })));
  control->SignalForceDisconnect.connect(this, &RtcSessionProxy_Client::OnRtcForceDisconnect);
  control->SignalSessionPropertiesChanged.connect(
      this, &RtcSessionProxy_Client::OnSessionPropertiesChanged);
  control->SignalControlPeerAndEvent.connect(this, &RtcSessionProxy_Client::OnControlPeerAndEvent);

  // The signal reports only later changes, so the starting state is sent by hand. Fields not yet
  // known, such as the user, are simply left out.
  OnSessionPropertiesChanged(control.get());
}

// Reports the failed attempt to the server by tunnel name and answers through retry, which
// RetryFailedTunnel decides from the name and the number of tries so far.
void RtcSessionProxy_Client::OnTunnelFailure(PeerConnectionsServer* /*server*/,
                                             const PeerConnectionsServer::TunnelFailureInfo& info,
                                             bool& retry) {
  log_->Log(Logger::Error, "Tunnel failed to server for: {}", info.name);
  rtcproto::RtcProxyClientMesg message;
  message.mutable_tunnel_failed_to_connect()->set_tunnel_name(info.name);
  Send(message);
  // Answered at once: the tunnel itself waits before it connects again, so that this thread
  // keeps serving the other connections meanwhile.
  retry = RetryFailedTunnel(info.name, info.retries);
}

void RtcSessionProxy_Client::CreateCodecFactories(
    std::unique_ptr<zrtc::ZarnVideoEncoderFactory>& encoderFactory,
    std::unique_ptr<zrtc::ZarnVideoDecoderFactory>& decoderFactory) {
  // Video only flows towards the viewer, and AuthorizePeerStream admits no video track from it, so
  // a real encoder factory is paired with a null decoder factory.
  encoderFactory = std::make_unique<VideoEncoderFactory>(log_);
  decoderFactory = std::make_unique<NullVideoDecoderFactory>();
}

// Makes the desktop on the first request and returns the same one afterwards, so the options are
// worked out only once. If there is no session or the creation fails, null is returned and nothing
// is kept, so the next request tries again.
std::shared_ptr<RtcDesktopInterface> RtcSessionProxy_Client::GetDesktop() {
  if (desktop_) return desktop_;
  if (!session_) return nullptr;
  const auto& auth = session_->GetAuthInfo();
  // Authentication kind 2 turns off clipboard, input, resolution change, virtual displays, the
  // physical screen and checkQuit. Video stays on, and audio input follows the policy alone.
  const bool interactive = auth && auth->kind == 2;
  const bool rtcV2 = serverConfig_.use_rtc_v2();
  DesktopOptions options;
  options.clipboard = config_->GetRtcFeatureAllowClipboardSharing() && !interactive;
  options.video = true;
  options.input = !interactive;
  options.setDisplay = config_->GetRtcFeatureAllowResolutionChange() && !interactive;
  options.audioInput = config_->GetRtcAllowAudioInput();
  options.virtualDisplays = config_->GetRtcAllowVirtualDisplays() && !interactive;
  options.physicalScreen = !interactive;
  options.checkQuit = !interactive;
  // Either source is enough to set the flag: the server's message or the policy.
  options.launchFlag =
      serverConfig_.disable_background_login() || config_->GetRtcFeatureMacDisableBackgroundLogin();
  options.maxAudioChannels = MaxAudioChannels(rtcV2);
  options.sharedMemoryCapture = !rtcV2;

  if (parts_.makeDesktop) {
    // This object is passed as the launcher, so the desktop calls back into
    // LaunchDesktopProxyClientInUserSession and EndDesktopProxyLaunches. That is why the
    // destructor stops a desktop proxy server that others may still hold.
    desktop_ = parts_.makeDesktop(log_, options, config_, session_->GetControl(), this);
  } else {
    desktop_ = MakeDesktopProxy(log_, options, config_, session_->GetControl(), this,
                                parts_.findLaunchSession);
  }
  if (!desktop_) return nullptr;
  ApplyUsbRedirection();
  return desktop_;
}

std::shared_ptr<RtcDesktopInterface> RtcSessionProxy_Client::MakeDesktopProxy(
    const LogComponentPtr& log, const DesktopOptions& options,
    const std::shared_ptr<RemoteReadonlyConfig>& config, const std::shared_ptr<RtcControl>& control,
    IDesktopProxyLauncher* launcher, RtcDesktopProxy_Server::SessionFinder findLaunchSession) {
  // Control, launcher and session finder are set before Start, so that nothing Start sets off
  // finds them missing. Without a finder the server keeps its own.
  auto server =
      std::make_shared<RtcDesktopProxy_Server>(log, ThreadRunnerRtc::Current(), options, config);
  server->SetControl(control);
  server->SetLauncher(launcher);
  if (findLaunchSession) server->SetSessionFinder(std::move(findLaunchSession));
  server->Start();
  return server;
}

void RtcSessionProxy_Client::ApplyUsbRedirection() {
  // Reads session_ without a check, as GetDesktop has already made sure there is one. Redirection
  // needs the main switch and at least one device class: hid set to true with usb_redirect_enabled
  // false starts nothing.
  const connect::ConnectDeviceConfig_USBConfig config = UsbConfig();
  const auto& auth = session_->GetAuthInfo();
  const bool interactive = auth && auth->kind == 2;
  if (!interactive && config.usb_redirect_enabled() &&
      (config.hid() || config.gamepad() || config.fido())) {
    usbRedirServer_ = std::make_unique<RtcUsbRedirServer>(log_);
    usbRedirServer_->SetConfig(config);
    usbRedirServer_->SetControl(session_->GetControl());
    return;
  }
  log_->Log(Logger::Info, "Usb redirection is disabled");
}

void RtcSessionProxy_Client::AuthorizePeerStream(RtcPeerInterface::MediaTrackType type,
                                                 const std::string& trackId) {
  // All three conditions must hold: an audio track, the id "peeraudio", and a policy that allows
  // audio input. Anything else ends the whole session, not just the track, and the viewer is given
  // the reason.
  if (type == RtcPeerInterface::MediaTrackAudio && trackId == kPeerAudioTrack &&
      config_->GetRtcAllowAudioInput()) {
    return;
  }
  log_->Log(Logger::Error, "Peer tried to add unauthroized stream: type:{} id:{}",
            static_cast<int>(type), trackId);
  if (!session_) return;
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::UnauthroizedStreamAdded);
  error.set_text(kUnauthorizedStreamText);
  session_->GetControl()->ForceDisconnect(error, kUnauthorizedStreamText);
}

// The order matters: the control is told of the closing while it still has its stream, then loses
// the stream, and then its events stop going to the server. A forced disconnect followed by the
// close of the connection runs this twice for one session, so each step has to bear repetition.
void RtcSessionProxy_Client::DetachSessionControl() {
  if (!session_) return;
  const std::shared_ptr<RtcControl>& control = session_->GetControl();
  control->OnSessionClosing();
  control->SetControlStream(nullptr);
  control->SignalControlPeerAndEvent.disconnect_all();
}

void RtcSessionProxy_Client::OnRtcForceDisconnect(RtcControl* control,
                                                  const rtcproto::ErrorMesg& error) {
  log_->Log(Logger::Info, "Rtc session force disconnect: {} {}", static_cast<int>(error.code()),
            error.text());
  rtcproto::ControlPeer message;
  *message.mutable_error() = error;
  // Has to come before DetachSessionControl, which takes away the stream this message is sent on.
  control->SendPeerMessage(message, true);
  DetachSessionControl();
  // The connection is closed only after kForcedCloseDelay, which gives the error message time to
  // reach the viewer. Session and peer are checked when the task runs, since they may be gone by
  // then.
  delayed_.RunAsync(
      [this] {
        if (session_ && sessionPeer_)
          sessionPeer_->Close(connect::PeerConnectionCloseMesg::MainDataChannelClosed);
      },
      kForcedCloseDelay);
}

// Passes the reason to the server, then detaches the session's control. It does not end the proxy:
// that is left to OnActiveConnectionsChanged once no connection remains.
void RtcSessionProxy_Client::OnPeerConnectionClosing(RtcPeerInterface::CloseReason reason) {
  log_->Log(Logger::Info, "Peer connection is closing: {}", static_cast<int>(reason));
  if (!pipe_) return;
  rtcproto::RtcProxyClientMesg message;
  message.mutable_peer_connection_closing()->set_close_reason(static_cast<uint32_t>(reason));
  Send(message);
  DetachSessionControl();
}

void RtcSessionProxy_Client::OnSessionPropertiesChanged(RtcControl* control) {
  log_->Log(Logger::Debug, "Session properties updated");
  // The control may have no session to give, so the current session_ stands in; with neither there
  // is nothing to report.
  RtcSession* session = control ? control->GetSession() : nullptr;
  if (!session) session = session_.get();
  if (!session) return;
  rtcproto::RtcProxyClientMesg message;
  auto* changed = message.mutable_session_changed();
  // Each message carries the full known state and not just the difference. A field that is absent
  // means the value is not known yet: authentication may be there without a user, and a capture
  // session id without either.
  if (const auto& auth = session->GetAuthInfo()) {
    if (auth->user) changed->set_user_sid(auth->user->GetSidString());
    changed->set_auth_type(auth->kind);
  }
  if (session->captureSessionId) changed->set_session_id(*session->captureSessionId);
  Send(message);
}

void RtcSessionProxy_Client::OnControlPeerAndEvent(RtcControl* /*control*/,
                                                   const rtcproto::ControlPeerAndEvent& event) {
  const auto& stages = event.processed_by();
  // An event marked "rss" has already been through the service, so sending it back would make it
  // go round in a loop. A list of "x" goes out as "x", "rsc", while one that contains "rss" stops
  // here.
  if (std::find(stages.begin(), stages.end(), kServiceStage) != stages.end()) return;
  rtcproto::RtcProxyClientMesg message;
  rtcproto::ControlPeerAndEvent* copy = message.mutable_control_peer_and_event()->mutable_event();
  *copy = event;
  copy->add_processed_by(kProxyStage);
  Send(message);
}

bool RtcSessionProxy_Client::LaunchDesktopProxyClientInUserSession(
    const LaunchParameters& parameters) {
  // A result of true means the request was handed to Send, not that a process has started. With a
  // user, the request names that user; without one it passes only if any console session is
  // allowed, and otherwise it is refused and nothing is sent.
  log_->Log(Logger::Debug, "Got desktop proxy launch request");
  rtcproto::RtcProxyClientMesg message;
  auto* launch = message.mutable_launch_desktop_proxy();
  if (!parameters.user.user.empty()) {
    launch->set_user_sid(parameters.user.user);
  } else if (!parameters.anyConsoleSession) {
    log_->Log(Logger::Error,
              "No user context provided and connection is not allowed access to the console "
              "session - rejecting request to launch proxy");
    return false;
  }
  // The remaining parameters are copied unchanged; the process is started at the other end of the
  // pipe, so everything it needs has to be in this message.
  for (const std::string& argument : parameters.arguments) launch->add_arguments(argument);
  launch->set_integrity_level(static_cast<uint32_t>(parameters.integrityLevel));
  launch->set_ui_access(parameters.uiAccess);
  launch->set_disable_background_login(parameters.relayedFlag);
  launch->set_allow_console_session(parameters.anyConsoleSession);
  Send(message);
  return true;
}

// Follows up on earlier launch requests: the endpoint says which launches are meant, and the
// process id says which process did connect.
void RtcSessionProxy_Client::EndDesktopProxyLaunches(const std::string& endpoint,
                                                     uint32_t connectedProcessId) {
  rtcproto::RtcProxyClientMesg message;
  auto* end = message.mutable_end_desktop_proxy_launches();
  end->set_endpoint(endpoint);
  end->set_connected_process_id(connectedProcessId);
  Send(message);
}

}  // namespace zarn
