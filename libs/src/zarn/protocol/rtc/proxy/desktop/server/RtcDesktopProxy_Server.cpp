/*
 * Launches a separate desktop proxy process, accepts its connection on a local endpoint and links
 * it to the session's control. A poller repeats the launch until a client connects. From then on
 * messages read from the pipe are dispatched by kind to the audio track, encoder factory, bitmap
 * client or control, while settings, capture states and control records go out through Send. The
 * wanted capture states outlive a client and are sent again to the next one; the pipe, its slots
 * and the bitmap client are made anew. A launch needs a control with an authenticated session, so
 * SetControl has to come before the launches can work, and Stop is final.
 */
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"

#include <unistd.h>

#include <vector>

#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/Processes.h"
#include "win32/Registry.h"
#include "zarn/audio/AudioRingBufferPublisher.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/Uuid.h"
#include "zarn/display/tools/VirtualDisplayManagerWin.h"
#include "zarn/graphics/remote/RemoteBitmapClient.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/RemoteConfig.h"
#include "zarn/protocol/messages/ContainerVisitor.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcAudioTrack.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcNullInputInjector.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcThreadPoller.h"
#include "zarn/protocol/rtc/proxy/desktop/server/VideoCaptureProxy.h"
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"

namespace zarn {

namespace {

using SC = SignalConnections;

// Time between launch attempts while no client is connected. The relaunch limits below count these
// ticks, so changing the period also changes how long a lost desktop proxy is waited for: 41
// relaunches take about 41 seconds.
constexpr int kLaunchPeriodMs = 1000;
// After a desktop proxy reported a successful launch, this many further launches are tried.
constexpr int32_t kMaxRelaunches = 41;
// With the user's session gone, the launch on this tick ends the connection instead.
constexpr int32_t kNoSessionRelaunches = 2;
// Used both for the launch arguments and for the command line CheckPeer expects. The two must stay
// the same, or the server refuses the process it started itself.
constexpr char kDesktopProxyOption[] = "--desktopproxy";

const char* YesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

// Opens the endpoint at once but launches nothing: the poller is only created here and runs from
// Start(). Slots that belong to one client go into pipeConnections_, which is emptied on
// disconnect, and those that last as long as this object go into connections_.
RtcDesktopProxy_Server::RtcDesktopProxy_Server(std::shared_ptr<Logger::LogComponent> logger,
                                               ThreadRunner* runner,
                                               DesktopProxyClientOptions options,
                                               std::shared_ptr<ConnectConfig> config,
                                               LocalServerFactory makeLocalServer)
    : runner_(runner),
      logger_(logger->CreateChild("rtc.dp_serv")),
      hostProgram_(GetModuleFilePath()),
      options_(options),
      config_(std::move(config)),
      connections_(runner, "dps"),
      pipeConnections_(runner, "dps.pipe") {
  // Only this account's processes can reach the endpoint; of those only the desktop proxy
  // this server started is served (CheckPeer).
  endpointName_ = CreateUuidString();
  auto endpointLog = logger->CreateChild("", {{"owner", "dp"}});
  LocalEndpointQt endpoint(endpointName_, false);
  // A factory passed in replaces the endpoint's own server; the name and the slot below are set in
  // the same way for both.
  listener_ = makeLocalServer ? makeLocalServer(endpointLog, runner_)
                              : endpoint.CreateServer(endpointLog, runner_);
  // Connected before StartListening, so that a client arriving at once is not missed.
  connections_.Add(listener_->NewConnection.connect(SC::AsyncWithLifetimeCheck(
      connections_,
      [this](std::shared_ptr<LocalPipe> pipe) { OnLocalClientConnected(std::move(pipe)); })));
  listener_->SetName(endpointName_);
  listener_->StartListening(false);

  launchPoller_ =
      std::make_unique<RtcThreadPoller>(runner_, kLaunchPeriodMs, [this] { LaunchDesktopProxy(); });

  SetupAudioInputPuller();

  remoteEncoderFactory_ = std::make_shared<RemoteEncoderFactory_Client>(logger_, runner_);
  // Encoder messages raised while no client is connected are dropped in Send, which is why
  // OnLocalClientConnected calls ReplayEncoders.
  connections_.Add(remoteEncoderFactory_->SendClientMesg.connect(
      SC::SyncWithLifetimeCheck(connections_, [this](const rtcproto::RemoteEncoderClientMesg& m) {
        rtcproto::DesktopProxyServerMesg message;
        *message.mutable_remote_encoder_client() = m;
        Send(message);
      })));
}

// Slots are disconnected before the objects they use are destroyed, so that no callback meets a
// half-destroyed server.
RtcDesktopProxy_Server::~RtcDesktopProxy_Server() {
  // Makes Send return early, so nothing that the teardown sets off is still written to the pipe.
  shuttingDown_ = true;
  // Dropped without telling the peer, unlike in WithdrawPublishedResources.
  publishedResources_.clear();
  connections_.DisconnectAll(true);
  pipeConnections_.DisconnectAll(true);
  launchPoller_.reset();
  listener_.reset();
  // The control is shared and may outlive this object; left connected, its signal would call into
  // freed memory.
  if (control_) control_->SignalControlPeerAndEvent.disconnect(this);
  control_.reset();
  pipe_.reset();
}

// Prepares the audio input direction before any client exists. The publisher gets its puller here,
// but its ring buffer and format come later, from the client's message in OnClientAudioInput.
void RtcDesktopProxy_Server::SetupAudioInputPuller() {
  audioInputPuller_ = std::make_shared<RDClientAudioStreamPuller>();
  audioRingPublisher_ = std::make_unique<AudioRingBufferPublisher>(logger_);
  audioRingPublisher_->SetPuller(audioInputPuller_);
  audioRingPublisher_->Start();
  // Sends the state at delivery time, so that a burst of changes ends in the last one.
  connections_.Add(audioInputPuller_->active.Changed.connect(SC::AsyncWithLifetimeCheck(
      connections_, [this](const bool&) { SendAudioInputState(audioInputPuller_->active.Get()); },
      TimeVal::FromMilliseconds(5))));
  // The dump of the ring is tied to trace logging when this runs; raising the log level later does
  // not start one. If no temporary file can be made, the audio works on without a dump.
  if (logger_->IsEnabled(Logger::Trace)) {
    std::string path;
    if (CreateTempFile(path)) {
      audioRingPublisher_->SetDumpPath(path);
      logger_->Log(Logger::Trace, "Ring buffer output: {}", path);
    }
  }
}

// The listener has been up since construction, so a process launched from here on finds its
// endpoint. A missing session or user affects only the name in the log line; the poller starts all
// the same.
void RtcDesktopProxy_Server::Start() {
  const auto info = SessionAuthInfo();
  std::string who = "Anonymous user";
  if (info && info->user) who = info->user->GetSidString();
  logger_->Log(Logger::Debug, "Starting desktop proxy server for: {}", who);
  launchPoller_->Start();
}

// Can be called twice, the second call doing nothing. Nothing here clears shuttingDown_ again, so
// a client that connects later is closed on arrival and Send stays silent.
void RtcDesktopProxy_Server::Stop() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  launchPoller_->Stop();
  // Comes before Close, so that closing our own pipe is not taken for a lost client, which would
  // start the launch poller again.
  pipeConnections_.DisconnectAll(false);
  if (pipe_ && pipe_->pipe) pipe_->pipe->Close();
  pipe_.reset();
  remoteBitmapClient_.reset();
  // Those still starting would only find the endpoint gone, after a start that costs a loaded
  // machine many seconds each.
  if (launcher_ && launchRequested_)
    launcher_->EndDesktopProxyLaunches(endpointName_, clientProcessId_);
  launcher_ = nullptr;
}

// Empty both without a control and without a session. A value therefore also tells the caller that
// control_ is set, which LaunchDesktopProxy relies on when it calls ForceDisconnect.
std::optional<RtcControl::AuthInfo> RtcDesktopProxy_Server::SessionAuthInfo() const {
  if (!control_ || !control_->GetSession()) return std::nullopt;
  return control_->GetSession()->GetAuthInfo();
}

// Says false only when a finder was asked and found nothing. Without a user or a finder the answer
// is true, because a false one can end the connection in LaunchDesktopProxy.
bool RtcDesktopProxy_Server::SessionFound(
    const RtcControl::AuthInfo& info, const IDesktopProxyLauncher::LaunchParameters& parameters) {
  if (!info.user) return true;
  if (!sessionFinder_) return true;
  return sessionFinder_(logger_, parameters, info.canConnectToAnySession);
}

// Builds the parameters shared by the session lookup, the init message and the launch. The
// integrity level and uiAccess set here serve the lookups; LaunchDesktopProxy replaces both just
// before launching.
IDesktopProxyLauncher::LaunchParameters RtcDesktopProxy_Server::MakeLaunchParameters(
    const RtcControl::AuthInfo& info) const {
  IDesktopProxyLauncher::LaunchParameters parameters;
  if (info.user) parameters.user.user = info.user->GetSidString();
  parameters.arguments = {kDesktopProxyOption, endpointName_};
  parameters.anyConsoleSession = info.canConnectToAnySession;
  parameters.relayedFlag = options_.launchFlag || info.consoleOnly;
  parameters.integrityLevel = IDesktopProxyLauncher::kKeepTokenIntegrity;
  parameters.uiAccess = false;
  return parameters;
}

// Runs on the poller's ticks. Without an authenticated session it returns before counting, so
// waiting for one uses up no relaunches. Both limits hold only once a desktop proxy has reported
// success (launchSeen_); until then launches go on without end.
void RtcDesktopProxy_Server::LaunchDesktopProxy() {
  const auto info = SessionAuthInfo();
  if (!info) {
    logger_->Log(Logger::Error, "No authenticated session to launch the desktop proxy for");
    return;
  }
  auto parameters = MakeLaunchParameters(*info);
  const bool sessionFound = SessionFound(*info, parameters);

  // The count is read before this tick raises it. After a reported success it is 0, so the ticks
  // that see 0 and 1 still launch, and the third, seeing 2, ends the connection if the session is
  // still not found.
  if (launchSeen_ && !sessionFound && relaunchCount_ >= kNoSessionRelaunches) {
    rtcproto::ErrorMesg error;
    error.set_code(rtcproto::ErrorMesg::AnotherUserConnected);
    error.set_text("");
    control_->ForceDisconnect(error, "Could not find dp sessions");
    return;
  }

  // Changed only after SessionFound, which has to see the same parameters as the lookup in
  // SendInitMesg.
  parameters.integrityLevel = 0;
  parameters.uiAccess = true;
  logger_->Log(Logger::Info, "Starting new client");
  // Counted before the launch, so failed attempts and those without a launcher count too. From 0,
  // the ticks seeing 0 to 40 launch, which makes 41; the next one sees 41 and ends the connection
  // with an error.
  const int32_t previous = relaunchCount_++;
  if (previous < kMaxRelaunches || !launchSeen_) {
    // Once true it stays true. Stop uses it to end pending launches only if a launcher was ever
    // asked for one.
    launchRequested_ = launchRequested_ || launcher_ != nullptr;
    if (!launcher_ || !launcher_->LaunchDesktopProxyClientInUserSession(parameters))
      logger_->Log(Logger::Error, "Process launcher could not start process as user");
    return;
  }
  logger_->Log(Logger::Error, "Can not relaunch desktop proxy for some reason too many retries");
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::InternalServerError);
  error.set_text("Too many desktop proxy relaunch attempts");
  control_->ForceDisconnect(error, "Too many desktop proxy relaunch attempts");
}

