/*
 * Runs the service's end of one viewer connection whose peer connection lives in a child process.
 * Start listens on a local pipe, launches the child and accepts that process alone; the child then
 * gets its configuration, followed by the viewer messages that queued up meanwhile. Afterwards the
 * pipe carries signalling and control events both ways, while logon checks and the decision to
 * launch a desktop proxy stay here. Control events pass through control_, the hub the chosen
 * authenticators are attached to, and a successful logon sets the state that later launch requests
 * are checked against. A failed launch, a connect timeout and a lost pipe all end in
 * ReportClosing, which tells the server once.
 */
#include "zarn/protocol/rtc/proxy/RtcSessionProxy_Server.h"

#include <utility>

#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/Uuid.h"
#include "zarn/ipc/RemoteConfig.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/RtcProxyChannel.h"
#include "zarn/protocol/rtc/proxy/RtcSessionsServer.h"

namespace zarn {
namespace {

// Start passes this as the child's first argument, with the pipe's endpoint name as the second.
constexpr char kRtcProxyOption[] = "--rtcproxy";
// The one first argument a child's launch request may carry; OnClientLaunchDesktopProxyMesg
// refuses others.
constexpr char kDesktopProxyOption[] = "--desktopproxy";

}  // namespace

// Wires the hub and picks the logon types, but launches nothing: that waits for Start. Handlers
// sit in two sets, connections_ for the hub, the server and the listener, and pipeConnections_ for
// the child's pipe, so that losing the child drops the pipe's handlers without touching the rest.
RtcSessionProxy_Server::RtcSessionProxy_Server(const LogComponentPtr& log, std::string peerId,
                                               std::string connectionId, bool interactiveOnly,
                                               RtcSessionsServer* server, bool rtcV2)
    : log_(log->CreateChild("rtc_proxy_server")),
      localServer_(server->MakeLocalServer(log_->CreateChild("localserver", {{"owner", "rtc"}}))),
      connectionId_(std::move(connectionId)),
      peerId_(std::move(peerId)),
      server_(server),
      localAuth_(log_, server->Limiter(), connectionId_, server->Reporter()),
      interactiveAuth_(log_, connectionId_, server->Reporter()),
      anonymousAuth_(log_, connectionId_, server->Reporter()),
      rtcV2_(rtcV2),
      control_(std::make_shared<RtcControl>(log_, std::string(kHubRss))),
      connections_(server->Runner(), "rtcps"),
      pipeConnections_(server->Runner(), "rtcps.pipe") {
  // A provisional entry with just the id and the time. SetConnectionInfo or the child's report of
  // an incoming peer connection later replaces it whole.
  info_.connectionId = connectionId_;
  info_.time = TimeVal::Now();
  log_->AddFields({{"id", connectionId_}});
  control_->SetRunner(server->Runner());

  using SC = SignalConnections;
  connections_.Add(control_->OnControlPeerAndEvent.connect(SC::SameThreadWithLifetimeCheck(
      connections_,
      [this](const rtcproto::ControlPeerAndEvent& event) { SendHubControlPeerAndEvent(event); })));
  connections_.Add(control_->OnAuthSucceeded.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const RtcControl::AuthInfo& info) { OnAuthSucceeded(info); })));
  connections_.Add(
      interactiveAuth_.InteractiveAuthRequested.connect(SC::SameThreadWithLifetimeCheck(
          connections_, [this] { server_->InteractiveAuthNeeded(connectionId_, peerId_); })));
  // The handler reads info_ when the event comes, not when it is connected, so the server gets the
  // details as last updated.
  connections_.Add(control_->OnRestorePhysicalDisplayConfig.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::ControlEvent_RestorePhysicalDisplayConfig& event) {
        server_->RestorePhysicalDisplayConfigRequested(info_, event);
      })));
  // Debounced because several connections may change in quick succession. Dropping the calls in
  // between loses nothing, since SendActiveConnectionInfos reads the complete list when it runs.
  connections_.Add(
      server_->ActiveConnectionsChanged.connect(SC::AsyncDebouncedLifetimeCheckFromLastcall(
          connections_, [this] { SendActiveConnectionInfos(); },
          TimeVal::FromMilliseconds(kActiveConnectionsDebounceMs))));

  // The types must be chosen first: AttachAuthenticators walks authTypes_ and would attach nothing
  // to an empty list.
  SelectAuthTypes(interactiveOnly);
  AttachAuthenticators();
}

