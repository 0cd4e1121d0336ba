/*
 * Carries the calls of video encoders in this process to the desktop proxy as messages, and turns
 * its answers back into encoder signals. A call on the forwarding encoder raises a signal on the
 * shared state; the factory's connection takes it to the runner, where the handler for that
 * encoder number builds a message and raises SendClientMesg. Answers enter through
 * HandleServerMessage, find their shared state by number and are raised on it. An encoder failure
 * therefore shows only in a later Encode, through a stored error. The encoder map is shared
 * between threads under a mutex that is not held while a message is sent.
 */
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "zarn/graphics/remote/RemoteBitmapClient.h"

namespace zarn {

namespace {

using SC = SignalConnections;

// Raised on the dropped signal along with an encoder error, so a listener that only watches drops
// hears of the failure too.
constexpr ZRTC_DropReason kDroppedForError = 1;

// The remote bitmap a frame stands for; null for a frame whose pixels are in this process.
const RemoteBitmapClient::RemoteBitmapStorage* RemoteStorageOf(const BitmapBuffer& bitmap) {
  // The result owns nothing: it is good only while the caller's bitmap keeps its storage alive.
  const auto storage = bitmap.GetStorage();
  if (!storage || storage->GetStorageType() != kRemoteBitmapStorageType) return nullptr;
  return dynamic_cast<const RemoteBitmapClient::RemoteBitmapStorage*>(storage.get());
}

// The quantiser travels as an unsigned 32-bit number in a double; its low 32 bits are the value.
int32_t QpFromWire(double qp) {
  // Converting a double outside the int64_t range is undefined, so such values, infinities and NaN
  // become 0. Otherwise 4294967295.0 becomes 0xFFFFFFFF and then -1, while 51.0 stays 51.
  if (!std::isfinite(qp) || std::fabs(qp) >= 9.0e18) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(qp)));
}

}  // namespace

// ---- The forwarding encoder ----

RemoteVideoEncoderClientImpl::RemoteVideoEncoderClientImpl(const std::string& encoderId)
    : state_(std::make_shared<RemoteVideoEncoderClientSharedState>()),
      encoderInfo_{encoderId, false} {
  connections_.Add(state_->encodedFrameSignal.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const RtcEncodedFrame& frame) { OnEncodedFrame(frame); })));
  connections_.Add(state_->droppedSignal.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](ZRTC_DropReason reason) { OnFrameDropped(reason); })));
  // An error is stored, not raised as a signal of this encoder. It arrives on the factory's runner
  // while Encode may be reading on another thread, hence the atomic.
  connections_.Add(state_->errorSignal.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](ZRTC_Video_ErrorCode error) { lastError_.store(error); })));
}

RemoteVideoEncoderClientImpl::~RemoteVideoEncoderClientImpl() {
  // Results are delivered on the factory's runner: none may still be inside this object.
  connections_.DisconnectAll(true);
  // Makes the factory send the destroy message and drop its reference to the shared state. With
  // the factory gone, nobody is connected and nothing happens.
  state_->destroySignal();
}

// Ignored: the real encoder is given a control by the server factory when it is created there.
void RemoteVideoEncoderClientImpl::SetControl(std::shared_ptr<RtcControl>) {}

ZRTC_Video_ErrorCode RemoteVideoEncoderClientImpl::Encode(const RtcEncodeInfo& info) {
  // Checked before the bitmap, so after an error every frame gets the same code and none is sent.
  // An error 11 is returned again and again until InitEncode or Release sets the field back to 0.
  if (const int32_t error = lastError_.load(); error != 0) return error;
  // Only a frame the desktop proxy holds can be named to it.
  if (!RemoteStorageOf(info.bitmap)) return ZRTC_UNINITIALIZED;
  state_->encodeSignal(info);
  return ZRTC_NO_OUTPUT;
}

// ZRTC_OK only says that the record was handed on; the real encoder is initialised later, in the
// other process.
ZRTC_Video_ErrorCode RemoteVideoEncoderClientImpl::InitEncode(
    const ZRTC_VideoEncoderInitInfo& info) {
  lastError_.store(0);
  state_->initSignal(info);
  return ZRTC_OK;
}

// Answered from the values set in the constructor, without asking the desktop proxy: the name is
// the encoder id and the hardware flag is false.
RtcVideoEncoderInterface::RtcVideoEncoderInfo RemoteVideoEncoderClientImpl::GetEncoderInfo() {
  return encoderInfo_;
}

void RemoteVideoEncoderClientImpl::Release() {
  lastError_.store(0);
  state_->releaseSignal();
}

