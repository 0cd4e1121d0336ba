/*
 * Runs the host's end of a remote desktop session, tying a WebRTC peer connection to a control
 * stream. Init wires the signals of the peer, the control hub and the encoder factory to the
 * handlers here, through one connection set that the destructor cuts. Viewer bytes enter at
 * Consume, which splits them into messages for the hub, and the hub's signals lead back to the
 * handlers. Before authentication messages are reduced and a request for the desktop stream is
 * kept, to be replayed by SetAuthInfo. Statistics are parsed on a thread pool and applied back
 * through the connection set.
 */
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"

#include <algorithm>

#include "webrtc/BitrateBounds.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/Promise.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/SessionInfo.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"
#include "zarn/protocol/rtc/peer/StatsPeerConnectionJSON.h"
#include "zarn/protocol/rtc/session/video/RtcVP8Decoder.h"
#include "zarn/protocol/rtc/session/video/RtcVP8Encoder.h"
#include "zarn/protocol/rtc/session/video/RtcVideoDecoderControl.h"
#include "zarn/protocol/rtc/session/video/VideoDecoderFactory.h"

namespace zarn {

namespace {

using Slot = SignalConnections;
using StatsPtr = std::shared_ptr<StatsPeerConnectionJSON>;
// Five bytes of seven bits carry 35 bits, enough for any 32-bit length.
constexpr size_t kMaxPrefixBytes = 5;
constexpr uint32_t kClipboardRight = 4;
constexpr int32_t kDefaultVP8Threads = 16;
const char* const kDesktopStream = "desktop";
const char* const kDesktopVideoTrack = "desktopvideo";
const char* const kDesktopAudioTrack = "desktopaudio";
const char* const kDesktopFailure = "Failed to create desktop interface";

// Incomplete means waiting for more input, while Malformed ends the session.
enum class Prefix { Complete, Incomplete, Malformed };

// The varint32 length prefix at the front of `input`, without consuming it.
Prefix PeekPrefix(ByteInputStream& input, uint64_t& length) {
  const uint8_t* data = input.Data();
  const uint64_t available = input.Available();
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxPrefixBytes; ++i) {
    // Checked before the byte is read, so the loop never looks past the available input. Empty
    // input is Incomplete at once.
    if (i == available) return Prefix::Incomplete;
    // The lowest seven bits come first. For the bytes 0xAC 0x02 this gives 44, then 44 | (2 << 7)
    // = 300.
    value |= static_cast<uint64_t>(data[i] & 0x7f) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      length = value;
      return Prefix::Complete;
    }
  }
  // The fifth byte still had its continuation bit set. No further input could complete such a
  // prefix.
  return Prefix::Malformed;
}

}  // namespace

// The runner given here serves until Init, where the peer's own runner takes over if it has one.
RtcSession::RtcSession(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner)
    : log_(logger->CreateChild("rtc_sess")),
      control_(std::make_shared<RtcControl>(log_, "rtc")),
      ping_(log_),
      statsSender_(log_),
      statsRunner_(ThreadPool::Get(ThreadPriority::BelowNormal)),
      compress_(log_),
      runner_(runner),
      connections_(runner, "rtc_sess") {
  control_->SetRunner(runner);
}

RtcSession::~RtcSession() {
  log_->Log(Logger::Info, "Destroying");
  // Nothing reaches the session from here on, not even the hub's own signals.
  connections_.DisconnectAll(false);
  // The delayed task from OnControlReadySignal captures this, so it must not run once the members
  // are gone.
  runner_.Cancel();
}

void RtcSession::SetOutput(ByteOutputStream* output) { control_->SetControlStream(output); }

void RtcSession::SetIdleTimeout(const TimeVal& limit) {
  // Made on the first call; later calls keep the object and only change its limit.
  if (!idleTimeout_) {
    idleTimeout_ = std::make_unique<SessionIdleTimeout>(log_);
    idleTimeout_->SetControl(control_);
  }
  idleTimeout_->SetIdleTimeout(limit);
}

void RtcSession::SetMaxSessionTimeout(const TimeVal& duration) {
  // As with the idle timeout, one object is reused and a later call replaces the duration.
  if (!maxSessionTimeout_) {
    maxSessionTimeout_ = std::make_unique<MaxSessionTimeout>(log_);
    maxSessionTimeout_->SetControl(control_);
  }
  maxSessionTimeout_->SetMaxSessionTimeout(duration);
}

