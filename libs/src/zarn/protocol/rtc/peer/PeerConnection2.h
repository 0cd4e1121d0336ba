#pragma once

// The peer connection over the zrtc library. The peer connections server makes one for every
// viewer offer that asks for this library, calls Init on its runner and then drives it only
// through RtcPeerInterface.
//
// Everything runs on the runner given to Init: the owner's calls, the library's callbacks
// (posted there through one cancellable holder), the timers, and the results of TURN discovery
// and of the gateway lookup. Only the frames of remote video tracks and the encoder-selector
// events run on the library's own threads.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/ProxyInfo.h"
#include "rtc/RefCountedObject.h"
#include "webrtc/PeerConnectionInterface.h"
#include "webrtc/PortAllocatorFactory.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/net/HostEndpoint.h"
#include "zarn/protocol/rtc/peer/Bridge_RtcAudioTrackToAudioTrackSource.h"
#include "zarn/protocol/rtc/peer/Bridge_VideoCapturerToVideoTrackSource.h"
#include "zarn/protocol/rtc/peer/Bridge_ZRTCDataChannelToStream.h"
#include "zarn/protocol/rtc/peer/PC2VideoEncoderSelector.h"
#include "zarn/protocol/rtc/peer/PeerConnectionAudioPullerImpl.h"
#include "zarn/protocol/rtc/peer/RtcEventLogCollector.h"
#include "zarn/protocol/rtc/peer/RtcIceServer.h"
#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"

namespace zarn {

class PeerConnection2 : public RtcPeerInterface {
 public:
  using DataChannelStream = rtc::RefCountedObject<Bridge_ZRTCDataChannelToStream>;

  explicit PeerConnection2(std::shared_ptr<Logger::LogComponent> log);
  ~PeerConnection2() override;

  // Once, on `runner`, right after construction. The allocator factory is not used. Without an
  // identity or a library connection the object stays usable and answers as one without a
  // connection.
  void Init(ThreadRunner* runner, const std::string& certificateDer,
            const std::string& privateKeyDer, const std::vector<RtcIceServer>& iceServers,
            webrtc::PortAllocatorFactoryInterface* allocatorFactory,
            const std::string& connectionId, const std::string& secondId,
            webrtc::PeerConnectionInterface::IceTransportsType iceTransports, int minPort,
            int maxPort, const rtc::ProxyInfo& proxy,
            std::unique_ptr<zrtc::ZarnVideoEncoderFactory> encoderFactory,
            std::unique_ptr<zrtc::ZarnVideoDecoderFactory> decoderFactory,
            zrtc::ZarnAudioDecoderFactory audioDecoderFactory,
            const std::string& eventLogDirectory);

  // RtcPeerInterface
  void OnReceivedSignalFromPeer(const std::string& peerId, const std::string& message) override;
  rtc::scoped_refptr<ConnectStreamInterface> CreateDataChannel(
      const std::string& label, const webrtc::DataChannelInit* options) override;
  rtc::scoped_refptr<ConnectStreamInterface> CreateDataChannel(const std::string& label) override;
  bool OwnsStream(const rtc::StreamInterface* stream) override;
  void SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller> puller,
                      const TimeVal& gap) override;
  const std::string& GetPeerId() override { return peerId_; }
  const std::string& GetConnectionId() override { return connectionId_; }
  const std::string& GetSecondId() override { return secondId_; }
  void ConnectToPeer(const std::string& peerId) override;
  ThreadRunner* GetRunner() override { return runner_; }
  int32_t GetConnectionState() override;
  void Close(CloseReason reason) override;
  bool SuspendLocalVideo(const std::string& trackId, bool suspend) override;
  void SetConnectTimeout(const TimeVal& timeout) override { connectTimeout_ = timeout; }
  void SetDescriptionTimeout(uint32_t ms) override {
    descriptionTimeout_ = TimeVal::FromMilliseconds(ms);
  }
  void SetDisconnectTimeout(uint32_t ms) override {
    disconnectTimeout_ = TimeVal::FromMilliseconds(ms);
  }
  void SetGatewayHint(const HostEndpoint& gateway) override { gatewayHint_ = gateway; }
  void SetOpusBitrate(uint32_t bps) override { opusBitrate_ = bps; }
  void SetBitrates(std::optional<uint32_t> start, std::optional<uint32_t> min,
                   std::optional<uint32_t> max) override;
  void RequestStats() override {}
  bool AddStreams(const std::string& streamLabel, const std::string& videoTrackId,
                  RtcDesktopVideoCapturer* capturer, const std::string& audioTrackId,
                  webrtc::AudioTrackInterface* audioTrack, bool startSuspended) override;
  bool IsZrtcConnection() override { return true; }
  bool SetSendingCodec(std::string trackId, VideoCodec codec) override;
  bool SetSendingCodec(std::string trackId, int32_t audioCodec) override;
  int32_t GetStackKind() override { return kStackKind; }
  zrtc::ZarnVideoEncoderFactory* GetVideoEncoderFactory() override { return encoderFactory_.get(); }
  zrtc::ZarnVideoDecoderFactory* GetVideoDecoderFactory() override { return decoderFactory_.get(); }
  RemoteVideoFrameSignal* GetRemoteVideoFrameSignal(const std::string& streamLabel,
                                                    const std::string& trackId) override;

