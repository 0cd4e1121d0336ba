/*
 * Runs the desktop end of a pipe to the RTC session proxy. Start connects, arriving messages are
 * gathered and then dispatched one at a time, and the init message loads the configuration and
 * flags from which SetDesktop builds capture, input, clipboard, display and audio input
 * components. Those components exchange control records through the shared control_, while frames,
 * bitmap and encoder messages leave through Send, which reads the atomic output_ because its
 * callers run on several threads. Connection loss, a failed init or an unsuitable session all end
 * in Stop, which emits Finished for the owner.
 */
#include "zarn/protocol/rtc/proxy/desktop/RtcDesktopProxy_Client.h"

#include <mutex>
#include <vector>

#include "win32/Processes.h"
#include "win32/Sessions.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/net/core/ConnectTokens.h"
#include "zarn/platform/win/DebuggerWait.h"
#include "zarn/platform/win/SessionInfo.h"
#include "zarn/protocol/messages/ContainerVisitor.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"

namespace zarn {

namespace {

using SC = SignalConnections;
using desktopproxy::DesktopProxyParts;

const char* YesNo(bool value) { return value ? "true" : "false"; }

// "RtcInitialVideoPixelFormat" to the capture's initial encoding format; nothing keeps the
// controller's default.
std::optional<PixelFormat> InitialPixelFormat(int64_t code) {
  switch (code) {
    case 1:
      return static_cast<PixelFormat>(kPixelFormatI420);
    case 2:
      return static_cast<PixelFormat>(kPixelFormatI444);
    case 3:
      return static_cast<PixelFormat>(kPixelFormatI42010);
    case 4:
      return static_cast<PixelFormat>(kPixelFormatI44410);
    case 5:
      return static_cast<PixelFormat>(kPixelFormatI44412);
    // Codes outside 1 to 5, such as 0 or 6, give no format, and SetUpVideo then leaves
    // initialEncodingFormat as the controller made it.
    default:
      return std::nullopt;
  }
}

// Stop hands this to RestoreForSessionEnd when a physical screen control exists.
constexpr TimeVal kScreenLockConfirm = TimeVal::FromSeconds(30);
// The thread limit of the desktop's software encoders.
constexpr unsigned kRemoteEncoderMaxThreads = 16;

}  // namespace

// A connect that neither succeeds nor fails (a server that went away while the attempt was
// queued, a socket whose attempt was dropped without an error) must not keep the process alive.
const TimeVal RtcDesktopProxy_Client::kConnectTimeout = TimeVal::FromSeconds(10);

namespace {}  // namespace

// The members are initialised in the order the header declares them, not the order written here:
// log_ and runner_ must stay declared before control_ and connections_, which are built from them.
// A null `parts` is replaced by NoDesktopParts, so parts_ is never null and the creators are
// called without a check; it is each created component that may be null.
RtcDesktopProxy_Client::RtcDesktopProxy_Client(
    const LogComponentPtr& log, std::shared_ptr<desktopproxy::DesktopProxyParts> parts,
    ThreadRunner* runner)
    : log_(log->CreateChild("rtc.dp_client")),
      parts_(parts ? std::move(parts) : std::make_shared<desktopproxy::NoDesktopParts>()),
      runner_(runner ? runner : ThreadRunnerRtc::Current()),
      control_(std::make_shared<RtcControl>(log_, std::string(kHubDp))),
      connections_(runner_, "dpc") {
  control_->SetRunner(runner_);
  control_->SignalControlPeerAndEvent.connect(this, &RtcDesktopProxy_Client::OnControlRelay);

  // The session id becomes a field of this client's log, which helps tell apart proxies running in
  // different sessions. If the lookup fails the field is simply left out.
  win32::DWORD session = 0;
  if (win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &session))
    log_->AddFields({{"sessionid", std::to_string(session)}});