// Brings the four values into order before storing them. With start 100, min 300, max 200 and
// maxAllowed 500, start becomes 300, max becomes 300 and maxAllowed becomes 300. A value out of
// order is logged and corrected, not refused.
void RtcSession::SetBitrates(uint32_t start, uint32_t min, uint32_t max, uint32_t maxAllowed) {
  // Each check works on what the previous one left.
  if (start < min) {
    log_->Log(Logger::Error, "Start bitrate is less than minimum");
    start = min;
  }
  if (max < min) {
    log_->Log(Logger::Error, "Max bitrate is less than minimum");
    max = min;
  }
  if (start > max) {
    log_->Log(Logger::Error, "Start is more than max");
    start = max;
  }
  // 0 means that no cap applies, so it is left alone.
  if (maxAllowed != 0 && maxAllowed > max) {
    log_->Log(Logger::Error, "Max allowed is more than max");
    maxAllowed = max;
  }
  startBitrate_ = start;
  minBitrate_ = min;
  maxBitrate_ = max;
  maxAllowedBitrate_ = maxAllowed;
  // Before Init there is no peer yet; the stored values are then handed over by Init.
  if (peer_) peer_->SetBitrates(startBitrate_, minBitrate_, maxBitrate_);
}

// Takes shared ownership of the peer, which must not be null, since its signals are used without a
// check. Settings must be filled in before this call, because thread counts, transfer limits and
// diagnostics are read here once.
bool RtcSession::Init(std::shared_ptr<RtcPeerInterface> peer) {
  // Remote control wants frames shown as they arrive, not smoothed: the older stack's receivers
  // keep no jitter delay from the first session on.
  webrtc::SetZeroJitterDelay(true);
  peer_ = std::move(peer);

  // The slots capture this without owning it. Tying each one to connections_ is what keeps a late
  // signal from reaching a destroyed session.
  connections_.Add(peer_->createEncoder.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](webrtc::VideoCodecType type, webrtc::VideoEncoder** encoder) {
        CreateVP8Encoder(type, encoder);
      })));
  connections_.Add(peer_->createDecoder.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](webrtc::VideoCodecType type, webrtc::VideoDecoder** decoder) {
        CreateVP8Decoder(type, decoder);
      })));
  connections_.Add(peer_->closed.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](RtcPeerInterface::CloseReason) { OnPeerClosed(); })));
  connections_.Add(peer_->stats.connect(Slot::SameThreadWithLifetimeCheck(
      connections_,
      [this](const std::vector<WebrtcStat>& stats) { control_->SetWebrtcStats(stats); })));
  connections_.Add(peer_->zrtcStats.connect(Slot::SameThreadWithLifetimeCheck(
      connections_,
      [this](const zrtc::PeerConnectionStats& stats) { OnLocalWebrtc2Stats(stats); })));

  control_->SetSession(this);
  // The control hub, the delayed work and the connection set move to the peer's runner together.
  // Moving only some of them would spread the session's state over two threads.
  ThreadRunner* runner = peer_->GetRunner();
  if (runner) {
    control_->SetRunner(runner);
    runner_.Reset(runner);
    connections_.SetRunner(runner);
  }

  connections_.Add(control_->OnMediaControl.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::MediaControlMesg& m) { OnPeerMediaControl(m); })));
  connections_.Add(control_->OnAddDesktopMediaStream.connect(Slot::SameThreadWithLifetimeCheck(
      connections_,
      [this](const rtcproto::AddDesktopMediaStream& r) { OnAddDesktopMediaStream(r); })));
  connections_.Add(control_->OnControlReady.connect(
      Slot::SameThreadWithLifetimeCheck(connections_, [this] { OnControlReadySignal(); })));
  // Kept because OnOutgoingPeerSignal needs the viewer's details to decide whether signalling may
  // go over the control stream.
  connections_.Add(control_->OnPeerInfo.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::PeerInfoMesg& info) { viewerPeerInfo_ = info; })));
  connections_.Add(control_->OnLocalMediaControl.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::MediaControlMesg& m) { OnLocalMediaControl(m); })));
  connections_.Add(control_->OnAuthSucceeded.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const RtcControl::AuthInfo& info) { SetAuthInfo(info); })));
  connections_.Add(control_->OnConnectionControl.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::ConnectionControl& c) { OnConnectionControl(c); })));
  connections_.Add(control_->OnVideoStreamEncoderControl.connect(Slot::SameThreadWithLifetimeCheck(
      connections_,
      [this](const rtcproto::VideoStreamEncoderControl& c) { OnVideoStreamEncoderControl(c); })));
  connections_.Add(control_->OnAudioStreamEncoderControl.connect(Slot::SameThreadWithLifetimeCheck(
      connections_,
      [this](const rtcproto::AudioStreamEncoderControl& c) { OnAudioStreamEncoderControl(c); })));
  connections_.Add(control_->OnRequestStats.connect(
      Slot::SameThreadWithLifetimeCheck(connections_, [this] { OnRequestStats(); })));
  connections_.Add(control_->OnStats.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::StatsMesg& m) { OnPeerWebrtc2StatsMesg(m); })));
  // Unlike the other slots connected in this method, this one is asynchronous, so the peer does
  // not handle the signal inside the hub's own dispatch.
  connections_.Add(control_->OnPeerSignal.connect(Slot::AsyncWithLifetimeCheck(
      connections_, [this](const std::string& text) { OnIncomingPeerSignal(text); })));

  // The slot answers through handled: true tells the peer that the text has already been sent.
  connections_.Add(peer_->messageIntercept.connect(Slot::SameThreadWithLifetimeCheck(
      connections_,
      [this](const std::string& text, bool& handled) { OnOutgoingPeerSignal(text, handled); })));
  // Raised on the library's encoder thread: the slots only log and answer.
  connections_.Add(peer_->videoEvents.encoderBroken.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& track, std::optional<VideoCodec>& fallback) {
        OnEncoderBroken(track, fallback);
      })));
  connections_.Add(peer_->videoEvents.currentEncoder.connect(Slot::SameThreadWithLifetimeCheck(
      connections_,
      [this](const std::string& track, VideoCodec codec) { OnEncoderSelected(track, codec); })));

  compress_.SetControl(control_);
  compress_.SetSession(this);
  ping_.SetControl(control_);
  statsSender_.SetControl(control_);
  // A peer without a factory of this type is accepted; the session then goes without encoder
  // selection.
  if (VideoEncoderFactoryInterface* factory = GetEncoderFactory()) {
    factory->SetControl(control_);
    // 0 means not set: the factory keeps its own limit.
    if (settings.encoderThreads != 0) {
      factory->SetMaxEncoderThreads(static_cast<int>(settings.encoderThreads));
    }
    connections_.Add(factory->CreateEncoderHook.connect(Slot::SameThreadWithLifetimeCheck(
        connections_,
        [this](const std::string& id, std::unique_ptr<RtcVideoEncoderInterface>& encoder,
               bool& handled) { CreateRemoteVideoEncoder(id, encoder, handled); })));
  }
  // Only the concrete factory has these setters, so any other decoder factory is left as it is.
  if (auto* decoders = dynamic_cast<VideoDecoderFactory*>(peer_->GetVideoDecoderFactory())) {
    decoders->SetControl(control_);
    decoders->SetThreads(0, true);
    decoders->SetBitmapStorageFactory(nullptr);
  }

  // Passes on what SetBitrates stored while there was no peer.
  peer_->SetBitrates(startBitrate_, minBitrate_, maxBitrate_);

  // Has to exist before the diagnostics consumer below, which gets a plain pointer to it, and
  // before the closing slot, which uses it without a check.
  bulkTransferManager_ =
      std::make_unique<BulkTransferSessionManager>(log_, settings.bulkTransferMaxBytes);
  connections_.Add(control_->OnSessionClosing.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this] { bulkTransferManager_->AbortAllSessions(); })));
  if (settings.allowVideoFrameDiagnostics) {
    bulkTransferService_ = std::make_shared<BulkTransferConsumerService>(log_);
    videoDiagnostics_ = std::make_unique<VideoDiagnosticsConsumer>(log_, bulkTransferService_,
                                                                   bulkTransferManager_.get());
    bulkTransferService_->SetControl(control_);
    videoDiagnostics_->SetControl(control_);
  }
  return true;
}