  static constexpr int32_t kStackKind = 8;
  static constexpr size_t kMaxIceServers = 64;
  static constexpr size_t kMaxIdentities = 4;

  // The field-trial text handed to the library: every pair as "name/value/", in byte order of
  // the names.
  static std::string FieldTrialsText();
  // ";stereo=1" after every "minptime=10;useinbandfec=1" of the text's lines.
  static std::string AddStereo(const std::string& sdp);
  // The transport policy of the library for a transports type.
  static int32_t TransportPolicyFor(int32_t iceTransports);
  // The gateway host candidate line for address number `index` of the resolved list.
  static std::string GatewayCandidateLine(size_t index, const IPAddress& address);
  // The event-log file of a connection in `directory`.
  static std::string EventLogPath(const std::string& directory, const std::string& connectionId);

  // For tests: the library connection (null without one), whether TURN discovery still holds
  // the incoming signals, and the channel count an audio track's bridge converts to (0: none).
  ZRTC_PeerConnectionOpaque* connectionHandle() const { return connection_.handle(); }
  bool TurnDiscoveryRunning() const { return turnDiscoveryRunning_; }
  int32_t AudioTargetChannels(const std::string& trackId) const;

 private:
  struct RemoteVideoSink {
    RemoteVideoFrameSignal frames;
    zrtc::VideoTrackSource source;
    zrtc::VideoSink sink;
    std::string trackId;
  };

  // Set-up.
  static void ApplyFieldTrialsOnce();
  bool AddIdentity(const std::string& certificateDer, const std::string& privateKeyDer);
  void AddIceServers(const std::vector<RtcIceServer>& servers);
  void ClearIceServers();
  void SetProxy(const rtc::ProxyInfo& proxy);
  void RegisterCallbacks();
  void StartEventLog(const std::string& directory);
  void StartTurnDiscovery(const std::vector<RtcIceServer>& servers);
  void OnTurnDiscoveryResult(const std::vector<RtcIceServer>& servers);
  void FinishTurnDiscovery();
  void SetupVideoEventCallbacks();
  // Posts a library callback's work to the runner, unless Close dropped the holder meanwhile.
  void PostCallback(Task task);

  // Signalling.
  void OnReceivedSignalFromPeerInternal(const std::string& peerId, const std::string& message);
  void HandleRemoteDescription(const std::string& peerId,
                               const connect::PeerConnectionSdpMesg& sdp);
  void OnRemoteDescriptionSet(const zrtc::Error& error, bool offer);
  void OnAnswerCreated(const zrtc::Error& error, const zrtc::SessionDescription& answer);
  void OnLocalAnswerSet(const zrtc::Error& error);
  void ProcessCandidateQueue();
  void AddRemoteIceCandidate(const connect::PeerConnectionIceCandidateMesg& candidate, bool queued);
  void OnLocalIceCandidate(const zrtc::IceCandidate& candidate);
  std::optional<zrtc::SessionDescription> MutateSessionDescription(
      const zrtc::SessionDescription& description);
  void StartRenegotiation(uint32_t event);
  void OnOfferCreated(const zrtc::Error& error, const zrtc::SessionDescription& offer);
  void OnConnectionStateChanged(int32_t state);
  void OnSignalingStateChanged(int32_t state);
  void StartGatewayUdpResolution();
  void OnGatewayResolved(const std::vector<IPAddress>& addresses);
  void InjectGatewayCandidate();
  void SendSessionDescription();
  void SendIceCandidate(const zrtc::IceCandidate& candidate);
  void SendCloseMessage(CloseReason reason);
  void Send(PeerSignalType type, const connect::PeerConnectionMesg& message);