// Decides whether a connecting process is served, from its identity, its account and its command
// line. A peerCheck_ that is set replaces the whole test, not just a part of it.
bool RtcDesktopProxy_Server::CheckPeer(LocalPipe& pipe) {
  if (peerCheck_) return peerCheck_(pipe, endpointName_);
  const auto peer = pipe.GetPeerIdentity();
  if (!peer) {
    logger_->Log(Logger::Error, "Refusing desktop proxy connection: peer unknown");
    return false;
  }
  if (peer->uid != ::geteuid()) {
    logger_->Log(Logger::Error, "Refusing desktop proxy connection from process {}: other account",
                 static_cast<int64_t>(peer->pid));
    return false;
  }
  // Built from the same program, option and endpoint name as the launch. The name is a fresh UUID
  // for each server object, so a desktop proxy started for another server does not match.
  const auto expected =
      BuildCommandLine(hostProgram_, {kDesktopProxyOption, endpointName_}).commandLine;
  const auto actual = ProcessCommandLine(static_cast<uint32_t>(peer->pid));
  // A command line that cannot be read counts as a mismatch, for example when the process has
  // already exited.
  if (!actual || *actual != expected) {
    logger_->Log(Logger::Error,
                 "Refusing desktop proxy connection from process {}: not this server's desktop "
                 "proxy",
                 static_cast<int64_t>(peer->pid));
    return false;
  }
  return true;
}