// ---- The control stream ----

bool RtcSession::Consume(ByteInputStream* input) {
  // After a framing error the position in the stream is lost, so no later input is parsed.
  if (ended_) return false;
  const FilteringIOStream& filter = compress_.GetStream();
  // Remembered so that the loop can tell when a message has switched decompression on or off.
  const bool hadDecompressor = filter.HasDecompressor();
  while (input->Available() > 0) {
    uint64_t length = 0;
    const Prefix prefix = PeekPrefix(*input, length);
    // Nothing has been consumed yet, so the partial prefix stays in the input for the next call.
    // The result is still true, because running short is normal.
    if (prefix == Prefix::Incomplete) break;
    if (prefix == Prefix::Malformed) {
      EndForBadFrame("Malformed control message length");
      return false;
    }
    // Works on the prefix alone, before the body has arrived, so an oversized message is refused
    // without being collected first.
    if (length > kMaxMessageBytes) {
      log_->Log(Logger::Error, "Control message of {} bytes is over the limit of {} bytes", length,
                kMaxMessageBytes);
      EndForBadFrame("Control message too large");
      return false;
    }
    // The record is reused from message to message, so that parsing keeps its allocations.
    if (!ReadDelimitedMessage(*log_, *input, *readRecord_.mutable_peer_in())) break;
    HandleViewerMessage();
    if (ended_) return false;
    // The bytes behind a message that switches compression are encoded differently from those
    // before it. The loop leaves them in the input instead of parsing them in their present form.
    if (filter.HasDecompressor() != hadDecompressor) break;
  }
  return true;
}