  notifier_ = std::make_unique<SessionChangeNotify>(log_);
  // The slot only hears of changes once OnInitMesg has started the notifications. It is posted to
  // the runner, so CheckSession may call Stop without running inside the notifier's own callback.
  connections_.Add(notifier_->SessionChanged.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this] { CheckSession(); })));

  // The user at construction is the baseline CheckSession compares against later. A failure here
  // does not stop the client, but leaves sessionUser_ empty.
  if (auto info = GetCurrentSessionInfo(*log_))
    sessionUser_ = info->user;
  else
    log_->Log(Logger::Error, "Could not get current session info");
  WaitForDebuggerOnce("rtc.dp.client.wait-for-debug", *log_);
}

// The order matters: Stop comes first, while the components and connections still exist, so a
// client that was never stopped still emits Finished to its subscribers from here. Then the
// sources of new calls are cut off, and only after that are the compositor and playback destroyed.
RtcDesktopProxy_Client::~RtcDesktopProxy_Client() {
  log_->Log(Logger::Debug, "Cleaning up");
  Stop();
  localClient_.reset();
  control_->SignalControlPeerAndEvent.disconnect(this);
  // No slot runs on another thread once this returns, so the components can go.
  connections_.DisconnectAll(true);
  // Stop clears this flag, so it is set here only if an init message was handled after Stop had
  // already run.
  if (notificationsStarted_) notifier_->StopNotifications();
  compositor_.reset();
  playback_.reset();
}

// Both outcome slots are connected before Connect is called, so neither a quick success nor a
// quick failure can be missed. The outcome then arrives on the runner, in OnLocalServerConnected
// or OnConnectError.
void RtcDesktopProxy_Client::Start(const std::string& endpointName) {
  log_->Log(Logger::Info, "Starting with arguments: {}", endpointName);
  endpoint_ = endpointFactory_ ? endpointFactory_(endpointName)
                               : std::make_unique<LocalEndpointQt>(endpointName, false);
  localClient_ = endpoint_->CreateClient(log_->CreateChild("", {{"owner", "dp"}}), runner_);
  connections_.Add(localClient_->Connected.connect(SC::AsyncWithLifetimeCheck(
      connections_,
      [this](std::shared_ptr<LocalPipe> pipe) { OnLocalServerConnected(std::move(pipe)); })));
  connections_.Add(localClient_->ConnectFailed.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this] { OnConnectError(); })));
  localClient_->Connect(endpoint_.get());
  // The task is not cancelled by a successful connection; it runs after ten seconds and finds
  // connected_ set. A failure reported earlier has set stopped_, so that case ends quietly too.
  // The token ties the task to connections_, since it captures `this`.
  runner_->RunAsyncTracked(
      [this] {
        if (connected_ || stopped_) return;
        log_->Log(Logger::Error, "Local socket connect timeout - shutting down");
        Stop();
      },
      connections_.GetToken(), kConnectTimeout);
}

void RtcDesktopProxy_Client::OnConnectError() {
  log_->Log(Logger::Error, "Local socket connect error - shutting down");
  Stop();
}

void RtcDesktopProxy_Client::OnLocalServerConnected(std::shared_ptr<LocalPipe> pipe) {
  log_->Log(Logger::Debug, "Connected to server");
  // Set before anything is read, so the pending timeout task in Start no longer stops the client.
  connected_ = true;
  // Senders on other threads see no pipe while pipe_ is being replaced. The new pointer is
  // published only after pipe_ owns the buffer, so a sender never picks up one that is still being
  // set up.
  output_.store(nullptr);
  auto buffer = std::make_unique<LocalPipeWithBuffer>(std::move(pipe));
  connections_.Add(buffer->ConnectClosed(
      SC::AsyncWithLifetimeCheck(connections_, [this] { OnDisconnected(); })));
  // Data arriving from here on schedules a read on the runner. Such a read may find the buffer
  // already emptied by the direct call below, in which case it handles no messages.
  connections_.Add(buffer->DataAvailable.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this] { ReadServerMessages(); })));
  pipe_ = std::move(buffer);
  output_.store(pipe_.get());
  // Bytes that arrived before the slots were connected.
  ReadServerMessages();
}

void RtcDesktopProxy_Client::OnDisconnected() {
  log_->Log(Logger::Info, "Disconnected from server. Signaling finish");
  Stop();
}