// Takes one client at a time. The order matters: the pipe and its slots have to exist before
// anything is sent, and the read at the end has to come after both.
void RtcDesktopProxy_Server::OnLocalClientConnected(std::shared_ptr<LocalPipe> pipe) {
  if (!pipe) return;
  if (shuttingDown_) {
    pipe->Close();
    return;
  }
  // Asked before CheckPeer, so a second connection is closed without being examined and the one
  // being served is left alone.
  if (pipe_) {
    pipe->Close();
    logger_->Log(Logger::Debug, "Rejecting connection because we're already connected");
    return;
  }
  if (!CheckPeer(*pipe)) {
    pipe->Close();
    return;
  }
  // One client is enough; OnLocalClientDisconnected starts the launches again.
  launchPoller_->Stop();
  logger_->Log(Logger::Info, "Client connected");
  if (const auto peer = pipe->GetPeerIdentity())
    clientProcessId_ = static_cast<uint32_t>(peer->pid);
  pipe_ = std::make_unique<LocalPipeWithBuffer>(pipe);
  // These slots belong to this pipe. They sit in pipeConnections_ so that a disconnect drops them
  // together, before the next client adds its own.
  pipeConnections_.Add(pipe_->DataAvailable.connect(
      SC::AsyncWithLifetimeCheck(pipeConnections_, [this] { ReadClientMessages(); })));
  pipeConnections_.Add(pipe_->ConnectClosed(
      SC::AsyncWithLifetimeCheck(pipeConnections_, [this] { OnLocalClientDisconnected(); })));
  // Each desktop proxy numbers its frames from 0: the placeholders, ids and releases of one
  // connection never meet another's frames.
  remoteBitmapClient_ = std::make_shared<RemoteBitmapClient>(logger_, runner_);
  pipeConnections_.Add(remoteBitmapClient_->outgoingMessage.connect(SC::SyncWithLifetimeCheck(
      pipeConnections_, [this](const graphics::remote::RemoteBitmapClientMesg& m) {
        rtcproto::DesktopProxyServerMesg message;
        *message.mutable_remote_bitmap_client() = m;
        Send(message);
      })));

  // Goes ahead of the capture states and the encoder replay, so the client has its options before
  // it is asked to capture.
  SendInitMesg();

  // A start wished for before this client connected was dropped in Send, so both states are
  // repeated here. The audio state too is sent only with the video option.
  if (options_.video) {
    SendVideoCaptureState();
    SendAudioCaptureState();
    const auto peer = pipe->GetPeerIdentity();
    RtcSession* session = control_ ? control_->GetSession() : nullptr;
    // A peer without a session leaves the session's captureSessionId as it was, and no change is
    // announced.
    if (peer && peer->sessionId != ClientIdentity::kNoSession && session) {
      session->captureSessionId = peer->sessionId;
      control_->SendSessionPropertiesChanged();
    }
  }
  remoteEncoderFactory_->ReplayEncoders();
  // Bytes that arrived before the slots were connected.
  ReadClientMessages();
}