void RtcSession::HandleViewerMessage() {
  // Once authenticated, the viewer's record goes to the hub whole, without a copy.
  if (!Authenticating()) {
    control_->ProcessControlPeerAndEvent(readRecord_);
    return;
  }
  // Before authentication only the reduced unit goes on. A request for the media stream is taken
  // out and kept here until the rights are known.
  PreAuthUnit reduced = ReduceUnitBeforeAuth(readRecord_.peer_in());
  if (reduced.savedMediaStream) {
    // One request is kept: a later one replaces it rather than queueing behind it.
    pendingStreamRequest_.Clear();
    *pendingStreamRequest_.mutable_peer_in()->mutable_desktop_client()->mutable_add_media_stream() =
        *reduced.savedMediaStream;
  }
  // A separate record, so that readRecord_ keeps its own contents and allocations.
  rtcproto::ControlPeerAndEvent record;
  *record.mutable_peer_in() = std::move(reduced.unit);
  control_->ProcessControlPeerAndEvent(record);
}

void RtcSession::EndForBadFrame(const std::string& reason) {
  log_->Log(Logger::Error, "{} - disconnecting", reason);
  // Set before the disconnect, so that a Consume call made while it runs already returns false.
  ended_ = true;
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::InternalServerError);
  error.set_text(reason);
  control_->ForceDisconnect(error, reason);
}

// ---- Authentication ----

void RtcSession::SetAuthInfo(const RtcControl::AuthInfo& info) {
  // The first result decides the rights for the whole session. A second one is logged and does not
  // widen or replace them, but still reaches the replay below.
  if (authInfo_) {
    log_->Log(Logger::Error, "Tried to set auth info multiple times");
  } else {
    authInfo_ = info;
    // Must come before the replay, since OnAddDesktopMediaStream reads the access mask to decide
    // about the clipboard.
    control_->GetAccessMask().Set(info.rights.Get(), true);
    control_->SendSessionPropertiesChanged();
  }
  if (pendingStreamRequest_.has_peer_in()) {
    // A copy: handling it may bring another authentication result that replays it again.
    const rtcproto::ControlPeerAndEvent request = pendingStreamRequest_;
    // Goes through the hub like a fresh message. If the request comes round again,
    // OnAddDesktopMediaStream stops at its check for an existing desktop.
    control_->ProcessControlPeerAndEvent(request);
  }
}

// ---- Control ready and the host's peer information ----

void RtcSession::OnControlReadySignal() {
  // The peer information is sent at once, and the peer hears that the channel is ready only after
  // the delay.
  SendPeerInfo();
  runner_.RunAsync([this] { OnControlReady(); }, kControlReadyDelay);
}

void RtcSession::OnControlReady() {
  // Runs later than the signal that scheduled it, so the peer is checked at this point.
  if (peer_) peer_->OnControlChannelReady();
}

void RtcSession::SendPeerInfo() {
  HostPeerInfoInputs inputs;
  for (int32_t method : settings.authMethods) {
    // Zero and negative entries are dropped before the cast, which would turn -1 into 4294967295.
    if (method > 0) inputs.authKinds.push_back(static_cast<uint32_t>(method));
  }
  const int policy = settings.persistentVirtualMonitorsPolicy;
  if (policy < 0 || policy > 2) {
    log_->Log(Logger::Error,
              "PersistPolicyToWire: unrecognized policy value {} — falling back to "
              "ClientControlled",
              policy);
  }
  inputs.persistentVirtualMonitorsPolicy = policy;
  // Without a peer this is false, so the information can be built at any time.
  inputs.peerConnection2 = peer_ && peer_->IsZrtcConnection();
  inputs.usbConfig = settings.usbConfig;
  inputs.allowPeerToChangeVideoCodec = settings.allowPeerToChangeVideoCodec;
  // Without a factory the list of encoders simply stays empty.
  if (VideoEncoderFactoryInterface* factory = GetEncoderFactory()) {
    // The viewers decode 8-bit video only.
    inputs.videoEncoders = factory->GetVideoEncoders(8);
  }
  rtcproto::PeerInfoMesg info = MakeHostPeerInfo(inputs);
  info.set_max_virtual_displays(settings.maxVirtualDisplays);
  info.set_privacy_mode_available(settings.privacyModeAvailable);

  // The last point at which info can still change, since it is moved into the message right after.
  // Listeners therefore see the display and privacy fields already set.
  control_->OnBeforeSendPeerInfo(info);
  rtcproto::ControlPeer message;
  *message.mutable_peer_info() = std::move(info);
  control_->SendPeerMessage(message, true);
}