void RemoteVideoEncoderClientImpl::SetRates(const ZRTC_RateControlParameters& rates) {
  state_->ratesSignal(rates);
}

void RemoteVideoEncoderClientImpl::OnPacketLossRateUpdate(float lossRate) {
  state_->packetLossSignal(lossRate);
}

void RemoteVideoEncoderClientImpl::OnRttUpdate(int64_t rttMs) { state_->rttSignal(rttMs); }

void RemoteVideoEncoderClientImpl::OnLossNotification(
    const ZRTC_PacketLossNotification& notification) {
  state_->lossNotificationSignal(notification);
}

// Ignored: the real encoder runs on the runner of its own worker in the desktop proxy.
void RemoteVideoEncoderClientImpl::SetRunner(ThreadRunner*) {}

void RemoteVideoEncoderClientImpl::SetMaxFPS(double) {}

// ---- The factory ----

RemoteEncoderFactory_Client::RemoteEncoderFactory_Client(const LogComponentPtr& logger,
                                                         ThreadRunner* runner)
    : logger_(logger->CreateChild("renc_client")), connections_(runner, "refc") {}

RemoteEncoderFactory_Client::~RemoteEncoderFactory_Client() { connections_.DisconnectAll(false); }

// Builds the encoder, connects its call signals to handlers that know it by number, and announces
// it. The handlers capture the number, not the state, so a call for an encoder already erased
// finds nothing and is dropped.
std::unique_ptr<RtcVideoEncoderInterface> RemoteEncoderFactory_Client::Create(
    const std::string& encoderId) {
  logger_->Log(Logger::Info, "Created encoder: {}", encoderId);
  auto encoder = std::make_unique<RemoteVideoEncoderClientImpl>(encoderId);
  const std::shared_ptr<RemoteVideoEncoderClientSharedState>& state = encoder->State();
  // Kept for ReplayEncoders, and set before the state enters the map, where the runner can see it.
  state->encoderId = encoderId;

  std::unique_lock lock(mutex_);
  const int32_t encid = nextId_++;
  connections_.Add(state->encodeSignal.connect(SC::AsyncWithLifetimeCheck(
      connections_, [this, encid](const RtcVideoEncoderInterface::RtcEncodeInfo& info) {
        OnEncode(encid, info);
      })));
  connections_.Add(state->initSignal.connect(SC::AsyncWithLifetimeCheck(
      connections_,
      [this, encid](const ZRTC_VideoEncoderInitInfo& info) { OnInit(encid, info); })));
  connections_.Add(state->releaseSignal.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this, encid] { OnRelease(encid); })));
  connections_.Add(state->destroySignal.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this, encid] { OnDestroy(encid); })));
  connections_.Add(state->ratesSignal.connect(SC::AsyncWithLifetimeCheck(
      connections_,
      [this, encid](const ZRTC_RateControlParameters& rates) { OnRates(encid, rates); })));
  connections_.Add(state->packetLossSignal.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this, encid](float rate) { OnPLR(encid, rate); })));
  connections_.Add(state->rttSignal.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this, encid](int64_t rtt) { OnRtt(encid, rtt); })));
  connections_.Add(state->lossNotificationSignal.connect(SC::AsyncWithLifetimeCheck(
      connections_, [this, encid](const ZRTC_PacketLossNotification& n) { OnLN(encid, n); })));
  encoders_.emplace(encid, state);
  // Not under the lock: the owner may deliver synchronously on the runner, which takes it too.
  lock.unlock();
  // Sent before the encoder is returned, so its creation precedes every call made on it. Unlike
  // the call handlers, this raises SendClientMesg on the caller's thread.
  SendCreate(encid, encoderId);
  return encoder;
}

// Returns a shared reference, so the state stays alive after the lock is released even if its
// entry is erased. The mutex is not recursive: callers must not hold it.
std::shared_ptr<RemoteVideoEncoderClientSharedState> RemoteEncoderFactory_Client::Lookup(
    int32_t encid) {
  std::lock_guard lock(mutex_);
  auto it = encoders_.find(encid);
  return it == encoders_.end() ? nullptr : it->second;
}

// For calls, where an unknown number is logged as an error. Results use Lookup and stay silent, as
// one may still be on its way when its encoder is destroyed.
std::shared_ptr<RemoteVideoEncoderClientSharedState> RemoteEncoderFactory_Client::FindEncoder(
    int32_t encid) {
  auto state = Lookup(encid);
  if (!state) logger_->Log(Logger::Error, "Encoder not found: {}", encid);
  return state;
}