// Clears what belonged to the lost client and goes back to launching. The relaunch count is not
// reset here but by a reported launch success, so clients that connect and drop without reporting
// keep using up the limit.
void RtcDesktopProxy_Server::OnLocalClientDisconnected() {
  logger_->Log(Logger::Info, "Client disconnected");
  // Emptied first: Send then does nothing during the cleanup, and the next connection is no longer
  // rejected as a second one.
  pipe_.reset();
  pipeConnections_.DisconnectAll(false);
  // Releases of that desktop proxy's frames have nowhere to go any more.
  remoteBitmapClient_.reset();
  WithdrawPublishedResources();
  // Without a session a launch could only log an error, so the poller stays stopped.
  if (control_ && control_->GetSession()) launchPoller_->Start();
}

// Gathers the session, logging and config state into the init message and adds the options. A
// config that cannot be serialized is logged and left out; the message still goes, because the
// client needs the rest.
void RtcDesktopProxy_Server::SendInitMesg() {
  if (!pipe_) return;
  // Only a hub that may raise a mask change announces its mask: the desktop proxy would refuse
  // any other's (the agent's own hub keeps its rights to itself).
  rtcproto::ControlEvent event;
  // The empty mask change is there so that MayRaiseRights can judge the kind of event; the mask
  // itself is filled in only after a yes.
  event.mutable_local_access_mask_changed();
  if (control_ && MayRaiseRights(event, control_->GetControlId())) {
    event.mutable_local_access_mask_changed()->set_access_mask(control_->GetAccessMask().Get());
    control_->DispatchEvent(event, true);
  }

  InitInputs inputs;
  for (const auto& field : logger_->GetFields())
    inputs.loggingFields.emplace_back(field.key, field.value);
  const auto info = SessionAuthInfo();
  if (info) {
    inputs.hasAuthResult = true;
    inputs.userHasOwnSession = SessionFound(*info, MakeLaunchParameters(*info));
    inputs.startReported = launchSeen_;
  }
  if (config_) {
    inputs.config = SerializeConfigForProxy(*config_);
    if (!inputs.config) logger_->Log(Logger::Error, "Could not get serialize config");
  }
  rtcproto::DesktopProxyServerMesg message = MakeInitClientMesg(inputs);
  auto* init = message.mutable_init();
  init->set_clipboard(options_.clipboard);
  init->set_video(options_.video);
  init->set_input(options_.input);
  init->set_set_display(options_.setDisplay);
  init->set_audio_input(options_.audioInput);
  // Offered only if the option is set and the machine can have at least one virtual display; with
  // a maximum of 0 the client is told no.
  init->set_virtual_displays(options_.virtualDisplays &&
                             VirtualDisplayManagerWin::MaxVirtualDisplays() > 0);
  init->set_physical_screen_control(options_.physicalScreen);
  init->set_check_quit(options_.checkQuit);
  init->set_max_audio_channels(options_.maxAudioChannels);
  init->set_shared_memory_capture(options_.sharedMemoryCapture);
  lastInit_ = *init;
  Send(message);
}

