#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"

#include <cstring>
#include <deque>
#include <optional>
#include <vector>

namespace zarn {

namespace {

constexpr ZRTC_Video_ErrorCode kOk = 0;
constexpr ZRTC_Video_ErrorCode kError = -1;
constexpr ZRTC_Video_ErrorCode kUninitialized = -7;

template <typename T>
std::string RecordBytes(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof(T));
}

}  // namespace

// One encoder in the desktop proxy, seen from here. Its calls become messages; its results
// arrive through the factory.
class RemoteEncoderFactory_Client::RemoteEncoder : public RtcVideoEncoderInterface {
 public:
  RemoteEncoder(RemoteEncoderFactory_Client* factory, int32_t encid, std::string encoderId)
      : factory_(factory), encid_(encid), encoderId_(std::move(encoderId)) {}

  ~RemoteEncoder() override {
    factory_->Remove(encid_);
    rtcproto::RemoteEncoderClientMesg message;
    message.mutable_destroy_encoder()->set_encid(encid_);
    factory_->outgoingMessage(message);
  }

  // The desktop proxy's encoder gets its control there.
  void SetControl(std::shared_ptr<RtcControl>) override {}

  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) override {
    if (!initialised()) return kUninitialized;
    const auto storage = info.bitmap.GetStorage();
    if (!storage || storage->GetStorageType() != kRemoteBitmapStorageType) {
      factory_->logger_->Log(Logger::Error, "Remote encoder got a frame without a remote bitmap");
      return kError;
    }
    const auto* remote = static_cast<const RemoteBitmapClient::RemoteBitmapStorage*>(storage.get());
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(info);
    }
    rtcproto::RemoteEncoderClientMesg message;
    auto* encode = message.mutable_encode_frame();
    encode->set_encid(encid_);
    encode->set_bitmap_id(remote->Id());
    encode->set_key_frame(info.keyFrameRequested);
    encode->set_encode_info(RecordBytes(info.info));
    factory_->outgoingMessage(message);
    return kOk;
  }

  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo& info) override {
    {
      std::lock_guard lock(mutex_);
      init_ = info;
    }
    SendInit(info);
    return kOk;
  }

  RtcVideoEncoderInfo GetEncoderInfo() override { return {"remote:" + encoderId_, false}; }

  void Release() override {
    {
      std::lock_guard lock(mutex_);
      init_.reset();
      pending_.clear();
    }
    rtcproto::RemoteEncoderClientMesg message;
    message.mutable_release_encoder()->set_encid(encid_);
    factory_->outgoingMessage(message);
  }

  void SetRates(const ZRTC_RateControlParameters& rates) override {
    rtcproto::RemoteEncoderClientMesg message;
    auto* set = message.mutable_on_set_rates();
    set->set_encid(encid_);
    set->set_rate_control(RecordBytes(rates));
    factory_->outgoingMessage(message);
  }

  void OnPacketLossRateUpdate(float lossRate) override {
    rtcproto::RemoteEncoderClientMesg message;
    auto* update = message.mutable_on_packet_loss_rate_update();
    update->set_encid(encid_);
    update->set_packet_loss_rate(lossRate);
    factory_->outgoingMessage(message);
  }

  void OnRttUpdate(int64_t rttMs) override {
    rtcproto::RemoteEncoderClientMesg message;
    auto* update = message.mutable_on_rtt_update();
    update->set_encid(encid_);
    update->set_rtt(static_cast<int32_t>(static_cast<uint32_t>(rttMs)));
    factory_->outgoingMessage(message);
  }

  // Not sent to the desktop proxy.
  void OnLossNotification(const ZRTC_PacketLossNotification&) override {}

  void SetMaxFPS(double fps) override {
    std::lock_guard lock(mutex_);
    maxFps_ = fps;
  }

  // Announces the encoder again to a new desktop proxy.
  void Replay() {
    rtcproto::RemoteEncoderClientMesg message;
    auto* create = message.mutable_create_encoder();
    create->set_encid(encid_);
    create->set_encoder_id(encoderId_);
    factory_->outgoingMessage(message);
    std::optional<ZRTC_VideoEncoderInitInfo> init;
    {
      std::lock_guard lock(mutex_);
      init = init_;
      // Frames sent to the previous desktop proxy never come back.
      pending_.clear();
    }
    if (init) SendInit(*init);
  }

  void OnEncoded(const rtcproto::RemoteEncoderServer_OnEncodedFrameMesg& message) {
    RtcEncodedFrame frame;
    {
      std::lock_guard lock(mutex_);
      if (!pending_.empty()) {
        frame.encodeInfo = std::move(pending_.front());
        pending_.pop_front();
      }
    }
    if (message.has_encode_frame()) {
      const auto& echo = message.encode_frame().encode_info();
      if (auto info = RecordFromBytes<ZRTC_EncodeInfo>(echo)) frame.encodeInfo.info = *info;
    }
    frame.keyFrame = message.key_frame();
    frame.qp = message.has_qp() ? static_cast<int32_t>(static_cast<uint32_t>(message.qp())) : -1;
    if (auto info = RecordFromBytes<ZRTC_CodecSepecificInfo>(message.codec_specific_info()))
      frame.codecSpecificInfo = *info;
    const std::string& data = message.data();
    frame.data = zrtc::DataBuffer::Create(data.size());
    if (!frame.data) return;
    if (!data.empty()) std::memcpy(frame.data.data(), data.data(), data.size());
    frame.data.SetSize(data.size());
    OnEncodedFrame(frame);
  }

  void OnDropped(ZRTC_DropReason reason) {
    {
      std::lock_guard lock(mutex_);
      if (!pending_.empty()) pending_.pop_front();
    }
    OnFrameDropped(reason);
  }

 private:
  bool initialised() {
    std::lock_guard lock(mutex_);
    return init_.has_value();
  }

  void SendInit(const ZRTC_VideoEncoderInitInfo& info) {
    rtcproto::RemoteEncoderClientMesg message;
    auto* init = message.mutable_init_encoder();
    init->set_encid(encid_);
    init->set_init_info(RecordBytes(info));
    factory_->outgoingMessage(message);
  }

  RemoteEncoderFactory_Client* factory_;
  const int32_t encid_;
  const std::string encoderId_;
  std::mutex mutex_;
  std::optional<ZRTC_VideoEncoderInitInfo> init_;  // guarded by mutex_
  std::deque<RtcEncodeInfo> pending_;              // guarded by mutex_
  double maxFps_ = 0;                              // guarded by mutex_
};