void RemoteEncoderFactory_Client::SendCreate(int32_t encid, const std::string& encoderId) {
  rtcproto::RemoteEncoderClientMesg message;
  auto* create = message.mutable_create_encoder();
  create->set_encid(encid);
  create->set_encoder_id(encoderId);
  SendClientMesg(message);
}

void RemoteEncoderFactory_Client::OnEncode(int32_t encid,
                                           const RtcVideoEncoderInterface::RtcEncodeInfo& info) {
  logger_->Log(Logger::Trace, "OnEncode: encid:{} framestamp:{}", encid, FrameStampOf(info.info));
  if (!FindEncoder(encid)) return;
  const auto* remote = RemoteStorageOf(info.bitmap);
  if (!remote) return;  // Encode let no such frame through
  ZRTC_EncodeInfo record = info.info;
  // This process's addresses are of no use to the desktop proxy.
  ClearEncodeInfoAddresses(record);
  rtcproto::RemoteEncoderClientMesg message;
  auto* encode = message.mutable_encode_frame();
  encode->set_encid(encid);
  // Only the number of the bitmap travels; the pixels are already held on the other side.
  encode->set_bitmap_id(remote->Id());
  encode->set_key_frame(info.keyFrameRequested);
  // The record goes as its raw bytes and the receiver rejects any other size, so both processes
  // must agree on its layout.
  encode->set_encode_info(RecordBytes(record));
  SendClientMesg(message);
}

void RemoteEncoderFactory_Client::OnInit(int32_t encid, const ZRTC_VideoEncoderInitInfo& info) {
  auto state = FindEncoder(encid);
  if (!state) return;
  logger_->Log(Logger::Debug, "OnInit: encid:{}", encid);
  // Stored before sending, for a later replay. ReplayEncoders passes this very record in, and the
  // assignment then changes nothing.
  state->initInfo = info;
  rtcproto::RemoteEncoderClientMesg message;
  message.mutable_init_encoder()->set_encid(encid);
  message.mutable_init_encoder()->set_init_info(RecordBytes(info));
  SendClientMesg(message);
}

// Only the real encoder is released. The map entry and the initialisation record stay until
// OnDestroy, so the encoder can be initialised again or replayed.
void RemoteEncoderFactory_Client::OnRelease(int32_t encid) {
  logger_->Log(Logger::Debug, "OnRelease: encid:{}", encid);
  if (!FindEncoder(encid)) return;
  rtcproto::RemoteEncoderClientMesg message;
  message.mutable_release_encoder()->set_encid(encid);
  SendClientMesg(message);
}

void RemoteEncoderFactory_Client::OnDestroy(int32_t encid) {
  if (!FindEncoder(encid)) return;
  rtcproto::RemoteEncoderClientMesg message;
  message.mutable_destroy_encoder()->set_encid(encid);
  SendClientMesg(message);
  // Locked only after the send, because a listener that answers at once comes back through Lookup,
  // which takes the same mutex.
  std::lock_guard lock(mutex_);
  encoders_.erase(encid);
}

void RemoteEncoderFactory_Client::OnRates(int32_t encid, const ZRTC_RateControlParameters& rates) {
  logger_->Log(Logger::Trace, "OnRates: encid:{}", encid);
  auto state = FindEncoder(encid);
  if (!state) return;
  // A replayed initialisation starts at the rate the encoder last ran at.
  int64_t bitrate = 0;
  // Copied bytewise from offset 24, the place of the 64-bit bitrate; a change to the record's
  // layout must be followed here.
  std::memcpy(&bitrate, reinterpret_cast<const char*>(&rates) + 24, sizeof bitrate);
  // Division by 1024 rounds toward zero, so 2,000,000 gives 1953. The next InitEncode replaces the
  // whole record, this value included.
  state->initInfo.startBitrateKbps =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(bitrate / 1024)));
  rtcproto::RemoteEncoderClientMesg message;
  message.mutable_on_set_rates()->set_encid(encid);
  message.mutable_on_set_rates()->set_rate_control(RecordBytes(rates));
  SendClientMesg(message);
}

void RemoteEncoderFactory_Client::OnPLR(int32_t encid, float rate) {
  logger_->Log(Logger::Trace, "OnPLR: encid:{}", encid);
  if (!FindEncoder(encid)) return;
  rtcproto::RemoteEncoderClientMesg message;
  message.mutable_on_packet_loss_rate_update()->set_encid(encid);
  // Widening a float to double is exact, so the cast back on the other side yields the same float.
  message.mutable_on_packet_loss_rate_update()->set_packet_loss_rate(static_cast<double>(rate));
  SendClientMesg(message);
}