// Called for new data and once straight after connecting. The pipe may already have been dropped
// by then, hence the check.
void RtcDesktopProxy_Server::ReadClientMessages() {
  if (!pipe_) return;
  pipe_->ReadMessages<rtcproto::DesktopProxyClientMesg>(
      *logger_, [this](const rtcproto::DesktopProxyClientMesg& m) { HandleClientMessage(m); });
}

void RtcDesktopProxy_Server::HandleClientMessage(const rtcproto::DesktopProxyClientMesg& message) {
  using M = rtcproto::DesktopProxyClientMesg;
  using S = RtcDesktopProxy_Server;
  // Built once, on the first message, and shared by later calls and other instances. The handlers
  // therefore capture nothing and get the server as `self`; a captured `this` would go on pointing
  // to the first server. The order in which a message's parts are handled comes from the template
  // argument, not from the order of this list.
  static const auto visitor = MakeContainerVisitor<M, kDesktopProxyClientMesgHandlingOrder>(
      OnKind<M::kSharedMemoryFrameFieldNumber, &M::has_shared_memory_frame,
             &M::shared_memory_frame>(
          [](const rtcproto::ClientCapturedSharedMemoryFrameClientMesg& m, S* self) {
            self->sharedMemoryFrame(m);
          }),
      OnKind<M::kRemoteBitmapFrameFieldNumber, &M::has_remote_bitmap_frame,
             &M::remote_bitmap_frame>([](const rtcproto::ClientCapturedRemoteBitmapFrameMesg& m,
                                         S* self) { self->OnClientRemoteBitmapFrame(m); }),
      OnKind<M::kControlPeerAndEventFieldNumber, &M::has_control_peer_and_event,
             &M::control_peer_and_event>([](const rtcproto::ControlPeerAndEvent& m, S* self) {
        // Noted even without a control, and before the record is passed on, so that a disconnect
        // later knows what to withdraw.
        self->TrackPublishedResources(m);
        if (self->control_)
          self->control_->ProcessControlPeerAndEvent(m, RelaySource::DesktopProxy);
      }),
      OnKind<M::kLaunchSuccessFieldNumber, &M::has_launch_success, &M::launch_success>(
          [](const rtcproto::ClientLaunchSuccess&, S* self) {
            // A working desktop proxy arms the relaunch limits and gives the next loss the full
            // count again.
            self->launchSeen_ = true;
            self->relaunchCount_ = 0;
          }),
      OnKind<M::kAudioCaptureFieldNumber, &M::has_audio_capture, &M::audio_capture>(
          [](const rtcproto::ClientAudioCaptureMesg& m, S* self) {
            self->OnClientAudioCapture(m);
          }),
      OnKind<M::kPermissionsReportFieldNumber, &M::has_permissions_report, &M::permissions_report>(
          [](const rtcproto::ClientPermissionsReport& m, S* self) {
            self->OnClientPermissionsReport(m);
          }),
      OnKind<M::kAudioInputFieldNumber, &M::has_audio_input, &M::audio_input>(
          [](const rtcproto::ClientAudioInputMesg& m, S* self) { self->OnClientAudioInput(m); }),
      OnKind<M::kRemoteEncoderServerFieldNumber, &M::has_remote_encoder_server,
             &M::remote_encoder_server>([](const rtcproto::RemoteEncoderServerMesg& m, S* self) {
        if (!self->remoteEncoderFactory_) {
          self->logger_->Log(Logger::Error, "Unexpected rec message");
          return;
        }
        self->remoteEncoderFactory_->HandleServerMessage(m);
      }),
      OnKind<M::kRemoteBitmapServerFieldNumber, &M::has_remote_bitmap_server,
             &M::remote_bitmap_server>(
          [](const graphics::remote::RemoteBitmapServerMesg& m, S* self) {
            if (!self->remoteBitmapClient_) {
              self->logger_->Log(Logger::Error, "Unexpected rbc message");
              return;
            }
            self->remoteBitmapClient_->OnIncomingMessage(m);
          }));
  visitor.Visit(message, this);
}