// ---- Peer signalling over the control channel ----

void RtcSession::OnOutgoingPeerSignal(const std::string& text, bool& handled) {
  // Only the stream itself reaches the viewer with it; relay subscribers cannot deliver a
  // message sent without relaying, so the signalling service carries it then.
  if (!peer_ || !SendPeerSignalDirectly(control_->GetControlStream() != nullptr, viewerPeerInfo_,
                                        peer_->GetConnectionState())) {
    // handled keeps its value here, which leaves delivery to the peer's normal route.
    return;
  }
  log_->Log(Logger::Debug, "Sending peer message directly");
  rtcproto::ControlPeer message;
  message.mutable_peer_signal()->set_data(text);
  // The second argument is false because relay subscribers must not get this message; SendPeerInfo
  // passes true.
  control_->SendPeerMessage(message, false);
  // Set only after the send, so that the text does not also go out through the signalling service.
  handled = true;
}

void RtcSession::OnIncomingPeerSignal(const std::string& text) {
  if (peer_) peer_->OnReceivedSignalFromPeer(peer_->GetPeerId(), text);
}

// ---- Closing ----

void RtcSession::OnPeerClosed() {
  rtcproto::ControlEvent closing;
  // The mutable call is enough: it marks the empty submessage as present, and that presence is the
  // event.
  closing.mutable_session_closing();
  control_->DispatchEvent(closing, true);
}

// Null means either no peer yet or a factory of another type, so each caller has to check the
// result.
VideoEncoderFactoryInterface* RtcSession::GetEncoderFactory() const {
  if (!peer_) return nullptr;
  return dynamic_cast<VideoEncoderFactoryInterface*>(peer_->GetVideoEncoderFactory());
}

// ---- Bitrates and encoders ----

void RtcSession::OnConnectionControl(const rtcproto::ConnectionControl& control) {
  // A message without this field asks for nothing and must not be read as 0, which has a meaning
  // below.
  if (!control.has_max_target_bitrate()) return;
  // 0 asks for the configured maximum again.
  const uint32_t requested =
      control.max_target_bitrate() == 0 ? maxBitrate_ : control.max_target_bitrate();
  // A request over the cap is refused as a whole, not cut down to fit: with a cap of 5000, asking
  // for 6000 leaves the current target in place.
  if (maxAllowedBitrate_ != 0 && requested > maxAllowedBitrate_) {
    log_->Log(Logger::Error,
              "Ignoring request to set target bitrate above max allowed bitrate: value:{}, "
              "allowed:{}",
              requested, maxAllowedBitrate_);
    return;
  }
  log_->Log(Logger::Info, "Setting max target bitrate: {}", requested);
  // Passes no start or minimum, only a new maximum. maxBitrate_ keeps its configured value, which
  // is what lets a later request for 0 go back to it.
  if (peer_) peer_->SetBitrates(std::nullopt, std::nullopt, requested);
}

// Makes encoderId the preferred encoder and renegotiates the track only if the codec differs. Both
// the viewer's requests and the configured initial encoder come through here.
bool RtcSession::SetVideoEncoder(const std::string& trackId, const std::string& encoderId) {
  VideoEncoderFactoryInterface* factory = GetEncoderFactory();
  if (!factory) {
    log_->Log(Logger::Error, "No encoder factory");
    return false;
  }
  const VideoCodec codec = factory->GetCodecForEncoderId(encoderId);
  // An unknown id is refused before any preference is touched.
  if (codec == VideoCodec::None) {
    log_->Log(Logger::Error, "Could not find encoder id: {}", encoderId);
    return false;
  }
  const rtcproto::VideoEncoders encoders = factory->GetVideoEncoders(-1);
  // The chosen id goes first and the others follow in the factory's order, so they remain as
  // alternatives. Choosing b from a, b, c gives b, a, c.
  std::vector<std::string> preference{encoderId};
  for (const rtcproto::VideoEncoderInfo& info : encoders.encoders()) {
    if (info.id() != encoderId) preference.push_back(info.id());
  }
  factory->SetPreferredEncoders(preference);

  const auto current = trackEncoders_.find(trackId);
  // Compares codecs, not ids: two encoders for the same codec can be exchanged without
  // renegotiation.
  if (current != trackEncoders_.end() && factory->GetCodecForEncoderId(current->second) == codec) {
    // Same codec: the negotiated one stays, only the preferred encoder changed.
    current->second = encoderId;
    return true;
  }
  // peer_ cannot be null here, because GetEncoderFactory would then have returned null above.
  if (!peer_->SetSendingCodec(trackId, codec)) {
    log_->Log(Logger::Error, "Could not set sending video encoder for stream: {}", trackId);
    return false;
  }
  // Recorded only after the peer has agreed, so a refused switch leaves the track's previous entry
  // in place.
  trackEncoders_[trackId] = encoderId;
  return true;
}