// Handlers go first, because they capture this and must not run while the members are being taken
// apart. The authenticators are then detached from the hub before the pipe and the listener are
// dropped.
RtcSessionProxy_Server::~RtcSessionProxy_Server() {
  log_->Log(Logger::Info, "Tearing down");
  pipeConnections_.DisconnectAll(false);
  connections_.DisconnectAll(false);
  localAuth_.SetControl(nullptr);
  interactiveAuth_.SetControl(nullptr);
  anonymousAuth_.SetControl(nullptr);
  pipe_.reset();
  if (localServer_) localServer_->StopListening();
}

// ---- Authentication ----

void RtcSessionProxy_Server::SelectAuthTypes(bool interactiveOnly) {
  // The same list decides which authenticators are attached here and which types the child is told
  // to offer, so the two agree. With interactiveOnly it holds one entry; otherwise interactive and
  // local user are both present, with anonymous ahead of them when the policy allows it.
  authTypes_.clear();
  if (interactiveOnly) {
    authTypes_.push_back(kAuthInteractive);
    return;
  }
  if (IsAnonymousLoginAllowed()) authTypes_.push_back(kAuthAnonymous);
  authTypes_.push_back(kAuthInteractive);
  authTypes_.push_back(kAuthLocalUser);
}

// The answer is taken when SelectAuthTypes runs and kept in authTypes_, so a desktop session that
// starts later does not withdraw an anonymous logon already on offer.
bool RtcSessionProxy_Server::IsAnonymousLoginAllowed() {
  const int policy = server_->Config()->GetRtcAnonymousConnectionPolicy();
  switch (policy) {
    case 0:
      return false;
    case 1:
      return true;
    // Allows anonymous logons only on an idle machine: no desktop session running and no
    // connection other than this one.
    case 2: {
      size_t desktops = 0;
      // Without a launcher, or when counting fails, the number of sessions is unknown, and unknown
      // is treated as busy.
      IDesktopProxyLauncher* launcher = server_->Launcher();
      if (!launcher || !launcher->CountDesktopSessions(desktops)) {
        log_->Log(Logger::Error, "Could not get desktop sessions, denying anonymous logins");
        return false;
      }
      if (desktops > 0) {
        log_->Log(Logger::Info,
                  "Not offering anonymous logins because there are desktop sessions running: {}",
                  desktops);
        return false;
      }
      const auto active = server_->GetActiveConnectionInfos();
      // This connection may or may not be listed yet, so both an empty list and a list holding
      // just its own id count as idle. A single entry with another id, or two entries of which one
      // is ours, denies.
      if (active.empty() || (active.size() == 1 && active[0].connectionId == connectionId_)) {
        return true;
      }
      log_->Log(Logger::Info,
                "Not offering anonymous logins because there are active connections to this "
                "machine");
      return false;
    }
    default:
      // An unknown value must not open the host to anybody.
      log_->Log(Logger::Error,
                "Unknown RtcAnonymousConnectionPolicy: {} - not offering anonymous logins", policy);
      return false;
  }
}

// Sets up the local authenticator before the loop hands it the hub, so that the allowed lists are
// in place by the time a logon can reach it. An authenticator whose type is not in authTypes_ is
// given no hub here.
void RtcSessionProxy_Server::AttachAuthenticators() {
  ConnectConfig& config = *server_->Config();
  localAuth_.SetCheckAnySession(true);
  localAuth_.SetUseAllowedLists(config.GetRtcLocalAuthUseAllowedLists());
  localAuth_.SetAllowedGroups(config.GetRtcLocalAuthAllowedGroups());
  localAuth_.SetAllowedUsers(config.GetRtcLocalAuthAllowedUsers());
  for (uint32_t type : authTypes_) {
    switch (type) {
      case kAuthLocalUser:
        localAuth_.SetControl(control_);
        break;
      case kAuthInteractive:
        interactiveAuth_.SetControl(control_);
        break;
      case kAuthAnonymous:
        anonymousAuth_.SetControl(control_);
        break;
      default:
        log_->Log(Logger::Error, "Unknown auth type: {}", type);
        break;
    }
  }
}

// All three get the details, attached or not, so the caller need not know which types are on
// offer.
void RtcSessionProxy_Server::SetPeerDetails(const IncommingPeerConnectionInfo& details) {
  localAuth_.SetPeerDetails(details);
  interactiveAuth_.SetPeerDetails(details);
  anonymousAuth_.SetPeerDetails(details);
}