// Keeps the ids of resources the desktop proxy has published and not yet withdrawn. If it
// publishes a and b and then withdraws a, b is left, and WithdrawPublishedResources takes it back
// when the connection is lost. Records of other kinds pass without effect.
void RtcDesktopProxy_Server::TrackPublishedResources(const rtcproto::ControlPeerAndEvent& record) {
  if (!record.has_peer_out() || !record.peer_out().has_bulk_transfer()) return;
  const auto& transfer = record.peer_out().bulk_transfer();
  if (!transfer.has_publisher()) return;
  const auto& publisher = transfer.publisher();
  if (publisher.has_publish()) {
    for (const auto& frame : publisher.publish().diagnostic_frames().frames()) {
      if (frame.has_resource() && frame.resource().has_resource_id())
        publishedResources_.insert(frame.resource().resource_id());
    }
  }
  if (publisher.has_withdraw()) publishedResources_.erase(publisher.withdraw().resource_id());
}

// Sends the withdrawals that the lost desktop proxy can no longer send, one message per id. The
// set is emptied even without a control, so the ids are not carried over to the next client.
void RtcDesktopProxy_Server::WithdrawPublishedResources() {
  if (publishedResources_.empty()) return;
  logger_->Log(Logger::Info, "Withdrawing {} bulk transfer resources from disconnected proxy",
               publishedResources_.size());
  if (control_) {
    for (const auto& id : publishedResources_) {
      rtcproto::ControlPeer peer;
      auto* withdraw = peer.mutable_bulk_transfer()->mutable_publisher()->mutable_withdraw();
      withdraw->set_resource_id(id);
      withdraw->set_reason("Desktop proxy disconnected");
      control_->SendPeerMessage(peer, true);
    }
  }
  publishedResources_.clear();
}

// The message carries only an id; the bitmap itself is taken from the bitmap client. An unknown id
// costs this one frame and leaves the connection up.
void RtcDesktopProxy_Server::OnClientRemoteBitmapFrame(
    const rtcproto::ClientCapturedRemoteBitmapFrameMesg& message) {
  if (!remoteEncoderFactory_ || !remoteBitmapClient_) {
    logger_->Log(Logger::Error, "Got unexpected rem");
    return;
  }
  auto bitmap = remoteBitmapClient_->TakeBitmap(message.bitmap_id());
  if (!bitmap) {
    logger_->Log(Logger::Error, "Could not get remote bitmap with id: {}", message.bitmap_id());
    return;
  }
  remoteBitmapFrame(*bitmap, message.capture_time());
}