void RtcSession::OnVideoStreamEncoderControl(const rtcproto::VideoStreamEncoderControl& control) {
  if (!control.has_encoder_id()) return;
  // The policy binds the viewer only. The initial encoder from the settings is applied by calling
  // SetVideoEncoder directly.
  if (!settings.allowPeerToChangeVideoCodec) {
    log_->Log(Logger::Info, "Preventing encoder change due to policy");
    return;
  }
  if (!SetVideoEncoder(control.stream_id(), NormalizeEncoderId(control.encoder_id()))) {
    log_->Log(Logger::Error, "Could not set video encoder");
  }
}

void RtcSession::OnAudioStreamEncoderControl(const rtcproto::AudioStreamEncoderControl& control) {
  // An absent codec reads 0 on the wire, which no codec has.
  const int32_t codec = control.has_codec() ? static_cast<int32_t>(control.codec()) : 0;
  // Accepts 1 to 3, so an absent codec fails here along with unknown numbers.
  if (codec < 1 || codec > 3) {
    log_->Log(Logger::Error, "Unknown audio codec: {}", codec);
    return;
  }
  if (peer_ && !peer_->SetSendingCodec(control.stream_id(), codec)) {
    log_->Log(Logger::Error, "Could not set sending audio codec for stream: {}",
              control.stream_id());
  }
}

void RtcSession::OnEncoderSelected(const std::string& trackId, VideoCodec) {
  log_->Log(Logger::Info, "Encoder selected for track: {}", trackId);
}

void RtcSession::OnEncoderBroken(const std::string& trackId, std::optional<VideoCodec>& fallback) {
  log_->Log(Logger::Info, "Encoder broken for track: {}", trackId);
  // AV1 has a software encoder on every host.
  fallback = VideoCodec::AV1;
}

void RtcSession::CreateRemoteVideoEncoder(const std::string& encoderId,
                                          std::unique_ptr<RtcVideoEncoderInterface>& encoder,
                                          bool& handled) {
  std::shared_ptr<RemoteEncoderFactory_Client> factory;
  {
    // The lock covers just the copy of the pointer. Create then runs without it, and the copy
    // keeps the factory alive even if OnAddDesktopMediaStream replaces the member meanwhile.
    std::lock_guard lock(remoteEncoderMutex_);
    factory = remoteEncoderFactory_;
  }
  // No desktop has supplied a factory yet. handled stays false, so the caller goes on with its own
  // encoders.
  if (!factory) return;
  log_->Log(Logger::Debug, "Creating remote video encoder: {}", encoderId);
  std::unique_ptr<RtcVideoEncoderInterface> remote = factory->Create(encoderId);
  // When the desktop proxy cannot serve the id, the factory's own collections still can.
  if (!remote) return;
  // The encoder and the flag are set together, so handled is never true without an encoder.
  encoder = std::move(remote);
  handled = true;
}

void RtcSession::CreateVP8Encoder(webrtc::VideoCodecType, webrtc::VideoEncoder** encoder) {
  // 0 means not set, as in Init, but here the session supplies its own default of 16. The encoder
  // goes out as a raw pointer that nothing here keeps or deletes.
  const int32_t threads = settings.encoderThreads == 0
                              ? kDefaultVP8Threads
                              : static_cast<int32_t>(settings.encoderThreads);
  *encoder = new RtcVP8Encoder(log_, control_, threads);
}

void RtcSession::CreateVP8Decoder(webrtc::VideoCodecType, webrtc::VideoDecoder** decoder) {
  // Each decoder gets a control object of its own, connected to the session's hub before the
  // decoder is made.
  auto decoderControl = std::make_shared<RtcVideoDecoderControl>(log_);
  decoderControl->SetControl(control_);
  *decoder =
      new RtcVP8Decoder(log_, decoderControl, std::make_shared<CPUMemoryBitmapStorageFactory>());
}

// ---- The desktop stream and media control ----