void RtcSessionProxy_Server::SetInteractiveAuthResult(int result, const LocalUser& user,
                                                      AccessMask rights) {
  interactiveAuth_.SetInteractiveAuthResult(result, user, rights);
}

// Runs when an authenticator on the hub accepts the viewer, and decides whether the connection
// limit still lets the viewer in.
void RtcSessionProxy_Server::OnAuthSucceeded(const RtcControl::AuthInfo& info) {
  const int limit = server_->Config()->GetMaxConcurrentConnections();
  // A limit of zero or less means no limit. The comparison is strict: with a limit of 3, a session
  // count of 3 passes and 4 is over.
  const bool exceeded = limit > 0 && server_->SessionCount() > static_cast<size_t>(limit);
  // Only an administrator is let in beyond the limit. A local logon's any-session flag says
  // that it is one; an anonymous logon sets the same flag for every viewer (it may watch any
  // console session), so it proves nothing there.
  const bool administrator = info.kind == RtcAuth::kLocal && info.canConnectToAnySession;
  if (!exceeded || administrator) {
    // From here on SendControlPeerAndEvent stops feeding relayed events to the hub, and desktop
    // proxy launches are accepted. Both fields are set together, because a launch takes its user
    // and flags from authInfo_.
    authenticatedWithinLimit_ = true;
    authInfo_ = info;
    // This hub checks the viewer's requests as they pass through the service; it takes the
    // rights from the result its own authenticator raised, before any such request comes.
    control_->GetAccessMask().Set(info.rights.Get(), false);
    server_->ActiveConnectionsChanged();
    return;
  }
  // This path leaves authenticatedWithinLimit_ and authInfo_ untouched, so a correct password
  // alone does not open the way to a desktop proxy launch.
  log_->Log(Logger::Info, "Maximum concurrent sessions reached - forcing disconnect");
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::TooManyConcurrentConnections);
  error.set_text("Too many concurrent connections");
  control_->ForceDisconnect(error, "Too many concurrent connections");
}

void RtcSessionProxy_Server::SetConnectionInfo(ActiveConnectionInfo info) {
  info_ = std::move(info);
  // Reads info_, not the parameter, which has been moved from by now.
  SetPeerDetails(PeerConnectionInfoOf(info_));
}

// ---- The child ----

void RtcSessionProxy_Server::Start() {
  // A fresh name for the pipe, handed to the child on its command line. The order below matters:
  // the handler is connected before listening starts, and listening starts before the launch, so
  // that a child that connects quickly finds the endpoint and is noticed.
  endpointName_ = CreateUuidString();
  localServer_->SetName(endpointName_);
  connections_.Add(
      localServer_->NewConnection.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_,
          [this](const std::shared_ptr<LocalPipe>& pipe) { OnLocalClientConnected(pipe); })));
  localServer_->StartListening(false);

  IDesktopProxyLauncher::LaunchParameters parameters;
  parameters.arguments = {kRtcProxyOption, endpointName_};
  parameters.integrityLevel = IDesktopProxyLauncher::kKeepTokenIntegrity;
  uint32_t processId = 0;
  IDesktopProxyLauncher* launcher = server_->Launcher();
  if (!launcher || !launcher->LaunchRtcSessionProxyClient(parameters, &processId)) {
    log_->Log(Logger::Error, "Could not launch rtc session proxy client");
    ReportClosing();
    return;
  }
  // OnLocalClientConnected compares the connecting process with this id; while it is unset, every
  // connection is refused.
  childProcessId_ = processId;
  log_->Log(Logger::Info, "Rtc session client launched");
  // The timer is not cancelled when the child connects; OnConnectTimeout checks for that itself.
  // The token ties it to connections_, so it does not run on a destroyed object.
  server_->Runner()->RunAsyncTracked([this] { OnConnectTimeout(); }, connections_.GetToken(),
                                     TimeVal::FromSeconds(kConnectTimeoutSeconds));
}

// An existing pipe means the child arrived in time. A child that came and left again has no pipe
// either, but its departure was already reported, and ReportClosing then does nothing.
void RtcSessionProxy_Server::OnConnectTimeout() {
  if (pipe_) return;
  log_->Log(Logger::Error, "Rtc session proxy client connect timeout");
  ReportClosing();
}

