#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rtc/RefCount.h"
#include "rtc/ScopedRefPtr.h"
#include "webrtc/DataChannelInterface.h"
#include "webrtc/Jsep.h"
#include "webrtc/MediaStreamInterface.h"
#include "webrtc/StatsTypes.h"

namespace cricket {
class VideoCapturer;
class WebRtcVideoDecoderFactory;
class WebRtcVideoEncoderFactory;
}  // namespace cricket

namespace rtc {
class Thread;
}

namespace webrtc {

class AudioDeviceModule;
class PortAllocatorFactoryInterface;

// Key/value constraints of offers and answers, a mandatory and an optional list.
class MediaConstraintsInterface {
 public:
  struct Constraint {
    std::string key;
    std::string value;
  };
  using Constraints = std::vector<Constraint>;

  virtual const Constraints& GetMandatory() const = 0;
  virtual const Constraints& GetOptional() const = 0;

 protected:
  virtual ~MediaConstraintsInterface() = default;
};

// The answer to an identity request: the DER certificate and DER private key the connection
// presents in DTLS, or a failure code.
class DTLSIdentityRequestObserver : public rtc::RefCountInterface {
 public:
  virtual void OnFailure(int error) = 0;
  virtual void OnSuccess(const std::string& derCert, const std::string& derPrivateKey) = 0;

 protected:
  ~DTLSIdentityRequestObserver() override = default;
};

// Where a connection gets its DTLS identity. The connection that is given the service owns it.
class DTLSIdentityServiceInterface {
 public:
  // True when the request is under way; the answer comes through the observer.
  virtual bool RequestIdentity(const std::string& identityName, const std::string& commonName,
                               DTLSIdentityRequestObserver* observer) = 0;
  virtual ~DTLSIdentityServiceInterface() = default;
};

class PeerConnectionObserver;

// The stack's peer connection. Its observer, description, statistics and data-channel callbacks
// arrive on the signalling thread of its factory.
class PeerConnectionInterface : public rtc::RefCountInterface {
 public:
  enum SignalingState {
    kStable = 0,
    kHaveLocalOffer = 1,
    kHaveLocalPrAnswer = 2,
    kHaveRemoteOffer = 3,
    kHaveRemotePrAnswer = 4,
    kClosed = 5,
  };
  enum IceGatheringState {
    kIceGatheringNew = 0,
    kIceGatheringGathering = 1,
    kIceGatheringComplete = 2,
  };
  enum IceConnectionState {
    kIceConnectionNew = 0,
    kIceConnectionChecking = 1,
    kIceConnectionConnected = 2,
    kIceConnectionCompleted = 3,
    kIceConnectionFailed = 4,
    kIceConnectionDisconnected = 5,
    kIceConnectionClosed = 6,
  };
  enum StatsOutputLevel { kStatsOutputLevelStandard = 0, kStatsOutputLevelDebug = 1 };

  // Which candidates a connection gathers and uses. kHostOnly is the host's own addition.
  enum IceTransportsType {
    kNone = 0,
    kRelay = 1,
    kNoHost = 2,
    kAll = 3,
    kHostOnly = 4,
  };

  struct IceServer {
    std::string uri;
    std::string username;
    std::string password;
  };
  struct RTCConfiguration {
    std::vector<IceServer> servers;
    IceTransportsType type = kAll;
  };

  virtual rtc::scoped_refptr<StreamCollectionInterface> local_streams() = 0;
  virtual rtc::scoped_refptr<StreamCollectionInterface> remote_streams() = 0;
  virtual bool AddStream(MediaStreamInterface* stream) = 0;
  virtual void RemoveStream(MediaStreamInterface* stream) = 0;
  // Null when the stack refuses the channel.
  virtual rtc::scoped_refptr<DataChannelInterface> CreateDataChannel(
      const std::string& label, const DataChannelInit* config) = 0;
  virtual bool GetStats(StatsObserver* observer, MediaStreamTrackInterface* track,
                        StatsOutputLevel level) = 0;
  virtual void CreateOffer(CreateSessionDescriptionObserver* observer,
                           const MediaConstraintsInterface* constraints) = 0;
  virtual void CreateAnswer(CreateSessionDescriptionObserver* observer,
                            const MediaConstraintsInterface* constraints) = 0;
  // Both take ownership of the description.
  virtual void SetLocalDescription(SetSessionDescriptionObserver* observer,
                                   SessionDescriptionInterface* desc) = 0;
  virtual void SetRemoteDescription(SetSessionDescriptionObserver* observer,
                                    SessionDescriptionInterface* desc) = 0;
  // False when the candidate cannot be used (no remote description, or the stack refuses it).
  virtual bool AddIceCandidate(const IceCandidateInterface* candidate) = 0;
  virtual SignalingState signaling_state() = 0;
  virtual IceConnectionState ice_connection_state() = 0;
  virtual IceGatheringState ice_gathering_state() = 0;
  virtual void Close() = 0;

