#pragma once

// The abstract peer connection: one object per remote viewer connection. Two classes implement
// it, over the zrtc library and over the older built-in stack; the peer connections server, the
// RTC session proxy and the session use it without knowing which they hold.
//
// Every operation is called on the connection's runner (GetRunner), and the signals are raised
// there, except the video event signals, which the zrtc connection raises on the library's
// encoder thread. Owners hold the object in a std::shared_ptr; receivers hold only weak
// references through their zarn::SignalConnections. The object is destroyed on its runner.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/ScopedRefPtr.h"
#include "rtc/Stream.h"
#include "webrtc/DataChannelInterface.h"
#include "webrtc/MediaStreamInterface.h"
#include "webrtc/VideoDecoder.h"
#include "webrtc/VideoEncoder.h"
#include "zarn/audio/RDClientAudioStreamPuller.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/config/StaticTables.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/graphics/ZSize.h"
#include "zarn/protocol/messages/peer_connection.pb.h"
#include "zarn/protocol/rtc/peer/ConnectStreamInterface.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"
#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"

namespace zarn {

struct HostEndpoint;
class RtcDesktopVideoCapturer;

// A candidate as the candidate-policy signal shows it: its type text as the stack that
// produced or received it names it ("local", "stun", "prflx", "relay" from the older stack;
// "host", "srflx", "prflx", "relay" from the zrtc library).
struct RtcIceCandidate {
  std::string type;
};

// One report of a statistics snapshot of the older stack.
struct WebrtcStat {
  struct Value {
    int32_t name = 0;   // the stack's value name number
    int32_t kind = 0;   // 0 int32, 1 int64, 2 float, 3 string, 4 constant string, 5 bool
    std::string text;   // kinds 3 and 4
    bool flag = false;  // kind 5
    int64_t int64 = 0;  // kind 1
    int32_t int32 = 0;  // kind 0
    float real = 0;     // kind 2
  };
  int32_t type = 0;           // the stack's report type number
  std::vector<Value> values;  // in the report's order
};

class RtcPeerInterface {
 public:
  using CloseReason = connect::PeerConnectionCloseMesg_CloseReason;

  enum PeerSignalType : int32_t {
    // A description the implementation classifies as an offer.
    PeerSignalOffer = 0,
    // Any other description.
    PeerSignalDescription = 1,
    PeerSignalCandidate = 2,
    PeerSignalClose = 3,
  };

  enum MediaTrackType : int32_t { MediaTrackAudio = 0, MediaTrackVideo = 1 };

  // Results of GetConnectionState.
  enum ConnectionState : int32_t {
    ConnectionNew = 0,
    ConnectionConnecting = 1,
    ConnectionConnected = 2,
    ConnectionDisconnected = 3,
    ConnectionFailed = 4,
    ConnectionClosed = 5,  // also any state without another code
  };

  // What GetStackKind answers for the older stack; the zrtc connection answers 8.
  static constexpr int32_t kLegacyStackKind = 2;

  // The encoder events of the zrtc connection's video senders, raised on the library's encoder
  // thread. A receiver that wants another encoder stores its codec in the answer; an answer
  // left empty keeps the current one.
  struct VideoEventSignals {
    signals::signal<void(const std::string&, VideoCodec)> currentEncoder;
    signals::signal<void(const std::string&, long long, std::optional<VideoCodec>&)>
        availableBitrate;
    signals::signal<void(const std::string&, const ZSizeT<int>&, std::optional<VideoCodec>&)>
        resolutionChange;
    signals::signal<void(const std::string&, std::optional<VideoCodec>&)> encoderBroken;
  };

  // The frames of one remote video track, raised on the thread that delivers them.
  using RemoteVideoFrameSignal = signals::signal<void(const BitmapBuffer*)>;

  RtcPeerInterface() = default;
  RtcPeerInterface(const RtcPeerInterface&) = delete;
  RtcPeerInterface& operator=(const RtcPeerInterface&) = delete;

  virtual ~RtcPeerInterface();  // slot 0