// Several paths can lead here for one connection, for example a lost pipe followed by the connect
// timer. The flag is set before the server is called, so a call that comes back in meanwhile
// returns at once. It also makes OnLocalClientConnected turn away a child that arrives too late.
void RtcSessionProxy_Server::ReportClosing() {
  if (closingReported_) return;
  closingReported_ = true;
  server_->OnProxyServerClosing(this);
}

void RtcSessionProxy_Server::OnLocalClientConnected(const std::shared_ptr<LocalPipe>& pipe) {
  if (!pipe) return;
  // The configuration holds the host's private key: only the child we started may read it.
  if (pipe_ || closingReported_) {
    log_->Log(Logger::Error, "Refusing another connection to the rtc session proxy pipe");
    pipe->Close();
    return;
  }
  const std::optional<ClientIdentity> peer = pipe->GetPeerIdentity();
  // A pipe whose peer cannot be identified is refused like one from the wrong process, and is
  // logged as process -1.
  if (!peer || !childProcessId_ || static_cast<uint32_t>(peer->pid) != *childProcessId_) {
    log_->Log(Logger::Error, "Refusing rtc session proxy pipe connection from process {}",
              peer ? static_cast<int64_t>(peer->pid) : -1);
    pipe->Close();
    return;
  }
  // Reached only once the right process is in. A refused connection returns earlier and leaves the
  // listener open, so a stranger connecting first does not shut the child out.
  localServer_->StopListening();

  // Stays set after the pipe is gone: ViewerCloseReason uses it to tell a child that died from one
  // that did not come up.
  childConnected_ = true;
  pipe_ = std::make_unique<LocalPipeWithBuffer>(pipe);
  using SC = SignalConnections;
  // Both handlers are asynchronous, so OnClientDisconnected does not destroy pipe_ from inside the
  // pipe's own signal.
  pipeConnections_.Add(pipe_->DataAvailable.connect(
      SC::AsyncWithLifetimeCheck(pipeConnections_, [this] { ReadClientMessages(); })));
  pipeConnections_.Add(pipe_->ConnectClosed(
      SC::AsyncWithLifetimeCheck(pipeConnections_, [this] { OnClientDisconnected(); })));

  log_->Log(Logger::Info, "Client connected. Sending config and delivering: {} messages",
            queue_.size());
  // The configuration has to be the first message, ahead of the queued ones, which follow in the
  // order they arrived.
  Write(BuildServerConfig());
  // A moved-from vector is valid but its content is unspecified, hence the clear that follows.
  // With pipe_ set, new peer messages are written directly and no longer queued.
  std::vector<rtcproto::RtcProxyServerMesg> queued = std::move(queue_);
  queue_.clear();
  for (const auto& message : queued) Write(message);
}

void RtcSessionProxy_Server::OnClientDisconnected() {
  if (!pipe_) return;
  log_->Log(Logger::Info, "Client disconnected");
  // Drops the pipe's handlers before the pipe itself. Those in connections_ stay, and their
  // senders check pipe_ before writing.
  pipeConnections_.DisconnectAll(false);
  pipe_.reset();
  ReportClosing();
}

// What to tell the viewer when this connection ends. Nothing if the child announced the closing
// itself, PeerWentDown if it had connected and then vanished, ServiceNotAvailable if it did not
// connect at all.
std::optional<connect::PeerConnectionCloseMesg::CloseReason>
RtcSessionProxy_Server::ViewerCloseReason() const {
  if (childReportedClosing_) return std::nullopt;
  return childConnected_ ? connect::PeerConnectionCloseMesg::PeerWentDown
                         : connect::PeerConnectionCloseMesg::ServiceNotAvailable;
}

// Without a pipe the message is dropped silently, so callers that must keep or report it check
// pipe_ first.
void RtcSessionProxy_Server::Write(const rtcproto::RtcProxyServerMesg& message) {
  if (pipe_) pipe_->WriteMessage(message);
}

// Starts from the settings the server shares between sessions and fills in what belongs to this
// connection. If the remote configuration cannot be serialized, that is logged and the message is
// still built.
rtcproto::RtcProxyServerMesg RtcSessionProxy_Server::BuildServerConfig() {
  SetConfigInputs inputs = server_->SessionSettings();
  inputs.connectionId = connectionId_;
  inputs.authTypes = authTypes_;
  inputs.remoteConfig = SerializeConfigForProxy(*server_->Config());
  if (!inputs.remoteConfig) log_->Log(Logger::Error, "Could not get string remote config");
  inputs.forceHostOnly = localNetwork_;
  inputs.maxEncoderThreads = maxEncoderThreads_;
  inputs.useRtcV2 = rtcV2_;
  SetConfig config = MakeSetConfig(inputs);
  if (config.forcedRtcTunnel) log_->Log(Logger::Info, "Force enabling RTC for interactive auth");
  // The explicit move is needed: a member of a local object is not moved implicitly on return and
  // would be copied.
  return std::move(config.message);
}