void RemoteEncoderFactory_Client::OnRtt(int32_t encid, int64_t rtt) {
  logger_->Log(Logger::Trace, "OnRtt: encid:{}", encid);
  if (!FindEncoder(encid)) return;
  rtcproto::RemoteEncoderClientMesg message;
  message.mutable_on_rtt_update()->set_encid(encid);
  // Only the low 32 bits are sent: 0x180000005 goes out as 0x80000005, which reads as -2147483643
  // over there.
  message.mutable_on_rtt_update()->set_rtt(
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(rtt))));
  SendClientMesg(message);
}

void RemoteEncoderFactory_Client::OnLN(int32_t encid,
                                       const ZRTC_PacketLossNotification& notification) {
  logger_->Log(Logger::Trace, "OnLN: encid:{}", encid);
  if (!FindEncoder(encid)) return;
  rtcproto::RemoteEncoderClientMesg message;
  message.mutable_on_loss_notification()->set_encid(encid);
  message.mutable_on_loss_notification()->set_loss_notification(RecordBytes(notification));
  SendClientMesg(message);
}

void RemoteEncoderFactory_Client::HandleServerMessage(
    const rtcproto::RemoteEncoderServerMesg& message) {
  if (message.has_on_encoded_frame()) OnEncodedFrame(message.on_encoded_frame());
  if (message.has_on_frame_dropped()) {
    const auto& dropped = message.on_frame_dropped();
    logger_->Log(Logger::Trace, "OnDrop: encid:{}", dropped.encid());
    if (auto state = Lookup(dropped.encid())) state->droppedSignal(dropped.reason());
  }
  if (message.has_on_encoder_error()) {
    const auto& error = message.on_encoder_error();
    if (auto state = Lookup(error.encid())) {
      // The error goes first: it is stored by the time the drop is raised, so a listener that
      // calls Encode from the drop already gets the error code.
      state->errorSignal(error.error_code());
      state->droppedSignal(kDroppedForError);
    }
  }
}

void RemoteEncoderFactory_Client::OnEncodedFrame(
    const rtcproto::RemoteEncoderServer_OnEncodedFrameMesg& message) {
  auto state = Lookup(message.encid());
  if (!state) return;
  RtcVideoEncoderInterface::RtcEncodedFrame frame;
  // Gives nothing unless the size matches the record exactly; an absent field reads as empty and
  // is refused as well.
  auto info = RecordFromBytes<ZRTC_EncodeInfo>(message.encode_frame().encode_info());
  if (!info) {
    logger_->Log(Logger::Error, "Bad encode info size");
    return;
  }
  // Only the record is filled in. The frame's bitmap stays empty, since the answer names no
  // pixels.
  frame.encodeInfo.info = *info;
  // The echo carries the other process's addresses, or whatever a broken peer put there.
  ClearEncodeInfoAddresses(frame.encodeInfo.info);
  auto specific = RecordFromBytes<ZRTC_CodecSepecificInfo>(message.codec_specific_info());
  if (!specific) {
    logger_->Log(Logger::Error, "Bad codec specific info size");
    return;
  }
  frame.codecSpecificInfo = *specific;
  const std::string& data = message.data();
  // The bytes are copied because those in the message live only as long as the message does.
  frame.data = zrtc::DataBuffer::Create(data.size());
  if (!frame.data) return;
  if (!data.empty()) std::memcpy(frame.data.data(), data.data(), data.size());
  frame.data.SetSize(data.size());
  frame.keyFrame = message.key_frame();
  frame.qp = QpFromWire(message.qp());
  logger_->Log(Logger::Trace, "OnEncodeDone: {} timestamp:{}", message.encid(),
               FrameStampOf(frame.encodeInfo.info));
  state->encodedFrameSignal(frame);
}

void RemoteEncoderFactory_Client::ReplayEncoders() {
  std::vector<std::pair<int32_t, std::shared_ptr<RemoteVideoEncoderClientSharedState>>> live;
  {
    std::lock_guard lock(mutex_);
    // The references are copied out because SendCreate and OnInit run without the lock, and OnInit
    // takes it itself through FindEncoder.
    live.assign(encoders_.begin(), encoders_.end());
  }
  // With encoders 0 and 2 alive, the order is create 0, init 0, create 2, init 2. An encoder that
  // Create is just adding may be announced twice; the server keeps the first and ignores the
  // second.
  for (const auto& [encid, state] : live) {
    SendCreate(encid, state->encoderId);
    OnInit(encid, state->initInfo);
  }
}

}  // namespace zarn