  // Media.
  void OnTrack(const zrtc::RtpTransceiver& transceiver);
  void OnRemoveTrack(const zrtc::RtpReceiver& receiver);
  void OnDataChannel(zrtc::DataChannel channel);
  void ProcessCodecSwitchQueue();
  // Switches the sending codec of the track of `kind` to the first negotiated entry of that
  // name (and channel count, when given); logs and answers false when it cannot.
  bool SwitchCodec(const std::string& trackId, const char* kind, const std::string& name,
                   std::optional<int32_t> channels);

  std::shared_ptr<Logger::LogComponent> log_;
  std::shared_ptr<Logger::LogComponent> eventLogLog_;
  std::string peerId_;
  std::string connectionId_;
  std::string secondId_;
  std::unique_ptr<zrtc::ZarnVideoEncoderFactory> encoderFactory_;
  std::unique_ptr<zrtc::ZarnVideoDecoderFactory> decoderFactory_;
  std::unique_ptr<RtcEventLogCollector> eventLogCollector_;
  std::shared_ptr<VideoEventSignals> selectorSignals_ = std::make_shared<VideoEventSignals>();
  std::vector<std::unique_ptr<PC2VideoEncoderSelector>> encoderSelectors_;
  std::vector<std::pair<std::string, std::string>> queuedSignals_;
  zrtc::PeerConnectionFactory factory_;
  PeerConnectionAudioPullerImpl audioPuller_;
  // Whether the viewer's audio track has arrived: a puller handed over later (the desktop proxy
  // comes up after the viewer's first offer) starts active then.
  std::atomic<bool> remoteAudio_{false};
  zrtc::ZarnAudioDecoderFactory audioDecoderFactory_;
  zrtc::ZarnAudioDeviceModule audioDeviceModule_;
  zrtc::PeerConnection connection_;
  ZRTC_RTCConfiguration configuration_{};
  std::list<std::string> certificateTexts_;  // what the identity entries point into
  std::list<std::string> iceServerTexts_;    // what the ICE server entries point into
  bool turnDiscoveryRunning_ = false;
  int32_t lastConnectionState_ = 0;
  RunnerPoller statsPoller_;
  SignalConnections connections_;        // inline slots (selector events)
  SignalConnections runnerConnections_;  // bound to the runner by Init
  TimeVal connectTimeout_ = TimeVal::FromSeconds(25);
  TimeVal descriptionTimeout_ = TimeVal::FromSeconds(60);
  TimeVal disconnectTimeout_ = TimeVal::FromSeconds(30);
  TimeVal turnDiscoveryTimeout_ = TimeVal::FromSeconds(1);
  TrackedRunner connectTimer_;
  TrackedRunner descriptionTimer_;
  TrackedRunner disconnectTimer_;
  TrackedRunner discoveryTimer_;
  std::mutex callbackMutex_;  // library threads post through the holder while Close cancels it
  TrackedRunner callbacks_;   // guarded by callbackMutex_
  bool descriptionTimerStarted_ = false;
  bool negotiationPending_ = false;
  bool maySendClose_ = false;
  bool closed_ = false;
  std::vector<rtc::scoped_refptr<DataChannelStream>> dataChannelStreams_;
  uint32_t opusBitrate_ = 64000;
  std::vector<std::unique_ptr<Bridge_VideoCapturerToVideoTrackSource>> capturerBridges_;
  std::vector<std::unique_ptr<Bridge_RtcAudioTrackToAudioTrackSource>> audioBridges_;
  std::list<std::unique_ptr<RemoteVideoSink>> remoteVideoSinks_;
  bool initiator_ = false;
  bool remoteAnswerPending_ = false;
  bool makingOffer_ = false;
  bool remoteCandidatesDirect_ = false;
  std::vector<connect::PeerConnectionIceCandidateMesg> candidateQueue_;
  bool descriptionsComplete_ = false;
  std::optional<HostEndpoint> gatewayHint_;
  std::vector<IPAddress> gatewayAddresses_;
  bool gatewayInjected_ = false;
  std::vector<std::pair<std::string, VideoCodec>> codecSwitchQueue_;
  bool codecSwitchHold_ = false;
  ThreadRunner* runner_ = nullptr;
};

}  // namespace zarn
