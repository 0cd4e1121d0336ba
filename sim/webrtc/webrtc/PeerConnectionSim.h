#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/ProxyInfo.h"
#include "webrtc/PeerConnectionInterface.h"
#include "webrtc/VideoCodec.h"

namespace cricket {
class VideoFrame;
}

// Control side of the peer connection layer, for tests only. The scripted engine serves
// connections from canned descriptions; every callback it raises is posted to the signalling
// thread, in the order the controls were called.
namespace webrtc::sim {

// Which engine the next factory uses; the real one by default.
void UseScriptedEngine(bool scripted);
bool UsingScriptedEngine();

// The next factory, connection, offer or answer, set-description, remote candidate or data
// channel fails.
void FailNextFactory();
void FailNextPeerConnection();
void FailNextCreateDescription(const std::string& error = "scripted failure");
void FailNextSetDescription(const std::string& error = "scripted failure");
void RefuseNextCandidate();
void RefuseNextDataChannel();

// What a scripted connection was given.
struct ConnectionRecord {
  PeerConnectionInterface::RTCConfiguration configuration;
  uint32_t candidateFilter = 0;
  std::string userAgent;
  rtc::ProxyInfo proxy;
  int minPort = 0;
  int maxPort = 0;
  bool identityArrived = false;
  std::string certificateDer;
  std::string privateKeyDer;
  int minBitrateBps = 0;
  int startBitrateBps = 0;
  int maxBitrateBps = 0;
  std::string localDescription;               // as applied
  std::string remoteDescription;              // as applied
  std::vector<std::string> remoteCandidates;  // the lines the connection accepted
  std::vector<std::string> localStreams;      // labels
  std::vector<int> playoutDelaysMs;           // per remote video track, as it arrived
  int statsRequests = 0;
  bool closed = false;
};

// Pairs two scripted connections made on one signalling thread (call it there): both connect;
// each one's data channels, present and later, open on the other and carry messages across; each
// one's local streams appear as the other's remote streams, and the frames of their capturers
// reach the other's renderers.
void Connect(PeerConnectionInterface* a, PeerConnectionInterface* b);

// The live scripted connections, oldest first, and the newest one (null when none lives).
std::vector<PeerConnectionInterface*> LiveConnections();
PeerConnectionInterface* LatestConnection();
ConnectionRecord Record(PeerConnectionInterface* pc);

void SetIceConnectionState(PeerConnectionInterface* pc,
                           PeerConnectionInterface::IceConnectionState state);
void SetIceGatheringState(PeerConnectionInterface* pc,
                          PeerConnectionInterface::IceGatheringState state);
// Raises OnIceCandidate unless the connection's candidate filter drops the line's type.
void EmitLocalCandidate(PeerConnectionInterface* pc, const std::string& mid, int index,
                        const std::string& line);
void RequestRenegotiation(PeerConnectionInterface* pc);

// Data channels: one the peer opens (announced open), messages, states and buffered amounts.
DataChannelInterface* OpenRemoteDataChannel(PeerConnectionInterface* pc, const std::string& label);
std::vector<DataChannelInterface*> Channels(PeerConnectionInterface* pc);
void DeliverMessage(DataChannelInterface* channel, const std::string& bytes);
void SetChannelState(DataChannelInterface* channel, DataChannelInterface::DataState state);
void ReportBufferedAmount(DataChannelInterface* channel, uint64_t amount);
// Sizes of the messages the channel accepted, in order.
std::vector<size_t> SentMessages(DataChannelInterface* channel);

// A remote stream with audio and video tracks; removing it raises OnRemoveStream.
void AddRemoteStream(PeerConnectionInterface* pc, const std::string& label,
                     const std::vector<std::string>& audioTrackIds,
                     const std::vector<std::string>& videoTrackIds);
void RemoveRemoteStream(PeerConnectionInterface* pc, const std::string& label);
// Answers every pending GetStats of the connection with these reports.
void DeliverStats(PeerConnectionInterface* pc, const std::vector<StatsReport>& reports);
// Hands the frame to the renderers of a remote video track, on the calling thread; the number
// of renderers reached.
int RenderFrame(PeerConnectionInterface* pc, const std::string& trackId,
                const cricket::VideoFrame* frame);
// One received audio payload: the audio module's OnIncomingAudioPacket.
void PushAudioPayload(PeerConnectionInterface* pc);
// Asks the connection's factory for an encoder or decoder on the worker thread, as the engine
// would, and gives it back at once; whether one was made.
bool AskEncoder(PeerConnectionInterface* pc, VideoCodecType type);
bool AskDecoder(PeerConnectionInterface* pc, VideoCodecType type);

}  // namespace webrtc::sim
