#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "CallbackSlot.h"
#include "Object.h"
#include "RtpObjects.h"
#include "api/peer_connection_interface.h"
#include "p2p/client/basic_port_allocator.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

class DataChannelObject;
class ConnectionEventLog;

class FactoryObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::Factory;
  explicit FactoryObject(rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory)
      : Object(kKind), factory(std::move(factory)) {}
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;

 private:
  ~FactoryObject() override;
};

// The engine channels of one connection and their handle objects, looked up weakly: one
// handle object per engine channel, because it owns the engine observer.
struct ChannelMap {
  std::mutex mutex;
  std::map<webrtc::DataChannelInterface*, DataChannelObject*> channels;
};

// Wraps an engine channel: the existing handle object (+1) or a new one.
DataChannelObject* WrapChannel(const std::shared_ptr<ChannelMap>& map,
                               rtc::scoped_refptr<webrtc::DataChannelInterface> channel);

class PeerConnectionObject final : public Object, public webrtc::PeerConnectionObserver {
 public:
  static constexpr Kind kKind = Kind::PeerConnection;
  explicit PeerConnectionObject(FactoryObject* factory);

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  cricket::BasicPortAllocator* allocator = nullptr;  // the engine's, while `pc` lives
  std::shared_ptr<ChannelMap> channels = std::make_shared<ChannelMap>();
  const std::shared_ptr<SenderStates> senders = std::make_shared<SenderStates>();

  std::shared_ptr<CallbackSlot<int>> onConnectionChange = CallbackSlot<int>::Make();
  std::shared_ptr<CallbackSlot<int>> onSignalingChange = CallbackSlot<int>::Make();
  std::shared_ptr<CallbackSlot<ZRTC_IceCandidateOpaque*>> onIceCandidate =
      CallbackSlot<ZRTC_IceCandidateOpaque*>::Make();
  std::shared_ptr<CallbackSlot<uint32_t>> onNegotiationNeeded = CallbackSlot<uint32_t>::Make();
  std::shared_ptr<CallbackSlot<ZRTC_DataChannelOpaque*>> onDataChannel =
      CallbackSlot<ZRTC_DataChannelOpaque*>::Make();
  std::shared_ptr<CallbackSlot<ZRTC_PeerConnectionStatsOpaque*>> onStats =
      CallbackSlot<ZRTC_PeerConnectionStatsOpaque*>::Make();
  std::shared_ptr<CallbackSlot<ZRTC_RtpTransceiverOpaque*>> onTrack =
      CallbackSlot<ZRTC_RtpTransceiverOpaque*>::Make();
  std::shared_ptr<CallbackSlot<ZRTC_RtpReceiverOpaque*>> onRemoveTrack =
      CallbackSlot<ZRTC_RtpReceiverOpaque*>::Make();
  // The older stack's audio-payload callback; once asked for, every audio receiver is tapped.
  std::shared_ptr<CallbackSlot<>> onAudioPayload = CallbackSlot<>::Make();
  std::mutex audioTapMutex;
  bool audioTapped = false;

  // The library's own event log, replacing one started before.
  void StartEventLog(std::unique_ptr<ConnectionEventLog> log);
  void RecordEvent(const std::string& event, const std::string& value);

  // webrtc::PeerConnectionObserver, on the signalling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override;
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  void OnNegotiationNeededEvent(uint32_t eventId) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;

 private:
  ~PeerConnectionObject() override;
  void LastReleased() override;

  FactoryObject* factory_;
  std::mutex eventLogMutex_;
  std::unique_ptr<ConnectionEventLog> eventLog_;
};

// Puts the audio-payload tap of `slot` on an audio receiver (nothing for a video one).
void TapAudioPayloads(const std::shared_ptr<CallbackSlot<>>& slot,
                      const rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver);

// A statistics report (+1) of the given JSON text.
ZRTC_PeerConnectionStatsOpaque* MakeStats(std::string json);

// The journal's view of a configuration record: secrets masked.
std::string DescribeConfiguration(const ZRTC_RTCConfiguration& record);

// Fills an engine configuration from the record; false with a reason on bad input.
bool ReadConfiguration(const ZRTC_RTCConfiguration& record,
                       webrtc::PeerConnectionInterface::RTCConfiguration* config,
                       std::string* error);

}  // namespace zrtcimpl
