#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SharedMem.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/RemoteConfig.h"
#include "zarn/platform/win/LocalUser.h"
#include "zarn/platform/win/SessionChangeNotify.h"
#include "zarn/protocol/messages/desktop_proxy.pb.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Server.h"
#include "zarn/protocol/rtc/frames/SharedMemoryCPUCompositor.h"
#include "zarn/protocol/rtc/proxy/desktop/DesktopProxyParts.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

// The main object of the desktop proxy: connects back to the RTC session proxy through the
// endpoint named on the command line, takes the init message, builds the desktop's components
// in the user's session, carries their traffic over the pipe and finishes when the connection
// ends or the session no longer suits it.
//
// Threading: built on its runner (by default the rtc thread that constructs it); every slot runs
// there unless it says otherwise. Captured frames are handled on the capturer's thread, audio
// reports and pulls on the audio threads, relayed control traffic on the hub's thread; all of
// them only send. Destroy it on its runner.
class RtcDesktopProxy_Client : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  using EndpointFactory = std::function<std::unique_ptr<LocalEndpoint>(const std::string& name)>;

  // `parts` makes the desktop's components (null: none available); `runner` null takes the
  // current rtc thread's runner.
  explicit RtcDesktopProxy_Client(const LogComponentPtr& log,
                                  std::shared_ptr<desktopproxy::DesktopProxyParts> parts = nullptr,
                                  ThreadRunner* runner = nullptr);
  ~RtcDesktopProxy_Client() override;
  RtcDesktopProxy_Client(const RtcDesktopProxy_Client&) = delete;
  RtcDesktopProxy_Client& operator=(const RtcDesktopProxy_Client&) = delete;

  // How long Start waits for the connection before it stops the client.
  static const TimeVal kConnectTimeout;

  // Connects to the RTC session proxy's endpoint; a failure, or no connection within
  // kConnectTimeout, stops the client, with no retry.
  void Start(const std::string& endpointName);
  // Finishes the client once: stops the session notifications, the audio, the pointer updates
  // and restores the physical screen, then emits Finished. Later calls do nothing.
  void Stop();
  bool IsStopped() const { return stopped_; }

  const std::shared_ptr<RtcControl>& GetControl() const { return control_; }
  const LogComponentPtr& Log() const { return log_; }
  // The frames the desktop's encoders read, while there is a video desktop. On the runner.
  const std::shared_ptr<RemoteBitmapServer>& GetRemoteBitmapServer() const {
    return remoteBitmapServer_;
  }

  // Tests connect through their own endpoint instead of a local socket.
  void SetEndpointFactoryForTesting(EndpointFactory factory) {
    endpointFactory_ = std::move(factory);
  }

  // Emitted once, on the runner, at the end of Stop. Subscribe through SignalConnections.
  signals::signal<void()> Finished;

 private:
  using ServerMesg = rtcproto::DesktopProxyServerMesg;

  void OnLocalServerConnected(std::shared_ptr<LocalPipe> pipe);
  void OnConnectError();
  void OnDisconnected();
  // Every complete message buffered, handled once the buffer's mutex is released.
  void ReadServerMessages();
  void HandleServerMessage(const ServerMesg& message);
  void OnVideoCapture(const rtcproto::StartStopVidCaptureServerMesg& message);
  void OnInitMesg(const rtcproto::InitClientMesg& init);
  void SetDesktop(bool withDesktop);
  void SetUpVideo();
  void SetUpPhysicalScreenControl();
  void SetUpWatermark();
  void CheckSession();
  void OnRemoteBitmapClient(const graphics::remote::RemoteBitmapClientMesg& message);
  void OnRemoteEncoderClient(const rtcproto::RemoteEncoderClientMesg& message);

  // Senders; any thread.
  bool Send(const rtcproto::DesktopProxyClientMesg& message);
  void OnControlRelay(RtcControl* control, const rtcproto::ControlPeerAndEvent& record);
  void OnCapturedFrame(const BitmapBuffer& frame, int64_t captureTime);
  void SendSharedMemoryFrame(const SharedMemoryCPUCompositor::ComposedFrame& frame);
  void SendRemoteBitmapMessage(const graphics::remote::RemoteBitmapServerMesg& message);
  void SendRemoteEncoderMessage(const rtcproto::RemoteEncoderServerMesg& message);

  // Audio (RtcDesktopProxy_ClientAudio.cpp).
  void OnAudioCaptureStartStop(bool start);
  void SendAudioCaptureReport(const PCMAudioFormat& format);
  void SendAudioInputInitMesg();
  void OnAudioInputPulled(const RDClientAudioStreamDescription& description, unsigned frames,
                          void* data);
  void OnServerAudioInput(const rtcproto::ServerAudioInputMesg& message);
  void StopAudio();

  LogComponentPtr log_;
  std::shared_ptr<desktopproxy::DesktopProxyParts> parts_;
  ThreadRunner* runner_;
  std::shared_ptr<RtcControl> control_;
  std::unique_ptr<LocalPipeWithBuffer> pipe_;
  // The pipe for the senders on other threads; set on the runner, never cleared before the
  // connections below are dropped.
  std::atomic<LocalPipeWithBuffer*> output_{nullptr};
  std::unique_ptr<desktopproxy::VideoCapturer> videoCapturer_;
  std::unique_ptr<desktopproxy::InputInjector> inputInjector_;
  std::unique_ptr<RtcControlExtension> clipboard_;
  std::unique_ptr<RtcControlExtension> pointerUpdates_;
  std::unique_ptr<RtcControlExtension> displayChanger_;
  std::unique_ptr<RemoteReadonlyConfig> config_;
  std::unique_ptr<desktopproxy::PhysicalScreenControl> physicalScreenControl_;
  std::unique_ptr<desktopproxy::DisplayCaptureController> captureController_;
  std::unique_ptr<desktopproxy::DisplayWatermark> watermark_;
  std::unique_ptr<RemoteEncoderFactory_Server> remoteEncoderServer_;
  std::shared_ptr<RemoteBitmapServer> remoteBitmapServer_;
  std::optional<RDClientAudioStreamDescription> lastAudioInput_;  // the playback's thread only
  bool stopped_ = false;
  bool connected_ = false;  // the endpoint answered; the connect timeout no longer applies
  SharedMem audioCaptureBlock_;
  std::unique_ptr<desktopproxy::AudioCapture> audioCapture_;
  SharedMem audioInputBlock_;
  AudioRingBuffer audioInputRing_;
  std::shared_ptr<AudioRingBufferConsumer> ringConsumer_;
  std::shared_ptr<RDClientAudioStreamPuller> puller_;
  std::unique_ptr<desktopproxy::AudioPlayback> playback_;
  std::unique_ptr<SharedMemoryCPUCompositor> compositor_;
  std::unique_ptr<SessionChangeNotify> notifier_;
  bool notificationsStarted_ = false;
  std::atomic<bool> lockScreenOnly_{false};
  std::optional<LocalUser> sessionUser_;
  // The init message's flags; all on until it arrives.
  bool input_ = true;
  bool video_ = true;
  bool clipboardFlag_ = true;
  bool displayChanges_ = true;
  bool audioInput_ = true;
  bool virtualDisplays_ = true;
  bool physicalScreen_ = true;
  uint32_t maxAudioChannels_ = 8;
  std::atomic<bool> sharedMemoryCapture_{false};
  EndpointFactory endpointFactory_;
  SignalConnections connections_;  // "dpc"
  std::unique_ptr<LocalEndpoint> endpoint_;
  std::unique_ptr<LocalClient> localClient_;
};

}  // namespace zarn