// Messages for another connection id are ignored. Those that come before the child has connected,
// such as the viewer's first offer, wait in queue_ for OnLocalClientConnected.
void RtcSessionProxy_Server::QueueOrSendPeerMessage(const ConnectInterface::PeerMesg& message) {
  if (message.connectionId != connectionId_) return;
  rtcproto::RtcProxyServerMesg out;
  auto* connect = out.mutable_incomming_connect();
  connect->set_peer_id(message.peerId);
  connect->set_connection_id(message.connectionId);
  connect->set_data(message.data);
  if (pipe_) {
    Write(out);
  } else {
    queue_.push_back(std::move(out));
  }
}

// Unlike peer messages, a close request is not queued: without a pipe it is logged and dropped.
void RtcSessionProxy_Server::CloseConnection(uint32_t reason) {
  log_->Log(Logger::Debug, "Force closing client connection");
  if (!pipe_) {
    log_->Log(Logger::Error, "Can not send close connection because client hasn't connected");
    return;
  }
  rtcproto::RtcProxyServerMesg out;
  out.mutable_close_connection()->set_close_reason(reason);
  Write(out);
}

// Before the logon, an event without the hub's hop goes to the hub, whose copy reaches the child
// through SendHubControlPeerAndEvent, unmarked. After the logon, or when the event already names
// the hub's stage, it is written directly and marked as coming from the local client.
void RtcSessionProxy_Server::SendControlPeerAndEvent(const rtcproto::ControlPeerAndEvent& event) {
  if (!pipe_) {
    log_->Log(Logger::Error, "Can not send control message because client hasn't connected");
    return;
  }
  // Until the viewer is in, the authenticators (which live here) must see what the connect
  // server relays. The hub passes its copy on, which comes back here and goes to the child; a
  // second, direct copy would reach the child twice.
  if (!authenticatedWithinLimit_ && !ControlPeerAndEventHasHop(event, kHubRss)) {
    control_->ProcessControlPeerAndEvent(event, RelaySource::LocalClient);
    return;
  }
  WriteControlPeerAndEvent(event, true);
}

void RtcSessionProxy_Server::SendHubControlPeerAndEvent(
    const rtcproto::ControlPeerAndEvent& event) {
  if (!pipe_) {
    log_->Log(Logger::Error, "Can not send control message because client hasn't connected");
    return;
  }
  WriteControlPeerAndEvent(event, false);
}

void RtcSessionProxy_Server::WriteControlPeerAndEvent(const rtcproto::ControlPeerAndEvent& event,
                                                      bool fromLocalClient) {
  // An empty result means the event is not to go further, and nothing is written.
  if (auto forward = PipeStageForward(event, kPipeRsc, kPipeRsc)) {
    rtcproto::RtcProxyServerMesg out;
    *out.mutable_control_peer_and_event()->mutable_event() = std::move(*forward);
    // The local client can name any stage, "rss" included: the child must not take its record
    // for one of this hub's.
    if (fromLocalClient) out.mutable_control_peer_and_event()->set_from_local_client(true);
    Write(out);
  }
}

// Skipping the send while there is no child is harmless to later ones, as each carries the full
// list and not a difference.
void RtcSessionProxy_Server::SendActiveConnectionInfos() {
  if (!pipe_) return;
  rtcproto::ControlEvent event;
  *event.mutable_active_connection_infos() =
      MakeActiveConnectionInfosMesg(server_->GetActiveConnectionInfos());
  control_->DispatchEvent(event, true);
}

// ---- The child's messages ----

void RtcSessionProxy_Server::ReadClientMessages() {
  // The read is posted, so the pipe may have been dropped between the signal and this call.
  if (!pipe_) return;
  pipe_->ReadMessages<rtcproto::RtcProxyClientMesg>(
      *log_, [this](const rtcproto::RtcProxyClientMesg& message) { HandleClientMessage(message); });
}

