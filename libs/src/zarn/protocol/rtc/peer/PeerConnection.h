#pragma once

// The peer connection over the older built-in real-time stack: the road of every viewer whose
// offer does not ask for the zrtc library. It turns the signalling messages into calls of the
// stack and the stack's results back into messages, rewrites the descriptions it sends, puts
// every candidate to the candidate policy, runs the connect, description and disconnect
// timeouts, and wraps the data channels into streams.
//
// Init and every operation run on the rtc thread that called Init, which is also the stack's
// signalling thread; the stack's observer, description, statistics, data-channel and codec
// callbacks arrive there.

#include <memory>
#include <string>
#include <vector>

#include "rtc/MessageHandler.h"
#include "rtc/ScopedRefPtr.h"
#include "webrtc/PeerConnectionInterface.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/rtc/peer/DataChannelStreamInterface.h"
#include "zarn/protocol/rtc/peer/PeerConnectionVideoCodecFactories.h"
#include "zarn/protocol/rtc/peer/RtcAudioModule.h"
#include "zarn/protocol/rtc/peer/RtcIceServer.h"
#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"

namespace rtc {
class Thread;
}

namespace webrtc {
class PortAllocatorFactoryInterface;
}

namespace zarn {

class PeerConnection : public webrtc::PeerConnectionObserver,
                       public rtc::MessageHandler,
                       public RtcPeerInterface {
 public:
  // The stack's description observers, forwarding to signals.
  class SetSessionDescriptionObserverCallbacks : public webrtc::SetSessionDescriptionObserver {
   public:
    void OnSuccess() override { success(); }
    void OnFailure(const std::string& error) override { failure(error); }
    signals::signal<void()> success;
    signals::signal<void(const std::string&)> failure;
  };
  class CreateSessionDescriptionObserverCallbacks
      : public webrtc::CreateSessionDescriptionObserver {
   public:
    // Takes the description over; it is deleted when no receiver kept it.
    void OnSuccess(webrtc::SessionDescriptionInterface* desc) override;
    void OnFailure(const std::string& error) override { failure(error); }
    signals::signal<void(webrtc::SessionDescriptionInterface*&)> success;
    signals::signal<void(const std::string&)> failure;
  };
  class StatsObserverCallbacks : public webrtc::StatsObserver {
   public:
    void OnComplete(const webrtc::StatsReports& reports) override { complete(reports); }
    signals::signal<void(const webrtc::StatsReports&)> complete;
  };
  class IdentityGeneratorCallbacks : public webrtc::DTLSIdentityServiceInterface {
   public:
    bool RequestIdentity(const std::string& identityName, const std::string& commonName,
                         webrtc::DTLSIdentityRequestObserver* observer) override {
      request(identityName, commonName, observer);
      return true;
    }
    signals::signal<void(const std::string&, const std::string&,
                         webrtc::DTLSIdentityRequestObserver*)>
        request;
  };
  // A renderer of one remote video track: each frame's native handle (the frame's
  // zarn::BitmapBuffer) is raised on its frame signal, on the thread that renders.
  class VideoRenderer : public webrtc::VideoRendererInterface {
   public:
    VideoRenderer(std::string label, std::string trackId)
        : streamLabel(std::move(label)), trackId(std::move(trackId)) {}
    ~VideoRenderer() override = default;
    void SetSize(int, int, int) override {}
    void RenderFrame(const cricket::VideoFrame* frame) override;
    bool CanApplyRotation() override { return false; }

    RemoteVideoFrameSignal frame;
    const std::string streamLabel;
    const std::string trackId;
  };
  // The constraints of every offer and answer: optional "DtlsSrtpKeyAgreement" = "true".
  class PeerConnectionContraintsInterface : public webrtc::MediaConstraintsInterface {
   public:
    PeerConnectionContraintsInterface() : optional_{{"DtlsSrtpKeyAgreement", "true"}} {}
    ~PeerConnectionContraintsInterface() override = default;
    const Constraints& GetMandatory() const override { return mandatory_; }
    const Constraints& GetOptional() const override { return optional_; }

   private:
    Constraints mandatory_;
    Constraints optional_;
  };

  PeerConnection();
  ~PeerConnection() override;

  void Init(std::shared_ptr<Logger::LogComponent> logger, rtc::Thread* workerThread,
            const std::string& certificateDer, const std::string& privateKeyDer,
            const std::vector<RtcIceServer>& iceServers,
            webrtc::PortAllocatorFactoryInterface* allocatorFactory,
            const std::string& connectionId, const std::string& secondId,
            webrtc::PeerConnectionInterface::IceTransportsType iceTransports);

  // The text sent for a description: "goog-remb" and "a=sendonly" lines removed, the Opus
  // parameters appended to "fmtp:111" lines.
  static std::string MungeSdp(const std::string& sdp, uint32_t opusBitrate);
  // Names of the stack's states, as the logs show them.
  static const char* SignalingStateName(int state);
  static const char* IceConnectionStateName(int state);

  // Whether Init made the stack's connection.
  bool HasStackConnection() const { return connection_ != nullptr; }

  // webrtc::PeerConnectionObserver
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState newState) override;
  void OnStateChange(StateType stateChanged) override;
  void OnAddStream(webrtc::MediaStreamInterface* stream) override;
  void OnRemoveStream(webrtc::MediaStreamInterface* stream) override;
  void OnDataChannel(webrtc::DataChannelInterface* channel) override;
  void OnRenegotiationNeeded() override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState newState) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState newState) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceComplete() override;

  // rtc::MessageHandler
  void OnMessage(rtc::Message*) override {}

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
  void SetDescriptionTimeout(uint32_t ms) override { descriptionTimeoutMs_ = ms; }
  void SetDisconnectTimeout(uint32_t ms) override { disconnectTimeoutMs_ = ms; }
  void SetOpusBitrate(uint32_t bps) override { opusBitrate_ = bps; }
  void SetBitrates(std::optional<uint32_t> start, std::optional<uint32_t> min,
                   std::optional<uint32_t> max) override;
  void RequestStats() override;
  bool AddStreams(const std::string& streamLabel, const std::string& videoTrackId,
                  RtcDesktopVideoCapturer* capturer, const std::string& audioTrackId,
                  webrtc::AudioTrackInterface* audioTrack, bool startSuspended) override;
  RemoteVideoFrameSignal* GetRemoteVideoFrameSignal(const std::string& streamLabel,
                                                    const std::string& trackId) override;

  // The statistics conversion: per report its type and its values of kinds 0 to 5.
  static std::vector<WebrtcStat> ConvertStats(const webrtc::StatsReports& reports);

 private:
  void RequestIdentity(const std::string& identityName, const std::string& commonName,
                       webrtc::DTLSIdentityRequestObserver* observer);
  void OnCreateSuccess(webrtc::SessionDescriptionInterface*& desc);
  void OnCreateFailure(const std::string& error);
  void OnSetSuccess();
  void OnSetFailure(const std::string& error);
  void OnStats(const webrtc::StatsReports& reports);
  void OnCreateEncoder(webrtc::VideoCodecType type, webrtc::VideoEncoder** encoder);
  void OnCreateDecoder(webrtc::VideoCodecType type, webrtc::VideoDecoder** decoder);
  void SendMessage(PeerSignalType type, const connect::PeerConnectionMesg& message);
  void TakeMediaDown();
  void CancelTimeouts();
  void DumpStream(webrtc::MediaStreamInterface* stream);
  template <typename F>
  void Subscribe(auto& signal, F slot) {
    connections_.Add(signal.connect(
        SignalConnections::SameThreadWithLifetimeCheck(connections_, std::move(slot))));
  }

  std::shared_ptr<Logger::LogComponent> log_;
  TrackedRunner tasks_;
  TrackedRunner timeouts_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<SetSessionDescriptionObserverCallbacks> setObserver_;
  rtc::scoped_refptr<CreateSessionDescriptionObserverCallbacks> createObserver_;
  rtc::scoped_refptr<StatsObserverCallbacks> statsObserver_;
  rtc::scoped_refptr<RtcAudioModule> audioModule_;
  std::vector<rtc::scoped_refptr<DataChannelStreamInterface>> streams_;
  std::vector<std::unique_ptr<VideoRenderer>> renderers_;
  // Handed to the stack at Init, which owns them from then on.
  PeerConnectionVideoEncoderFactory* encoderFactory_ = nullptr;
  PeerConnectionVideoDecoderFactory* decoderFactory_ = nullptr;
  IdentityGeneratorCallbacks* identityService_ = nullptr;
  bool remoteDescriptionSeen_ = false;
  bool maySendClose_ = false;
  bool closed_ = false;
  uint32_t opusBitrate_ = 64000;
  ThreadRunner* runner_ = nullptr;
  PeerConnectionContraintsInterface constraints_;
  std::string peerId_;
  std::string connectionId_;
  std::string secondId_;
  std::string certificate_;
  std::string privateKey_;
  SignalConnections connections_;
  TimeVal connectTimeout_ = TimeVal::FromSeconds(25);
  uint32_t descriptionTimeoutMs_ = 60000;
  uint32_t disconnectTimeoutMs_ = 30000;
  bool disconnectTimerArmed_ = false;
  bool wasConnected_ = false;
  int32_t lastIceState_ = webrtc::PeerConnectionInterface::kIceConnectionClosed;
  int32_t lastSignalingState_ = webrtc::PeerConnectionInterface::kClosed;
};

}  // namespace zarn