// Missing screen permission ends the connection, as there would be nothing to show; missing input
// permission is only logged and the session goes on.
void RtcDesktopProxy_Server::OnClientPermissionsReport(
    const rtcproto::ClientPermissionsReport& message) {
  switch (PermissionsReportAction(message)) {
    case PermissionsAction::ForceDisconnect: {
      if (!control_) return;
      rtcproto::ErrorMesg error;
      error.set_code(rtcproto::ErrorMesg::ScreenRecordingPermissionNotAvailable);
      error.set_text("Can not record the screen due to permissions");
      control_->ForceDisconnect(error, "Can not record the screen due to permissions");
      return;
    }
    case PermissionsAction::LogNoInput:
      logger_->Log(Logger::Error, "Client does not have the ability to inject input");
      return;
    case PermissionsAction::None:
      return;
  }
}

// The message only announces audio; the samples lie in the shared block it names. The block stays
// attached while the path is the same, so the cost of attaching falls on the first message and on
// a change of path.
void RtcDesktopProxy_Server::OnClientAudioCapture(const rtcproto::ClientAudioCaptureMesg& message) {
  if (!audioTrack_) return;
  logger_->Log(Logger::Trace, "Audio captured from client");
  if (!audioCaptureBlock_ || audioCaptureBlock_->Path() != message.shm_path()) {
    // Let go before the new one is tried. If attaching fails, nothing is left from the old path
    // and the next message tries again.
    audioCaptureBlock_.reset();
    auto block = std::make_shared<SharedMem>();
    if (!block->AttachSessionBlock(message.shm_path())) {
      logger_->Log(Logger::Error, "Could not attach audio shared mem: {}", message.shm_path());
      return;
    }
    // The size is checked before a ring is laid over the memory, since reading a block that is too
    // small would run past its end.
    if (!AudioRingBlockUsable(block->Size())) {
      logger_->Log(Logger::Error, "Could not attach audio ring buffer");
      return;
    }
    audioCaptureBlock_ = std::move(block);
  }
  // Without a format in the message this stays at its defaults, which the track refuses without
  // consuming anything.
  PCMAudioFormat format;
  if (message.has_format()) {
    format.sampleRate = message.format().sample_rate();
    format.bitsPerSample = message.format().bits_per_sample();
    format.channels = message.format().channels();
  }
  // A new view for each message is enough, because the read and write counters lie in the block
  // itself. At 48 kHz, 16 bits and 2 channels a 10 ms chunk is 1920 bytes: of 5000 unread bytes
  // two chunks go out, and 1160 wait for the next message.
  AudioRingBuffer ring(audioCaptureBlock_->Data());
  audioTrack_->DeliverCapturedAudio(format, ring);
}

// Path and format are independent, and a message may bring either or both. A block that cannot be
// used leaves the publisher's present ring in place, and a format in the same message is still
// applied.
void RtcDesktopProxy_Server::OnClientAudioInput(const rtcproto::ClientAudioInputMesg& message) {
  if (message.has_shm_path()) {
    auto block = std::make_shared<SharedMem>();
    if (!block->AttachSessionBlock(message.shm_path())) {
      logger_->Log(Logger::Error, "Could not get shared mem for audio input");
    } else if (!AudioRingBlockUsable(block->Size())) {
      logger_->Log(Logger::Error, "Could not map in shared mem audio buffer");
    } else {
      // The block goes along with the ring, which is only a view into its memory; the mapping has
      // to live as long as the publisher uses the ring.
      audioRingPublisher_->SetRingBuffer(
          std::make_shared<AudioRingBuffer>(AudioRingBuffer::OnBlock(*block)), block);
      // The last change may have come before this client was connected, so the present state is
      // sent again now that there is a ring to fill.
      SendAudioInputState(audioInputPuller_->active.Get());
    }
  }
  if (message.has_format()) {
    // Checked and taken whole on the publisher's thread.
    audioRingPublisher_->SetDescription({1, message.format().sample_rate(),
                                         message.format().bits_per_sample(),
                                         message.format().channels()});
  }
}

void RtcDesktopProxy_Server::SendAudioInputState(bool active) {
  rtcproto::DesktopProxyServerMesg message;
  if (active)
    message.mutable_audio_input()->mutable_started();
  else
    message.mutable_audio_input()->mutable_stopped();
  Send(message);
}