void RtcDesktopProxy_Client::ReadServerMessages() {
  // Without a pipe there is nothing to read, as before the connection is made.
  if (!pipe_) return;
  // Handled after the buffer's mutex is released: a handler may wait for the Qt main thread
  // (the watermark takes its runner at init), and that thread takes the mutex to append what
  // arrives meanwhile, the server's close included. Handling under the mutex deadlocked both.
  std::vector<ServerMesg> messages;
  pipe_->ReadMessages<ServerMesg>(
      *log_, [&messages](const ServerMesg& message) { messages.push_back(message); });
  for (const ServerMesg& message : messages) HandleServerMessage(message);
}

void RtcDesktopProxy_Client::HandleServerMessage(const ServerMesg& message) {
  using M = ServerMesg;
  // The table is static and shared by all clients, so the handlers capture nothing and get the
  // client as `self` from Visit. The handling order is given separately as a template argument; a
  // new message kind needs an entry here as well as a place in that order.
  static const auto visitor = MakeContainerVisitor<M, kDesktopProxyServerMesgHandlingOrder>(
      OnKind<M::kVideoCaptureFieldNumber, &M::has_video_capture, &M::video_capture>(
          [](const rtcproto::StartStopVidCaptureServerMesg& m, RtcDesktopProxy_Client* self) {
            self->OnVideoCapture(m);
          }),
      OnKind<M::kControlPeerAndEventFieldNumber, &M::has_control_peer_and_event,
             &M::control_peer_and_event>(
          [](const rtcproto::ControlPeerAndEvent& m, RtcDesktopProxy_Client* self) {
            // RelaySource::RtcProxy marks the record as coming from the session proxy. Records
            // going the other way leave through OnControlRelay.
            self->control_->ProcessControlPeerAndEvent(m, RelaySource::RtcProxy);
          }),
      OnKind<M::kInitFieldNumber, &M::has_init, &M::init>(
          [](const rtcproto::InitClientMesg& m, RtcDesktopProxy_Client* self) {
            self->OnInitMesg(m);
          }),
      OnKind<M::kAudioCaptureStartFieldNumber, &M::has_audio_capture_start,
             &M::audio_capture_start>(
          [](bool start, RtcDesktopProxy_Client* self) { self->OnAudioCaptureStartStop(start); }),
      OnKind<M::kAudioInputFieldNumber, &M::has_audio_input, &M::audio_input>(
          [](const rtcproto::ServerAudioInputMesg& m, RtcDesktopProxy_Client* self) {
            self->OnServerAudioInput(m);
          }),
      OnKind<M::kRemoteBitmapClientFieldNumber, &M::has_remote_bitmap_client,
             &M::remote_bitmap_client>(
          [](const graphics::remote::RemoteBitmapClientMesg& m, RtcDesktopProxy_Client* self) {
            self->OnRemoteBitmapClient(m);
          }),
      OnKind<M::kRemoteEncoderClientFieldNumber, &M::has_remote_encoder_client,
             &M::remote_encoder_client>(
          [](const rtcproto::RemoteEncoderClientMesg& m, RtcDesktopProxy_Client* self) {
            self->OnRemoteEncoderClient(m);
          }));
  visitor.Visit(message, this);
}

void RtcDesktopProxy_Client::OnVideoCapture(
    const rtcproto::StartStopVidCaptureServerMesg& message) {
  // There is no capturer before the init message, when init turned video off, or when parts_ could
  // not make one. The request is then dropped, not remembered for later.
  if (!videoCapturer_) {
    log_->Log(Logger::Error, "Unexpected video message");
    return;
  }
  const bool start = message.start();
  log_->Log(Logger::Debug, "Got Desktop Capture Start/Stop: Start = {}", YesNo(start));
  if (start)
    videoCapturer_->Start();
  else
    videoCapturer_->Stop();
}

void RtcDesktopProxy_Client::OnRemoteBitmapClient(
    const graphics::remote::RemoteBitmapClientMesg& message) {
  // The bitmap server exists only once SetUpVideo has run, so a message that comes before that, or
  // with video off, is logged and dropped.
  if (!remoteBitmapServer_) {
    log_->Log(Logger::Error, "Unexpect rbc mesg");
    return;
  }
  remoteBitmapServer_->OnIncomingMessage(message);
}