  // 1: one signalling message from the remote peer, the encoded PeerConnectionMesg as sent.
  virtual void OnReceivedSignalFromPeer(const std::string& peerId, const std::string& message) = 0;
  // 2, 3: a data channel as a stream; empty when none was made.
  virtual rtc::scoped_refptr<ConnectStreamInterface> CreateDataChannel(
      const std::string& label, const webrtc::DataChannelInit* options) = 0;
  virtual rtc::scoped_refptr<ConnectStreamInterface> CreateDataChannel(
      const std::string& label) = 0;
  // 4: whether `stream` is one of this connection's data-channel streams (by address).
  virtual bool OwnsStream(const rtc::StreamInterface* stream) = 0;
  // 5: where playback pulls the audio the viewer sends.
  virtual void SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller> puller,
                              const TimeVal& gap) = 0;
  // 6: empty until the peer's first message or ConnectToPeer sets it.
  virtual const std::string& GetPeerId() = 0;
  // 7: the key of the server's map and the tunnel session id.
  virtual const std::string& GetConnectionId() = 0;
  // 8
  virtual const std::string& GetSecondId() = 0;
  // 9: the host starts the negotiation towards `peerId`.
  virtual void ConnectToPeer(const std::string& peerId) = 0;
  // 10
  virtual ThreadRunner* GetRunner() = 0;
  // 11: a ConnectionState.
  virtual int32_t GetConnectionState() = 0;
  // 12: closes once; later calls do nothing.
  virtual void Close(CloseReason reason) = 0;
  // 13: stops (true) or restarts the source of a local video track; false for no such track.
  virtual bool SuspendLocalVideo(const std::string& trackId, bool suspend) = 0;
  // 14, 15, 16: stored for the next timer; defaults 25 s, 60,000 ms and 30,000 ms.
  virtual void SetConnectTimeout(const TimeVal& timeout) = 0;
  virtual void SetDescriptionTimeout(uint32_t ms) = 0;
  virtual void SetDisconnectTimeout(uint32_t ms) = 0;
  // 17: a gateway address for an extra candidate; the base ignores it.
  virtual void SetGatewayHint(const HostEndpoint& gateway);
  // 18: bits per second; default 64,000.
  virtual void SetOpusBitrate(uint32_t bps) = 0;
  // 19: video bitrates in bits per second; what an absent value means is the implementation's.
  virtual void SetBitrates(std::optional<uint32_t> start, std::optional<uint32_t> min,
                           std::optional<uint32_t> max) = 0;
  // 20: a snapshot arrives later on a statistics signal.
  virtual void RequestStats() = 0;
  // 21: a video track fed by `capturer` and, when given, the audio track.
  virtual bool AddStreams(const std::string& streamLabel, const std::string& videoTrackId,
                          RtcDesktopVideoCapturer* capturer, const std::string& audioTrackId,
                          webrtc::AudioTrackInterface* audioTrack, bool startSuspended) = 0;
  // 22
  virtual bool IsZrtcConnection();
  // 23, 24: switch the video or audio codec (1, 2 or 3) of a sending track.
  virtual bool SetSendingCodec(std::string trackId, VideoCodec codec);
  virtual bool SetSendingCodec(std::string trackId, int32_t audioCodec);
  // 25
  virtual int32_t GetStackKind();
  // 26, 27: owned by the connection; none for the older stack.
  virtual zrtc::ZarnVideoEncoderFactory* GetVideoEncoderFactory();
  virtual zrtc::ZarnVideoDecoderFactory* GetVideoDecoderFactory();
  // 28: the frame signal of the remote video track `trackId`, or none.
  virtual RemoteVideoFrameSignal* GetRemoteVideoFrameSignal(const std::string& streamLabel,
                                                            const std::string& trackId) = 0;
  // 29: once, 250 ms after the session's control stream became ready; nothing on the zrtc
  // connection.
  virtual void OnControlChannelReady() {}

  // A data channel became available as a stream, with its label.
  signals::signal<void(rtc::scoped_refptr<ConnectStreamInterface>, const std::string&)> newStream;
  // The remote peer added a media track.
  signals::signal<void(MediaTrackType, const std::string&)> remoteTrack;
  // A message for the remote peer: its type, the peer id and the delimited PeerConnectionMesg.
  signals::signal<void(PeerSignalType, const std::string&, const std::string&)> outgoingSignal;
  // Raised before outgoingSignal with handled false; a receiver that carries the message by
  // another road sets it, and outgoingSignal is then not raised for that message.
  signals::signal<void(const std::string&, bool&)> messageIntercept;
  signals::signal<void(CloseReason)> closed;
  // The older stack needs a codec; a receiver stores a new one through the pointer.
  signals::signal<void(webrtc::VideoCodecType, webrtc::VideoEncoder**)> createEncoder;
  signals::signal<void(webrtc::VideoCodecType, webrtc::VideoDecoder**)> createDecoder;
  // A candidate, whether it is the remote peer's, and an allow flag (true) a receiver may clear.
  signals::signal<void(const RtcIceCandidate&, bool, bool&)> candidatePolicy;
  signals::signal<void(const std::vector<WebrtcStat>&)> stats;
  signals::signal<void(const zrtc::PeerConnectionStats&)> zrtcStats;
  VideoEventSignals videoEvents;
};

}  // namespace zarn