// One message can carry several fields, and all that are present are handled, in the order of the
// table and not that of the wire. A new field therefore needs both a case here and an entry in
// kRtcProxyClientMesgHandlingOrder; without the entry it is ignored.
void RtcSessionProxy_Server::HandleClientMessage(const rtcproto::RtcProxyClientMesg& message) {
  for (int field : kRtcProxyClientMesgHandlingOrder) {
    switch (field) {
      case rtcproto::RtcProxyClientMesg::kIncommingPeerConnectionFieldNumber:
        if (message.has_incomming_peer_connection()) {
          OnClientIncommingPeerConnectionMesg(message.incomming_peer_connection());
        }
        break;
      case rtcproto::RtcProxyClientMesg::kLaunchDesktopProxyFieldNumber:
        if (message.has_launch_desktop_proxy()) {
          OnClientLaunchDesktopProxyMesg(message.launch_desktop_proxy());
        }
        break;
      case rtcproto::RtcProxyClientMesg::kEndDesktopProxyLaunchesFieldNumber:
        if (message.has_end_desktop_proxy_launches()) {
          OnClientEndDesktopProxyLaunchesMesg(message.end_desktop_proxy_launches());
        }
        break;
      case rtcproto::RtcProxyClientMesg::kOutgoingFieldNumber:
        if (message.has_outgoing()) OnClientOutgoingMesg(message.outgoing());
        break;
      case rtcproto::RtcProxyClientMesg::kSessionChangedFieldNumber:
        if (message.has_session_changed()) OnClientSessionChangedMesg(message.session_changed());
        break;
      case rtcproto::RtcProxyClientMesg::kTunnelFailedToConnectFieldNumber:
        if (message.has_tunnel_failed_to_connect()) {
          OnClientTunnelFailedToConnectMesg(message.tunnel_failed_to_connect());
        }
        break;
      case rtcproto::RtcProxyClientMesg::kPeerConnectionClosingFieldNumber:
        if (message.has_peer_connection_closing()) {
          log_->Log(Logger::Debug, "Got client close message");
          // Just recorded. The server hears of the end when the pipe closes; the flag makes
          // ViewerCloseReason return nothing, so the viewer is not given a second reason.
          childReportedClosing_ = true;
        }
        break;
      case rtcproto::RtcProxyClientMesg::kControlPeerAndEventFieldNumber:
        if (message.has_control_peer_and_event()) {
          OnClientControlPeerAndEventMesg(message.control_peer_and_event().event());
        }
        break;
      default:
        break;
    }
  }
}

void RtcSessionProxy_Server::OnClientIncommingPeerConnectionMesg(
    const rtcproto::RtcProxyClientIncommingPeerConnectionMesg& message) {
  log_->Log(Logger::Debug, "Got client incomming peer connection");
  auto info = server_->BuildActiveConnectionInfo(*this, message.label());
  if (!info) return;
  // Derived before info_ takes over the contents of *info, which must not be read after the move.
  const IncommingPeerConnectionInfo peer = PeerConnectionInfoOf(*info);
  server_->IncommingPeerConnection(peer);
  info_ = std::move(*info);
  SetPeerDetails(peer);
}

void RtcSessionProxy_Server::OnClientLaunchDesktopProxyMesg(
    const rtcproto::RtcProxyClientLaunchDesktopProxyMesg& message) {
  log_->Log(Logger::Debug, "Got client launch desktop proxy message");
  // The child asks; what runs, for whom and how is decided here from this connection's own
  // authentication.
  if (!authenticatedWithinLimit_ || !authInfo_) {
    log_->Log(Logger::Error, "Refusing desktop proxy launch before the viewer authenticated");
    return;
  }
  const auto& arguments = message.arguments();
  // The size test comes first and guards the two index accesses. The option followed by a UUID
  // passes; a third argument, another option or an endpoint that is no UUID is refused.
  if (arguments.size() != 2 || arguments[0] != kDesktopProxyOption || !IsUuidString(arguments[1])) {
    log_->Log(Logger::Error, "Refusing desktop proxy launch with unexpected arguments");
    return;
  }
  IDesktopProxyLauncher* launcher = server_->Launcher();
  if (!launcher) {
    log_->Log(Logger::Error, "Refusing desktop proxy launch without a launcher");
    return;
  }
  IDesktopProxyLauncher::LaunchParameters parameters;
  // A logon without a user leaves the field at its default.
  if (authInfo_->user) parameters.user.user = authInfo_->user->GetSidString();
  parameters.arguments = {arguments[0], arguments[1]};
  parameters.anyConsoleSession = authInfo_->canConnectToAnySession;
  // The child can turn this flag on but not off: a console-only logon sets it whatever the message
  // says.
  parameters.relayedFlag = authInfo_->consoleOnly || message.disable_background_login();
  parameters.integrityLevel = kIntegritySystem;
  parameters.uiAccess = true;
  // The endpoint is remembered only after a successful launch, and that record is what later
  // entitles the child to end it.
  if (launcher->LaunchDesktopProxyClientInUserSession(parameters))
    desktopProxyEndpoints_.insert(arguments[1]);
}