void RtcDesktopProxy_Client::OnRemoteEncoderClient(
    const rtcproto::RemoteEncoderClientMesg& message) {
  // As with the bitmap server, SetUpVideo creates the encoder server, and earlier messages are
  // dropped.
  if (!remoteEncoderServer_) {
    log_->Log(Logger::Error, "Unexpected rec mesg");
    return;
  }
  remoteEncoderServer_->HandleClientMessage(message);
}

// Works in a fixed order: log fields first so later lines carry them, then the configuration, the
// flags, the compositor, the workstation lock, and last the desktop itself. Each step that fails
// calls Stop and returns, so no component is built on a half-read init.
void RtcDesktopProxy_Client::OnInitMesg(const rtcproto::InitClientMesg& init) {
  log_->Log(Logger::Debug, "Got init message");
  Logger::Fields fields;
  for (const auto& field : init.logging_fields()) fields.push_back({field.key(), field.value()});
  if (!fields.empty()) log_->AddFields(fields);

  config_ = std::make_unique<RemoteReadonlyConfig>();
  // Leaving here on failure is needed because SetDesktop and its helpers read config_ without
  // checking it. The flags below keep their earlier values in that case.
  if (!init.has_config() || !config_->LoadFromBytes(*log_, init.config())) {
    log_->Log(Logger::Error, "Unable to get config");
    Stop();
    return;
  }

  clipboardFlag_ = init.clipboard();
  video_ = init.video();
  input_ = init.input();
  displayChanges_ = init.set_display();
  audioInput_ = init.audio_input();
  virtualDisplays_ = init.virtual_displays();
  physicalScreen_ = init.physical_screen_control();
  maxAudioChannels_ = init.max_audio_channels();
  sharedMemoryCapture_ = init.shared_memory_capture();
  log_->Log(Logger::Info,
            " Init: clip:{}, input:{}, video:{}, setdisp:{}, audioin:{}, vdisp:{} phsysc:{} "
            "maxaudiochans:{} shmcap:{}",
            YesNo(init.clipboard()), YesNo(init.input()), YesNo(init.video()),
            YesNo(init.set_display()), YesNo(init.audio_input()), YesNo(init.virtual_displays()),
            YesNo(init.physical_screen_control()), init.max_audio_channels(),
            YesNo(init.shared_memory_capture()));

  // The compositor is made once and kept if another init message arrives; a second one would also
  // mean a second slot. Its signal is posted to the runner, unlike the frames pushed into it,
  // which come on the capturer's thread.
  if (sharedMemoryCapture_ && !compositor_) {
    compositor_ = std::make_unique<SharedMemoryCPUCompositor>(log_);
    connections_.Add(compositor_->ComposedFrameSignal.connect(SC::AsyncWithLifetimeCheck(
        connections_, [this](const SharedMemoryCPUCompositor::ComposedFrame& frame) {
          SendSharedMemoryFrame(frame);
        })));
  }

  log_->Log(Logger::Debug, " Init (Cont): lso:{}, lws:{}, checkquit:{}",
            YesNo(init.lock_screen_only()), YesNo(init.lock_workstation()),
            YesNo(init.check_quit()));

  // Locking comes before the lock-screen test below. With both lock_workstation and
  // lock_screen_only set, a session that starts unlocked is locked here first and can then pass
  // that test.
  if (init.lock_workstation() && !LockWorkStationAndVerify(*log_)) {
    log_->Log(Logger::Error, "Unable to lock workstation");
    Stop();
    return;
  }

  lockScreenOnly_ = init.lock_screen_only();
  // A normal client always goes on. A lock-screen-only client goes on only while the session is
  // locked: with lock_screen_only true and the session unlocked, it stops without sending
  // launch_success.
  if (!lockScreenOnly_ || IsCurrentSessionLocked()) {
    // The flag keeps a repeated init message from starting the notifications twice, and tells Stop
    // that there is something to stop.
    if (init.has_check_quit() && !notificationsStarted_) {
      notifier_->StartNotifications();
      notificationsStarted_ = true;
    }
    rtcproto::DesktopProxyClientMesg launched;
    // Touching the empty submessage is enough to mark it as present. It is sent before SetDesktop
    // so that it precedes what the setup itself sends, such as the path of the audio input block.
    launched.mutable_launch_success();
    Send(launched);
    SetDesktop(true);
    // Asked for last, when the new components are already attached to control_.
    control_->SendControlGetState();
  } else {
    log_->Log(Logger::Debug, "Lock screen not being shown, shutting down");
    Stop();
  }
}