void RtcSession::OnAddDesktopMediaStream(const rtcproto::AddDesktopMediaStream& request) {
  log_->Log(Logger::Debug, "OnAddDesktopMediaStream");
  // The desktop is made once per session: a repeated request, or one that arrives before Init, is
  // dropped without an error.
  if (desktop_ || !peer_) return;
  std::shared_ptr<RtcDesktopInterface> desktop;
  // A listener answers by filling in the pointer. It stays null if there is no listener or if
  // creation fails.
  desktopRequested(desktop);
  if (!desktop) {
    // Without a desktop the session has nothing to show, so the viewer gets an error and is
    // disconnected.
    log_->Log(Logger::Error, "{}", kDesktopFailure);
    rtcproto::ErrorMesg error;
    error.set_code(rtcproto::ErrorMesg::InternalServerError);
    error.set_text(kDesktopFailure);
    control_->ForceDisconnect(error, kDesktopFailure);
    return;
  }
  desktop_ = std::move(desktop);

  inputInjector_ = desktop_->CreateInputInjector();
  // The desktop may supply no injector, and the session then goes on without one.
  if (inputInjector_) inputInjector_->SetControl(control_);
  sasInjector_.SetControl(control_);

  std::unique_ptr<RtcDesktopVideoCapturer> capturer = desktop_->CreateVideoCapturer();
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack;
  // Audio needs both the viewer's request and the host's permission. Otherwise the track stays
  // null, and AddStreams gets a null pointer for it.
  if (request.with_audio() && settings.allowAudioStreaming)
    audioTrack = desktop_->CreateAudioTrack();
  if (capturer) {
    // Must happen before AddStreams, because release() empties the local pointer.
    if (RtcControlExtension* extension = capturer->GetControlExtension()) {
      extension->SetControl(control_);
    }
  }
  // The connection owns the capturer from here on.
  peer_->AddStreams(kDesktopStream, kDesktopVideoTrack, capturer.release(), kDesktopAudioTrack,
                    audioTrack.get(), request.video_paused());

  // Comes after AddStreams because choosing an encoder addresses the video track by name. The
  // result is not checked: on failure the stream carries on with the codec it has.
  if (!settings.initialVideoCodecId.empty()) {
    log_->Log(Logger::Info, "Setting default video encoder: {}", settings.initialVideoCodecId);
    SetVideoEncoder(kDesktopVideoTrack, settings.initialVideoCodecId);
  }
  // Relies on SetAuthInfo having filled in the access mask before it replayed the request.
  if (control_->GetAccessMask().Has(kClipboardRight)) {
    clipboard_ = desktop_->CreateClipboardExtension();
    if (clipboard_) clipboard_->SetControl(control_);
  }
  peer_->SetAudioPuller(desktop_->GetAudioInputPuller(), TimeVal());
  std::shared_ptr<RemoteEncoderFactory_Client> remote = desktop_->GetRemoteEncoderFactory();
  // CreateRemoteVideoEncoder reads this pointer under the same mutex. The lock is taken only after
  // the desktop calls, so none of them runs while it is held.
  std::lock_guard lock(remoteEncoderMutex_);
  remoteEncoderFactory_ = std::move(remote);
}

void RtcSession::OnPeerMediaControl(const rtcproto::MediaControlMesg& control) {
  // Both fields are required, since an absent suspend would read as false and resume the stream.
  if (!control.has_track_id() || !control.has_suspend()) return;
  log_->Log(Logger::Debug, "Peer media control: id:{} suspend:{}", control.track_id(),
            control.suspend());
  // A local suspension outranks the viewer: until it is lifted, the viewer can neither resume nor
  // suspend the track.
  if (locallySuspendedStreams_.contains(control.track_id())) {
    log_->Log(Logger::Debug,
              "Stream is suspended by a local component - ignoring client request for media "
              "control: {}",
              control.track_id());
    return;
  }
  if (peer_) peer_->SuspendLocalVideo(control.track_id(), control.suspend());
}

void RtcSession::OnLocalMediaControl(const rtcproto::MediaControlMesg& control) {
  if (!control.has_track_id() || !control.has_suspend()) return;
  log_->Log(Logger::Debug, "Local Media Control: id:{}, suspend:{}", control.track_id(),
            control.suspend());
  const std::string& id = control.track_id();
  // Equal means that nothing changes: suspending a track already in the set, or resuming one that
  // is not in it. Only tracks suspended locally can be resumed through this path.
  if (control.suspend() == locallySuspendedStreams_.contains(id)) return;
  // The set is updated only if the peer accepts the change, so it does not list a track whose
  // suspension was refused.
  if (!peer_ || !peer_->SuspendLocalVideo(id, control.suspend())) return;
  if (control.suspend()) {
    locallySuspendedStreams_.insert(id);
  } else {
    locallySuspendedStreams_.erase(id);
  }
}

// ---- Statistics ----

