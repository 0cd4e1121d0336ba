#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rtc/ScopedRefPtr.h"
#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SharedMem.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/protocol/messages/desktop_proxy.pb.h"
#include "zarn/protocol/rtc/peer/RtcDesktopVideoCapturer.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"
#include "zarn/protocol/rtc/session/RtcDesktopInterface.h"

class RtcThreadRunner;

namespace zarn {

class AudioRingBufferPublisher;
class LocalPipe;
class LocalPipeWithBuffer;
class LocalServer;
class RemoteBitmapClient;
class RtcAudioTrack;
class RtcThreadPoller;

// The RTC session proxy's end of the desktop proxy: stands in for the user's desktop in the
// process that holds the peer connections. It listens on a fresh local endpoint, has the
// desktop proxy started in the authenticated user's session (and started again whenever it goes
// away), sends it the init message and the capture switches, and turns what it sends back
// (frames, audio, control traffic, remote bitmap and encoder messages) into what the session
// uses.
//
// Only one desktop proxy is served at a time, and only the one this server had started: a peer
// running as this process's account whose command line is exactly the host program with
// "--desktopproxy <this endpoint>".
//
// Threading: construct, use and destroy it on the thread its runner serves (the RTC session
// proxy's rtc thread); pipe events are posted there.
class RtcDesktopProxy_Server : public sigslot::has_slots<sigslot::single_threaded>,
                               public RtcDesktopInterface,
                               public RtcControlExtension {
 public:
  // What the init message tells the desktop proxy to set up.
  struct DesktopProxyClientOptions {
    bool clipboard = false;
    // Also: send both capture states and take the desktop proxy's session as the capture
    // session on connect.
    bool video = false;
    bool input = false;
    bool setDisplay = false;
    bool audioInput = false;
    // And-ed with the presence of the virtual graphics driver.
    bool virtualDisplays = false;
    bool physicalScreen = false;
    bool checkQuit = false;
    // Forces the console-only flag of the launch.
    bool launchFlag = false;
    uint32_t maxAudioChannels = 0;
    bool sharedMemoryCapture = false;
  };

  // Whether a desktop proxy launched with `parameters` would find a session of its user (or the
  // console, with `anyConsoleSession`). The service's launcher answers it from the session table.
  using SessionFinder = std::function<bool(
      const LogComponentPtr& log, const IDesktopProxyLauncher::LaunchParameters& parameters,
      bool anyConsoleSession)>;

  // Who may connect to the endpoint: the pipe and the endpoint name. Tests replace it.
  using PeerCheck = std::function<bool(LocalPipe& pipe, const std::string& endpointName)>;

  // Makes the listening end of the endpoint; tests put in their own.
  using LocalServerFactory =
      std::function<std::unique_ptr<LocalServer>(const LogComponentPtr& log, ThreadRunner* runner)>;

  class VideoCaptureProxy;

  // Runs on the thread `runner` serves (the launch poller ticks there). Starts listening at
  // once; launches nothing before Start.
  RtcDesktopProxy_Server(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner,
                         DesktopProxyClientOptions options, std::shared_ptr<ConnectConfig> config,
                         LocalServerFactory makeLocalServer = {});
  ~RtcDesktopProxy_Server() override;
  RtcDesktopProxy_Server(const RtcDesktopProxy_Server&) = delete;
  RtcDesktopProxy_Server& operator=(const RtcDesktopProxy_Server&) = delete;

  // Starts launching the desktop proxy (the first launch at once, then every second until one
  // connects). Only for a control that belongs to an authenticated session.
  void Start();
  // Ends the server's part in the connection while others may still hold it: no more launches,
  // the desktop proxy's pipe closed (so that the desktop proxy ends), no new one taken, and the
  // launcher asked to end the launches that never connected. The launcher is not used after.
  void Stop();

  // The launcher that starts the desktop proxy; not owned, outlives this server.
  void SetLauncher(IDesktopProxyLauncher* launcher) { launcher_ = launcher; }
  // Without one every user counts as having a session.
  void SetSessionFinder(SessionFinder finder) { sessionFinder_ = std::move(finder); }
  // The program the desktop proxy runs (the host program; by default this executable).
  void SetHostProgram(std::string program) { hostProgram_ = std::move(program); }
  void SetPeerCheckForTesting(PeerCheck check) { peerCheck_ = std::move(check); }

  // The endpoint the desktop proxy connects to (a UUID string).
  const std::string& EndpointName() const { return endpointName_; }
  bool HasClient() const { return pipe_ != nullptr; }
  // Whether a desktop proxy reported a successful launch since this server was made.
  bool LaunchSeen() const { return launchSeen_; }
  // The init message last sent (diagnostics, tests).
  const rtcproto::InitClientMesg& LastInit() const { return lastInit_; }

  // RtcDesktopInterface.
  std::unique_ptr<RtcControlExtension> CreateClipboardExtension() override;
  std::unique_ptr<RtcDesktopVideoCapturer> CreateVideoCapturer() override;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateAudioTrack() override;
  std::unique_ptr<RtcInputInjector> CreateInputInjector() override;
  std::shared_ptr<RDClientAudioStreamPuller> GetAudioInputPuller() override;
  std::shared_ptr<RemoteEncoderFactory_Client> GetRemoteEncoderFactory() override;

  // RtcControlExtension.
  void SetControl(std::shared_ptr<RtcControl> control) override;

  // Every shared-memory frame the desktop proxy announces, on the server's thread.
  sigslot::signal1<const rtcproto::ClientCapturedSharedMemoryFrameClientMesg&> sharedMemoryFrame;
  // Every remote-bitmap frame (a placeholder whose pixels stay in the desktop proxy) and its
  // capture time, on the server's thread.
  signals::signal<void(const BitmapBuffer&, int64_t)> remoteBitmapFrame;

  // A capture proxy's start/stop switch.
  void OnCaptureStartStop(bool start);

 private:
  void SetupAudioInputPuller();
  void LaunchDesktopProxy();
  bool SessionFound(const RtcControl::AuthInfo& info,
                    const IDesktopProxyLauncher::LaunchParameters& parameters);
  std::optional<RtcControl::AuthInfo> SessionAuthInfo() const;
  IDesktopProxyLauncher::LaunchParameters MakeLaunchParameters(
      const RtcControl::AuthInfo& info) const;
  // Whether the pipe's peer is the desktop proxy this server had started.
  bool CheckPeer(LocalPipe& pipe);
  void OnLocalClientConnected(std::shared_ptr<LocalPipe> pipe);
  void OnLocalClientDisconnected();
  void SendInitMesg();
  void ReadClientMessages();
  void HandleClientMessage(const rtcproto::DesktopProxyClientMesg& message);
  void OnClientRemoteBitmapFrame(const rtcproto::ClientCapturedRemoteBitmapFrameMesg& message);
  void OnClientPermissionsReport(const rtcproto::ClientPermissionsReport& message);
  void OnClientAudioCapture(const rtcproto::ClientAudioCaptureMesg& message);
  void OnClientAudioInput(const rtcproto::ClientAudioInputMesg& message);
  void SendAudioInputState(bool active);
  void SendVideoCaptureState();
  void SendAudioCaptureState();
  void OnControlPeerAndEvent(RtcControl* control, const rtcproto::ControlPeerAndEvent& record);
  void TrackPublishedResources(const rtcproto::ControlPeerAndEvent& record);
  void WithdrawPublishedResources();
  void Send(const rtcproto::DesktopProxyServerMesg& message);

  ThreadRunner* runner_;
  rtc::scoped_refptr<RtcAudioTrack> audioTrack_;
  std::shared_ptr<SharedMem> audioCaptureBlock_;
  std::shared_ptr<RDClientAudioStreamPuller> audioInputPuller_;
  std::unique_ptr<AudioRingBufferPublisher> audioRingPublisher_;
  std::shared_ptr<RemoteEncoderFactory_Client> remoteEncoderFactory_;
  std::shared_ptr<RemoteBitmapClient> remoteBitmapClient_;
  LogComponentPtr logger_;
  std::string hostProgram_;
  bool videoCaptureWanted_ = false;
  bool shuttingDown_ = false;
  std::unique_ptr<LocalPipeWithBuffer> pipe_;
  std::shared_ptr<RtcControl> control_;
  IDesktopProxyLauncher* launcher_ = nullptr;
  SessionFinder sessionFinder_;
  PeerCheck peerCheck_;
  bool launchSeen_ = false;
  int32_t relaunchCount_ = 0;
  bool launchRequested_ = false;
  // The desktop proxy that connected last; it ends by itself once its pipe is gone.
  uint32_t clientProcessId_ = 0;
  std::string endpointName_;
  std::unique_ptr<LocalServer> listener_;
  std::unique_ptr<RtcThreadPoller> launchPoller_;
  DesktopProxyClientOptions options_;
  std::shared_ptr<ConnectConfig> config_;
  SignalConnections connections_;      // "dps"
  SignalConnections pipeConnections_;  // "dps.pipe"
  std::set<std::string> publishedResources_;
  rtcproto::InitClientMesg lastInit_;
};

}  // namespace zarn