// The old capturer and injector go before their replacements are made, so two of them never exist
// side by side. Each component is optional twice over: its init flag must be on, and parts_ must
// be able to make it.
void RtcDesktopProxy_Client::SetDesktop(bool withDesktop) {
  videoCapturer_.reset();
  inputInjector_.reset();
  if (withDesktop) {
    if (input_) {
      inputInjector_ = parts_->CreateInputInjector(log_);
      if (inputInjector_) {
        inputInjector_->SetControl(control_);
        inputInjector_->SetStylusEnabled(config_->GetRtcAllowStylusRemoting());
      }
    }
    if (video_) SetUpVideo();
    if (clipboardFlag_) {
      clipboard_ = parts_->CreateClipboardExtension(log_);
      if (clipboard_) clipboard_->SetControl(control_);
    }
    if (displayChanges_ || virtualDisplays_) {
      // One object serves both display changes and virtual displays, so either flag is enough to
      // create it, and both are passed on to tell it what is allowed.
      displayChanger_ =
          parts_->CreateDisplayChanger(log_, notifier_.get(), displayChanges_, virtualDisplays_);
      if (displayChanger_) displayChanger_->SetControl(control_);
    }
    if (audioInput_) SendAudioInputInitMesg();
  }
  if (physicalScreen_) SetUpPhysicalScreenControl();
  if (video_) SetUpWatermark();
}

// Builds the video chain from its settings outwards: the controller's capture settings, the
// capturer that takes them, the bitmap server that holds its frames, and the encoder server that
// is given the bitmap server.
void RtcDesktopProxy_Client::SetUpVideo() {
  captureController_ = parts_->CreateDisplayCaptureController(log_);
  std::shared_ptr<desktopproxy::CaptureSettings> settings;
  if (captureController_) {
    settings = captureController_->GetCaptureSettings();
    // Both a known code and actual settings are needed. Code 2, for example, sets the I444 format
    // before the capturer receives the settings; without a controller the settings stay null and
    // the code has no effect.
    if (auto format = InitialPixelFormat(config_->GetRtcInitialVideoPixelFormat());
        format && settings)
      settings->initialEncodingFormat = format;
    captureController_->SetAllowPeerToChangePixelFormat(
        config_->GetRtcAllowPeerToChangeVideoPixelFormat());
    captureController_->SetControl(control_);
  }

  pointerUpdates_ = parts_->CreatePointerUpdates(log_);
  if (pointerUpdates_) pointerUpdates_->SetControl(control_);

  videoCapturer_ = parts_->CreateVideoCapturer(log_);
  if (videoCapturer_) {
    videoCapturer_->SetCaptureController(settings);
    videoCapturer_->SetControl(control_);
    videoCapturer_->SetMaxFrameRate(config_->GetRtcMaxFPS());
    videoCapturer_->SetHardwareYuvConversion(config_->GetRtcUseHardwareYUVConversion());
    videoCapturer_->SetPackedCaptureLayout(config_->GetRtcPackedCaptureLayout());
    // The slot runs directly on the capturer's thread, so the frame reference is used while the
    // signal is still being emitted. OnCapturedFrame must therefore not tear down the capturer
    // itself.
    connections_.Add(videoCapturer_->Frame.connect(SC::SameThreadWithLifetimeCheck(
        connections_,
        [this](const BitmapBuffer& frame, int64_t time) { OnCapturedFrame(frame, time); })));
  }

  remoteBitmapServer_ = std::make_shared<RemoteBitmapServer>(log_);
  connections_.Add(remoteBitmapServer_->outgoingMessage.connect(SC::SyncWithLifetimeCheck(
      connections_, [this](const graphics::remote::RemoteBitmapServerMesg& message) {
        SendRemoteBitmapMessage(message);
      })));
  // The desktop's own encoders serve the RTC session proxy's encoding; a new desktop replaces
  // the old server, whose encoders then go.
  remoteEncoderServer_.reset();
  // Must follow the creation of remoteBitmapServer_, because the encoder server is constructed
  // with it.
  remoteEncoderServer_ =
      std::make_unique<RemoteEncoderFactory_Server>(log_, runner_, remoteBitmapServer_);
  remoteEncoderServer_->SetCollections(
      VideoEncoderFactory::CreateCollections(log_, kRemoteEncoderMaxThreads));
  remoteEncoderServer_->SetControl(control_);
  connections_.Add(remoteEncoderServer_->SendServerMesg.connect(SC::SyncWithLifetimeCheck(
      connections_, [this](const rtcproto::RemoteEncoderServerMesg& message) {
        SendRemoteEncoderMessage(message);
      })));
}