RemoteEncoderFactory_Client::RemoteEncoderFactory_Client(
    std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner)
    : logger_(std::move(logger)), runner_(runner) {}

RemoteEncoderFactory_Client::~RemoteEncoderFactory_Client() = default;

std::unique_ptr<RtcVideoEncoderInterface> RemoteEncoderFactory_Client::Create(
    const std::string& encoderId) {
  if (encoderId.empty()) return nullptr;
  int32_t encid = 0;
  std::unique_ptr<RemoteEncoder> encoder;
  {
    std::lock_guard lock(mutex_);
    encid = ++nextId_;
    encoder = std::make_unique<RemoteEncoder>(this, encid, encoderId);
    encoders_[encid] = encoder.get();
  }
  rtcproto::RemoteEncoderClientMesg message;
  auto* create = message.mutable_create_encoder();
  create->set_encid(encid);
  create->set_encoder_id(encoderId);
  outgoingMessage(message);
  return encoder;
}

void RemoteEncoderFactory_Client::Remove(int32_t encid) {
  std::lock_guard lock(mutex_);
  encoders_.erase(encid);
}

void RemoteEncoderFactory_Client::HandleServerMessage(
    const rtcproto::RemoteEncoderServerMesg& message) {
  std::lock_guard lock(mutex_);
  if (message.has_on_encoded_frame()) {
    const auto& encoded = message.on_encoded_frame();
    auto it = encoders_.find(encoded.encid());
    if (it == encoders_.end())
      logger_->Log(Logger::Debug, "Encoded frame for unknown remote encoder {}", encoded.encid());
    else
      it->second->OnEncoded(encoded);
  }
  if (message.has_on_frame_dropped()) {
    const auto& dropped = message.on_frame_dropped();
    auto it = encoders_.find(dropped.encid());
    if (it != encoders_.end()) it->second->OnDropped(dropped.reason());
  }
  if (message.has_on_encoder_error()) {
    logger_->Log(Logger::Error, "Remote encoder {} failed with code {}",
                 message.on_encoder_error().encid(), message.on_encoder_error().error_code());
  }
}

void RemoteEncoderFactory_Client::ReplayEncoders() {
  std::lock_guard lock(mutex_);
  for (auto& [encid, encoder] : encoders_) encoder->Replay();
}

}  // namespace zarn