void RtcSessionProxy_Server::OnClientEndDesktopProxyLaunchesMesg(
    const rtcproto::RtcProxyClientEndDesktopProxyLaunchesMesg& message) {
  // Only this connection's own launches: an endpoint it never had launched names another
  // connection's desktop proxies.
  if (!desktopProxyEndpoints_.erase(message.endpoint())) {
    log_->Log(Logger::Error, "Refusing to end desktop proxies this connection did not launch");
    return;
  }
  log_->Log(Logger::Debug, "Ending the desktop proxy launches of a stopped server");
  if (IDesktopProxyLauncher* launcher = server_->Launcher())
    launcher->EndDesktopProxyLaunches(message.endpoint(), message.connected_process_id());
}

void RtcSessionProxy_Server::OnClientOutgoingMesg(
    const rtcproto::RtcProxyClientOutgoingMesg& message) {
  log_->Log(Logger::Debug, "Got client outgoing message");
  // The bridge is looked up by the ids in the child's message; if none matches, the message is
  // logged and dropped.
  ConnectPeerBridge* bridge = server_->FindBridge(message.peer_id(), message.connection_id());
  if (!bridge) {
    log_->Log(Logger::Error, "Could not get peer connection bridge for: {}-{}", message.peer_id(),
              message.connection_id());
    return;
  }
  bridge->SendMessageToPeer(message.peer_id(), message.connection_id(), message.data(), "", false);
}

void RtcSessionProxy_Server::OnClientSessionChangedMesg(
    const rtcproto::RtcProxyClientSessionChangedMesg& message) {
  log_->Log(Logger::Debug, "Got client session changed message");
  ProxySessionProperties properties;
  // Filled with the present values first, so that whatever ApplySessionChanged leaves alone
  // survives being copied back. The logon type is taken from the message unconditionally.
  properties.userSid = info_.userSid;
  properties.sessionId = info_.captureSessionId;
  ApplySessionChanged(properties, message);
  info_.userSid = properties.userSid;
  info_.captureSessionId = properties.sessionId;
  info_.authType = message.auth_type();
  log_->Log(Logger::Trace,
            "OnClientSessionChangedMesg conn={} rawSessionId={} storedCapturerSessionId={} "
            "authType={}",
            connectionId_, message.session_id(),
            info_.captureSessionId ? std::to_string(*info_.captureSessionId) : "(unset)",
            message.auth_type());
  server_->ActiveConnectionsChanged();
}

void RtcSessionProxy_Server::OnClientTunnelFailedToConnectMesg(
    const rtcproto::RtcProxyClientTunnelFailedToConnectMesg& message) {
  log_->Log(Logger::Debug, "Got client tunnel failed to connect");
  SessionsServer::TunnelFailureInfo failure;
  failure.serverName = message.tunnel_name();
  failure.code = 0;
  bool retry = false;
  server_->TunnelFailed(failure, retry);
}

void RtcSessionProxy_Server::OnClientControlPeerAndEventMesg(
    const rtcproto::ControlPeerAndEvent& event) {
  // An event that already carries the hub's hop has been through it and is not processed again,
  // but it still goes on to the server below.
  if (!ControlPeerAndEventHasHop(event, kHubRss)) {
    control_->ProcessControlPeerAndEvent(event, RelaySource::RtcProxy);
  }
  // The hub's authenticators need the viewer's password; the agents and tools do not.
  rtcproto::ControlPeerAndEvent outward(event);
  // Strips a copy, after the hub has seen the original, because the local authenticator could not
  // check a logon whose password was already removed.
  StripViewerPassword(&outward);
  server_->ControlPeerAndEvent(info_, outward);
}

}  // namespace zarn