void RtcDesktopProxy_Client::SetUpPhysicalScreenControl() {
  const int64_t policy = config_->GetRtcPrivacyModePolicy();
  // Policy 2 creates no control at all, policy 1 creates one and enforces privacy mode before it
  // is attached to control_, and other values create it without enforcing anything.
  if (policy == 2) {
    log_->Log(Logger::Info, "Privacy mode is always disabled");
    return;
  }
  physicalScreenControl_ = parts_->CreatePhysicalScreenControl(log_);
  if (!physicalScreenControl_) return;
  if (policy == 1) physicalScreenControl_->EnforcePrivacyMode();
  physicalScreenControl_->SetControl(control_);
}

void RtcDesktopProxy_Client::SetUpWatermark() {
  // The watermark stays local until its configuration has been applied. Each early return destroys
  // it and leaves watermark_ as it was.
  auto watermark = parts_->CreateWatermark(log_);
  if (!watermark) return;
  watermark->SetControl(control_);
  // The snapshot carries the tokens without their signatures: the device id is the device
  // token's "sub" claim.
  watermark->SetPlaceholders(config_->GetComputerName(),
                             config_->GetServerAuthTokensEncoded().GetDeviceId());
  auto config = config_->GetWatermarkConfig();
  if (!config) {
    // The default empty setting asks for no watermark; only a value that does not read is a
    // fault.
    if (config_->HasWatermarkConfig())
      log_->Log(Logger::Error, "Could not parse wmc");
    else
      log_->Log(Logger::Debug, "No watermark configured");
    return;
  }
  watermark->ApplyConfig(*config);
  watermark_ = std::move(watermark);
}

// Tests run from the broadest to the narrowest: session active, still locked if that was required,
// same user. The first that fails stops the client.
void RtcDesktopProxy_Client::CheckSession() {
  if (stopped_) return;
  if (!notifier_->IsCurrentSessionActive()) {
    log_->Log(Logger::Info, "Current session is not longer active - stopping");
    Stop();
    return;
  }
  if (lockScreenOnly_ && !IsCurrentSessionLocked()) {
    log_->Log(Logger::Info, "Current session is unlocked - stopping");
    Stop();
    return;
  }
  auto info = GetCurrentSessionInfo(*log_);
  // Failing to read the session info is not taken as a change of user, so the client goes on.
  if (!info) {
    log_->Log(Logger::Error, "Could not get current session info");
    return;
  }
  // Users are compared by SID string. If the constructor could not read the user, sessionUser_ is
  // empty and this counts as a change.
  if (!sessionUser_ || info->user.GetSidString() != sessionUser_->GetSidString()) {
    log_->Log(Logger::Info, "Current session's user changed - stopping");
    Stop();
  }
}