void RtcSession::OnLocalWebrtc2Stats(const zrtc::PeerConnectionStats& stats) {
  auto document = std::make_shared<StatsPeerConnectionJSON>(log_);
  // Turning the statistics into JSON and parsing them happens on the low-priority pool. The job
  // captures the document and a copy of the statistics but not the session, so it can outlive the
  // session.
  auto promise = Promise<StatsPtr>::MakeAsync(statsRunner_, [document, stats]() -> StatsPtr {
    // A failed parse gives null, and the continuation then leaves the previous statistics in
    // place.
    return document->Parse(stats.ToJSON()) ? document : nullptr;
  });
  // The continuation uses the session's members, so it is bound to connections_, as the signal
  // slots are.
  promise->ThenAsync(connections_, [this](const StatsPtr& parsed) {
    if (parsed) ApplyLocalStats(parsed);
  });
}

void RtcSession::ApplyLocalStats(const StatsPtr& stats) {
  control_->SetLocalConnectionStats(stats);
  const std::string pair = stats->GetSelectedCandidatePairInfo();
  // Statistics arrive repeatedly, so the pair is logged only when it differs from the last one.
  if (pair != localCandidatePair_) {
    log_->Log(Logger::Info, "Connection updated: Using Cand: {}", pair);
    localCandidatePair_ = pair;
  }
}

void RtcSession::OnPeerWebrtc2StatsMesg(const rtcproto::StatsMesg& stats) {
  // An empty document is dropped here and does not displace one that is already waiting.
  if (!stats.has_peer_connection() || stats.peer_connection().json().empty()) return;
  // One parse of the viewer's statistics at a time: a document that arrives meanwhile waits, and
  // a newer one replaces it, so a viewer sending faster than the pool parses queues nothing.
  if (remoteParseInFlight_) {
    nextRemoteStats_ = stats.peer_connection().json();
    return;
  }
  ParseRemoteStats(stats.peer_connection().json());
}

void RtcSession::ParseRemoteStats(std::string text) {
  // Set before the job starts, so that a document arriving from now on is parked in
  // nextRemoteStats_.
  remoteParseInFlight_ = true;
  auto document = std::make_shared<StatsPeerConnectionJSON>(log_);
  auto promise =
      Promise<StatsPtr>::MakeAsync(statsRunner_, [document, text = std::move(text)]() -> StatsPtr {
        return document->Parse(text) ? document : nullptr;
      });
  promise->ThenAsync(connections_, [this](const StatsPtr& parsed) {
    // Cleared even when parsing failed; otherwise one bad document would block all later ones.
    remoteParseInFlight_ = false;
    if (parsed) ApplyRemoteStats(parsed);
    // If B and C arrive while A is being parsed, C has replaced B by now, so A and C are parsed
    // and B is skipped.
    if (nextRemoteStats_) {
      std::string next = std::move(*nextRemoteStats_);
      // Emptied before the next parse starts, so the same document is not picked up again when
      // that parse ends.
      nextRemoteStats_.reset();
      ParseRemoteStats(std::move(next));
    }
  });
}

void RtcSession::ApplyRemoteStats(const StatsPtr& stats) {
  control_->SetRemoteConnectionStats(stats);
  const std::string pair = stats->GetSelectedCandidatePairInfo();
  // An empty pair is ignored here, unlike in ApplyLocalStats, so a report without a selected pair
  // does not erase the remembered one.
  if (!pair.empty() && pair != remoteCandidatePair_) {
    log_->Log(Logger::Info, "Remote connection updated: {}", pair);
    remoteCandidatePair_ = pair;
  }
}

void RtcSession::OnRequestStats() {
  const StatsPtr stats = control_->GetLocalConnectionStats();
  // Until the first local statistics have been parsed there is nothing to send, and the request
  // goes unanswered.
  if (!stats) return;
  rtcproto::StatsMesg message;
  const std::string pairId = stats->GetSelectedCandidatePairId();
  // Compares with the pair at the last request, not at the last update, so the full document goes
  // out on the first request after a change.
  if (pairId != lastSelectedPairId_) {
    // A new pair: the viewer gets everything once.
    lastSelectedPairId_ = pairId;
    message.mutable_peer_connection()->set_json(stats->Serialize());
  } else {
    // While the pair stays the same, only these three kinds of entry are sent, grouped by type.
    // The entries are plain pointers, and the local stats pointer holds their document until they
    // are serialized.
    std::vector<const StatsPeerConnectionJSON::Entry*> entries;
    for (const char* type : {"outbound-rtp", "media-source", "codec"}) {
      for (const auto* entry : stats->FindEntries({{"type", type}})) entries.push_back(entry);
    }
    message.mutable_peer_connection()->set_json(StatsPeerConnectionJSON::SerializeEntries(entries));
  }
  control_->SendStats(message);
}

}  // namespace zarn