// Remembers the wish before sending it. If no client is connected, Send drops the message and the
// next connection gets the stored value.
void RtcDesktopProxy_Server::OnCaptureStartStop(bool start) {
  logger_->Log(Logger::Debug, "Got signal for start stop capture: start={}", YesNo(start));
  videoCaptureWanted_ = start;
  SendVideoCaptureState();
}

void RtcDesktopProxy_Server::SendVideoCaptureState() {
  logger_->Log(Logger::Debug, "Sending video capture state to client: Start={}",
               YesNo(videoCaptureWanted_));
  rtcproto::DesktopProxyServerMesg message;
  message.mutable_video_capture()->set_start(videoCaptureWanted_);
  Send(message);
}

// The state follows from whether the track exists. Nothing here gives the track up again, so once
// CreateAudioTrack has run the answer stays true.
void RtcDesktopProxy_Server::SendAudioCaptureState() {
  const bool start = audioTrack_ != nullptr;
  logger_->Log(Logger::Debug, "Sending audio capture state to client: Start={}", YesNo(start));
  rtcproto::DesktopProxyServerMesg message;
  message.set_audio_capture_start(start);
  Send(message);
}

// Carries control records towards the desktop proxy, the counterpart of the control handler in
// HandleClientMessage. PipeStageForward picks what this pipe passes on; an empty result means
// there is nothing to send.
void RtcDesktopProxy_Server::OnControlPeerAndEvent(RtcControl*,
                                                   const rtcproto::ControlPeerAndEvent& record) {
  if (!pipe_ || shuttingDown_) return;
  auto forward = PipeStageForward(record, kPipeDpcs, kPipeDpcs);
  if (!forward) return;
  // The desktop proxy runs in the user's session: the viewer's password stays in this process.
  StripViewerPassword(&*forward);
  rtcproto::DesktopProxyServerMesg message;
  *message.mutable_control_peer_and_event() = std::move(*forward);
  Send(message);
}

// The way out for messages to the client. Without a client, or after Stop, they are dropped
// without a log line or a queue, so any state that must reach a later client has to be sent again
// on connection.
void RtcDesktopProxy_Server::Send(const rtcproto::DesktopProxyServerMesg& message) {
  if (!pipe_ || shuttingDown_) return;
  pipe_->WriteMessage(message);
}

// Leaves the old control's signal before taking the new one, or records of the former control
// would still be forwarded. Null is allowed and detaches the server.
void RtcDesktopProxy_Server::SetControl(std::shared_ptr<RtcControl> control) {
  if (control_) control_->SignalControlPeerAndEvent.disconnect(this);
  control_ = std::move(control);
  if (control_)
    control_->SignalControlPeerAndEvent.connect(this,
                                                &RtcDesktopProxy_Server::OnControlPeerAndEvent);
}

std::unique_ptr<RtcControlExtension> RtcDesktopProxy_Server::CreateClipboardExtension() {
  return std::make_unique<RtcNullControlExtension>();
}

// The caller owns the capturer. Its start and stop signal comes back to OnCaptureStartStop, which
// passes it on to the desktop proxy.
std::unique_ptr<RtcDesktopVideoCapturer> RtcDesktopProxy_Server::CreateVideoCapturer() {
  auto capturer = std::make_unique<VideoCaptureProxy>(this, logger_);
  capturer->SignalCaptureStartStop.connect(this, &RtcDesktopProxy_Server::OnCaptureStartStop);
  return capturer;
}

// Made on the first call; later calls return the same track. It has to be stored before
// SendAudioCaptureState, which reads audioTrack_ to decide between start and stop.
rtc::scoped_refptr<webrtc::AudioTrackInterface> RtcDesktopProxy_Server::CreateAudioTrack() {
  if (!audioTrack_) {
    audioTrack_ = RtcAudioTrack::Create(logger_, "desktopaudio");
    SendAudioCaptureState();
  }
  return audioTrack_;
}

std::unique_ptr<RtcInputInjector> RtcDesktopProxy_Server::CreateInputInjector() {
  return std::make_unique<RtcNullInputInjector>();
}

std::shared_ptr<RDClientAudioStreamPuller> RtcDesktopProxy_Server::GetAudioInputPuller() {
  return audioInputPuller_;
}

std::shared_ptr<RemoteEncoderFactory_Client> RtcDesktopProxy_Server::GetRemoteEncoderFactory() {
  return remoteEncoderFactory_;
}

}  // namespace zarn