// Loads the pointer once, so the null test and the write use the same pipe. The result is false
// when there is no pipe or the write fails; callers here do not retry.
bool RtcDesktopProxy_Client::Send(const rtcproto::DesktopProxyClientMesg& message) {
  LocalPipeWithBuffer* pipe = output_.load();
  return pipe && pipe->WriteMessage(message);
}

void RtcDesktopProxy_Client::OnControlRelay(RtcControl*,
                                            const rtcproto::ControlPeerAndEvent& record) {
  if (!output_.load()) {
    log_->Log(Logger::Error, "Proxy is dropping control message because output not specified");
    return;
  }
  // An empty result means the record is not to be passed on, and it ends here without a log line.
  auto forward = PipeStageForward(record, kPipeDpcs, kPipeDpcs);
  if (!forward) return;
  rtcproto::DesktopProxyClientMesg message;
  *message.mutable_control_peer_and_event() = std::move(*forward);
  Send(message);
}

// Takes one of two routes. With shared memory capture the frame goes to the compositor, whose
// signal later leads to SendSharedMemoryFrame; otherwise it is added to the bitmap server and only
// its id and capture time are sent.
void RtcDesktopProxy_Client::OnCapturedFrame(const BitmapBuffer& frame, int64_t captureTime) {
  if (!output_.load()) return;
  // Tested on every frame, so a lock-screen-only client sends no desktop picture after an unlock
  // even if the session notification has not been handled yet.
  if (lockScreenOnly_ && !IsCurrentSessionLocked()) {
    // Stopping tears down the capture that is calling here: it runs on the runner.
    runner_->RunAsyncTracked([this] { Stop(); }, connections_.GetToken());
    return;
  }
  if (sharedMemoryCapture_) {
    if (compositor_) compositor_->Push(frame, captureTime);
    return;
  }
  if (!remoteBitmapServer_) return;
  const int64_t id = remoteBitmapServer_->AddBitmap(frame);
  rtcproto::DesktopProxyClientMesg message;
  auto* remote = message.mutable_remote_bitmap_frame();
  remote->set_bitmap_id(id);
  remote->set_capture_time(captureTime);
  Send(message);
}

void RtcDesktopProxy_Client::SendSharedMemoryFrame(
    const SharedMemoryCPUCompositor::ComposedFrame& frame) {
  // A composed frame without a block has no path to announce, so it is skipped. What goes over the
  // pipe is the layout, the path and the time, not the pixels.
  if (!output_.load() || !frame.frame || !frame.frame->Block()) return;
  rtcproto::DesktopProxyClientMesg message;
  auto* shm = message.mutable_shared_memory_frame();
  shm->set_layout(frame.frame->GetLayoutRecord());
  shm->set_shm_path(frame.frame->Block()->Path());
  shm->set_capture_time(frame.captureTime);
  Send(message);
}

void RtcDesktopProxy_Client::SendRemoteBitmapMessage(
    const graphics::remote::RemoteBitmapServerMesg& message) {
  if (!output_.load()) {
    log_->Log(Logger::Error, "Proxy is dropping rbs message");
    return;
  }
  rtcproto::DesktopProxyClientMesg out;
  *out.mutable_remote_bitmap_server() = message;
  Send(out);
}

void RtcDesktopProxy_Client::SendRemoteEncoderMessage(
    const rtcproto::RemoteEncoderServerMesg& message) {
  if (!output_.load()) {
    log_->Log(Logger::Error, "Proxy is dropping res message");
    return;
  }
  rtcproto::DesktopProxyClientMesg out;
  *out.mutable_remote_encoder_server() = message;
  Send(out);
}

// Sets stopped_ before doing anything else, so a nested call, for instance from a slot of
// Finished, returns at once. The pipe and most desktop components are left in place for the
// destructor.
void RtcDesktopProxy_Client::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (notificationsStarted_) {
    notifier_->StopNotifications();
    notificationsStarted_ = false;
  }
  StopAudio();
  pointerUpdates_.reset();
  if (physicalScreenControl_) physicalScreenControl_->RestoreForSessionEnd(kScreenLockConfirm);
  // Emitted last, so subscribers find audio, notifications and the physical screen already dealt
  // with.
  Finished();
}

}  // namespace zarn