 protected:
  ~PeerConnectionInterface() override = default;
};

// Candidate filter bits of the port allocator.
constexpr uint32_t CF_NONE = 0;
constexpr uint32_t CF_HOST = 1;
constexpr uint32_t CF_REFLEXIVE = 2;
constexpr uint32_t CF_RELAY = 4;
constexpr uint32_t CF_ALL = CF_HOST | CF_REFLEXIVE | CF_RELAY;

// The allocator's candidate filter for a transports type; none for an unknown value.
constexpr uint32_t CandidateFilterFor(int type) {
  switch (type) {
    case PeerConnectionInterface::kRelay:
      return CF_RELAY;
    case PeerConnectionInterface::kNoHost:
      return CF_REFLEXIVE | CF_RELAY;
    case PeerConnectionInterface::kAll:
      return CF_ALL;
    case PeerConnectionInterface::kHostOnly:
      return CF_HOST;
    default:
      return CF_NONE;
  }
}

// The connection's callbacks, on the signalling thread. OnStateChange(kSignalingState) follows
// each signalling change and OnStateChange(kIceState) each ICE change; OnIceComplete follows
// gathering complete.
class PeerConnectionObserver {
 public:
  enum StateType { kSignalingState = 0, kIceState = 1 };

  virtual void OnSignalingChange(PeerConnectionInterface::SignalingState newState) = 0;
  virtual void OnStateChange(StateType stateChanged) = 0;
  virtual void OnAddStream(MediaStreamInterface* stream) = 0;
  virtual void OnRemoveStream(MediaStreamInterface* stream) = 0;
  virtual void OnDataChannel(DataChannelInterface* channel) = 0;
  virtual void OnRenegotiationNeeded() = 0;
  virtual void OnIceConnectionChange(PeerConnectionInterface::IceConnectionState newState) = 0;
  virtual void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState newState) = 0;
  virtual void OnIceCandidate(const IceCandidateInterface* candidate) = 0;
  virtual void OnIceComplete() = 0;

 protected:
  virtual ~PeerConnectionObserver() = default;
};

class PeerConnectionFactoryInterface : public rtc::RefCountInterface {
 public:
  // Asks the identity service (which it takes over) for the DTLS identity; calls made on the
  // connection before the identity arrives are queued in order. Null when the engine refuses.
  virtual rtc::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(
      const PeerConnectionInterface::RTCConfiguration& configuration,
      const MediaConstraintsInterface* constraints, PortAllocatorFactoryInterface* allocatorFactory,
      DTLSIdentityServiceInterface* identityService, PeerConnectionObserver* observer) = 0;
  virtual rtc::scoped_refptr<MediaStreamInterface> CreateLocalMediaStream(
      const std::string& label) = 0;
  // The source owns the capturer and starts it with its best format.
  virtual rtc::scoped_refptr<VideoSourceInterface> CreateVideoSource(
      cricket::VideoCapturer* capturer, const MediaConstraintsInterface* constraints) = 0;
  virtual rtc::scoped_refptr<VideoTrackInterface> CreateVideoTrack(
      const std::string& id, VideoSourceInterface* source) = 0;

 protected:
  ~PeerConnectionFactoryInterface() override = default;
};

// Null (with an error line) when no engine is available. The factory owns and deletes both
// codec factories; the stack calls them on the worker thread.
rtc::scoped_refptr<PeerConnectionFactoryInterface> CreatePeerConnectionFactory(
    rtc::Thread* workerThread, rtc::Thread* signalingThread, AudioDeviceModule* audioDevice,
    cricket::WebRtcVideoEncoderFactory* encoderFactory,
    cricket::WebRtcVideoDecoderFactory* decoderFactory);

}  // namespace webrtc
