/*
 * Encodes I420 frames held in shared memory to VP8 with libvpx, refreshing mainly the blocks that
 * changed. InitEncode has to succeed before Encode or SetRates will work. Encode checks the frame,
 * moves its dirty rectangles into the control's active map, applies the settings for this frame
 * and runs libvpx; CollectOutput then joins the output in buffer_ and OnEncodedImage reports size
 * and QP to the control before calling the callback. The control's verdict on those reports shapes
 * the map that later frames use.
 */
#include "zarn/protocol/rtc/session/video/RtcVP8Encoder.h"

#include <algorithm>
#include <random>

#include <vpx/vp8cx.h>

#include "zarn/graphics/BitmapStorage.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/video/Vp8ScreenSettings.h"

namespace zarn {
namespace {

int64_t NowUs() { return static_cast<int64_t>(TimeVal::Now().TotalMicroseconds()); }

const char* FrameTypeName(webrtc::FrameType type) {
  switch (type) {
    case webrtc::kKeyFrame:
      return "Key";
    case webrtc::kDeltaFrame:
      return "Delta";
    case webrtc::kGoldenFrame:
      return "Golden";
    case webrtc::kAltRefFrame:
      return "AltRef";
    case webrtc::kSkipFrame:
      return "Skip";
  }
  return "Unknown";
}

// Chroma sides are rounded up: 3x3 needs 9 + 2 * 2 * 2 = 17 bytes. Widening to size_t before
// multiplying avoids a 32-bit overflow.
size_t RawI420Size(uint32_t w, uint32_t h) {
  return size_t{w} * h + 2 * ((size_t{w} + 1) / 2) * ((size_t{h} + 1) / 2);
}

}  // namespace

RtcVP8Encoder::RtcVP8Encoder(const LogComponentPtr& parent, std::shared_ptr<RtcControl> control,
                             int32_t maxThreads)
    : log_(parent->CreateChild("rtc_venc")), control_(parent), maxThreads_(maxThreads) {
  control_.SetControl(std::move(control));
}

RtcVP8Encoder::~RtcVP8Encoder() { Release(); }

uint32_t RtcVP8Encoder::FrameDuration() const {
  const double fps = control_.GetMaxFps();
  // 60 fps gives 1500 and 30 fps gives 3000, with fractions cut off. A rate of zero or less is
  // treated as one frame per second, which also avoids the division by zero.
  return fps > 0 ? static_cast<uint32_t>(90000.0 / fps) : 90000;
}

int32_t RtcVP8Encoder::InitEncode(const webrtc::VideoCodec* settings, int32_t /*numberOfCores*/,
                                  size_t /*maxPayloadSize*/) {
  // Comes before the checks, so a call that fails leaves no old codec running and Encode refuses
  // frames until an initialisation succeeds.
  Release();
  // A new codec has no earlier picture to refer to, so no block may be skipped.
  control_.ActiveMap().SetAll(1);
  if (settings == nullptr || settings->width == 0 || settings->height == 0) {
    log_->Log(Logger::Error, "Could not init vpx");
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }
  const unsigned cores = CPUInfo::GetCoreCount();
  const unsigned idle = CPUInfo::GetIdleCoreCount();
  threads_ = Vp8EncoderThreads(settings->width, settings->height, cores, idle, maxThreads_);
  log_->Log(Logger::Info, "Using threads:{}, physical:{}, max:{}", threads_, cores, maxThreads_);

  auto& quality = control_.QualityTracker();
  // Table and scale are set before the configuration is built, because that takes its minimum QP
  // from ValueForLevel. With this one pair it is 6 at any level.
  quality.SetQualityTable({{0, 6}});
  quality.SetQpScale(63);
  if (!ConfigureScreenVp8(config_, settings->width, settings->height, settings->startBitrate,
                          threads_, static_cast<unsigned>(quality.ValueForLevel()))) {
    log_->Log(Logger::Error, "Could not init vpx");
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }

  pts_ = 0;
  // Picture ids have 15 bits, so the random start is masked to 0..32767.
  pictureId_ = static_cast<uint16_t>(std::random_device{}() & 0x7FFF);

  // The partition flag makes libvpx return the partitions of a frame as separate packets, which
  // CollectOutput relies on to fill the fragmentation header.
  if (vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &config_, VPX_CODEC_USE_OUTPUT_PARTITION) !=
      VPX_CODEC_OK) {
    log_->Log(Logger::Error, "could not set enc config");
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }
  // Set only once libvpx has accepted the codec: Release, Encode, SetRates and OnEncodedImage use
  // this flag to decide whether codec_ may be touched.
  codecInitialised_ = true;
  ApplyScreenVp8Controls(codec_, tokenPartitions_);

  // The descriptor gets its planes from each frame; the pointer here is never read.
  static uint8_t placeholder[1];
  vpx_img_wrap(&image_, VPX_IMG_FMT_I420, config_.g_w, config_.g_h, 1, placeholder);
  imageSet_ = true;
  // The raw picture size is a generous start for compressed data; CollectOutput enlarges the
  // buffer if a frame needs more.
  buffer_.assign(RawI420Size(config_.g_w, config_.g_h), 0);
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

int32_t RtcVP8Encoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

int32_t RtcVP8Encoder::Release() {
  // The flag makes repeated calls harmless, which matters because InitEncode and the destructor
  // both come through here.
  if (codecInitialised_) {
    vpx_codec_destroy(&codec_);
    codecInitialised_ = false;
  }
  imageSet_ = false;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

int32_t RtcVP8Encoder::Encode(const webrtc::VideoFrame& frame,
                              const webrtc::CodecSpecificInfo* /*info*/,
                              const std::vector<webrtc::FrameType>* frameTypes) {
  const auto& frameBuffer = frame.video_frame_buffer();
  if (!frameBuffer || frameBuffer->native_handle() == nullptr) {
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }
  encodeStart_ = NowUs();
  const auto* bitmap = static_cast<const BitmapBuffer*>(frameBuffer->native_handle());
  const auto shared = FindSharedMemoryStorage(bitmap->GetStorage());
  // The planes and the dirty rectangles both come from the shared storage, so a bitmap of another
  // kind cannot be encoded here.
  if (!shared || shared->Planes().IsEmpty()) {
    log_->Log(Logger::Error, "Failed to get shared storage from frame");
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }
  if (!codecInitialised_) {
    log_->Log(Logger::Error, "Encoder not initialised");
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }

  const Size size = shared->GetSize();
  // A refused frame leaves the dirty rectangles in the ring for the next frame that is encoded.
  if (bitmap->GetPixelFormat() != PixelFormat::I420) {
    log_->Log(Logger::Error, "Bad pixel format - only 420 is supported!");
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }
  // libvpx reads a whole frame of the configured size from the planes.
  if (static_cast<uint32_t>(size.width) != config_.g_w ||
      static_cast<uint32_t>(size.height) != config_.g_h) {
    log_->Log(Logger::Error, "Frame size {}x{} differs from the encoder's {}x{}", size.width,
              size.height, config_.g_w, config_.g_h);
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }

  // Draining takes the rectangles out of the ring, so they go into the map at once. Marks stay
  // there until cleared, even if this encode fails.
  const std::vector<Rect> rects = shared->DrainDirtyRects();
  // The control's map: its convergence verdict clears the blocks that need no more refining.
  EncoderActiveMap& activeMap = control_.ActiveMap();
  activeMap.MarkDirtyRects(rects, size.width, size.height);
  control_.OnEncodeStart(0);
  // Remembered for OnEncodedImage, which tells the control whether the frame brought new content
  // or only refined the old.
  frameBufferUpdate_ = !rects.empty();

  // With the overlay on, every block is encoded.
  const bool overlay = activeMap.OverlayEnabled();
  // Has to come after MarkDirtyRects, so that the codec gets this frame's blocks and not the
  // previous state of the map.
  ApplyFrameVp8Controls(codec_, config_, control_.QualityTracker(), overlay ? nullptr : &activeMap,
                        *log_);

  BitmapBuffer outlined;  // keeps the overlay copy's planes alive through the encode
  I420Planes planes;
  const FramePlanes& sharedPlanes = shared->Planes();
  for (int i = 0; i < 3; ++i) {
    planes.data[i] = sharedPlanes.data[i];
    planes.stride[i] = static_cast<int32_t>(sharedPlanes.stride[i]);
  }
  if (overlay) {
    // The viewer sees which blocks are refreshed: the whole frame is encoded with the changed
    // blocks outlined.
    BitmapBuffer view(MakeExternalI420Frame(size, planes));
    outlined = activeMap.ApplyToBitmap(view);
    // ApplyToBitmap may hand back the frame it was given when it cannot make a copy. If there is
    // no plane access either, the shared planes set above stay in use.
    if (const I420Access* copy = outlined.GetStorage()->GetI420Access()) {
      planes.data = {copy->DataY(), copy->DataU(), copy->DataV()};
      planes.stride = {static_cast<int32_t>(copy->StrideY()), static_cast<int32_t>(copy->StrideU()),
                       static_cast<int32_t>(copy->StrideV())};
    }
  }
  // Only pointers are passed on, no pixels, so shared and outlined have to live until
  // vpx_codec_encode returns.
  for (int i = 0; i < 3; ++i) {
    image_.planes[i] = planes.data[i];
    image_.stride[i] = planes.stride[i];
  }

  bool forceKey = false;
  if (frameTypes != nullptr) {
    // One key frame request anywhere in the list is enough; a null list asks for none.
    forceKey =
        std::find(frameTypes->begin(), frameTypes->end(), webrtc::kKeyFrame) != frameTypes->end();
  }
  const uint32_t duration = FrameDuration();
  const vpx_enc_frame_flags_t flags = forceKey ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(&codec_, &image_, static_cast<vpx_codec_pts_t>(pts_), duration, flags,
                       VPX_DL_REALTIME) != VPX_CODEC_OK) {
    log_->Log(Logger::Error, "Could not encode frame: {}", vpx_codec_error(&codec_));
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }
  const int32_t result = CollectOutput(frame);
  if (result == 0) pts_ += duration;
  return result;
}

int32_t RtcVP8Encoder::CollectOutput(const webrtc::VideoFrame& frame) {
  // Starts each frame from nothing: no bytes, no fragments, and a delta frame until a packet says
  // it is a key frame.
  encoded_._length = 0;
  encoded_._frameType = webrtc::kDeltaFrame;
  fragmentation_.VerifyAndAllocateFragmentationHeader(0);
  webrtc::CodecSpecificInfo info;
  size_t partitions = 0;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const size_t size = packet->data.frame.sz;
    // A frame larger than the raw picture is rare but possible: grow rather than overrun.
    if (encoded_._length + size > buffer_.size()) buffer_.resize(encoded_._length + size);
    std::copy_n(static_cast<const uint8_t*>(packet->data.frame.buf), size,
                buffer_.data() + encoded_._length);
    fragmentation_.VerifyAndAllocateFragmentationHeader(partitions + 1);
    // The offset is the length collected so far: partitions of 300 and 1200 bytes get offsets 0
    // and 300, for a frame of 1500.
    fragmentation_.fragmentationOffset[partitions] = encoded_._length;
    fragmentation_.fragmentationLength[partitions] = size;
    fragmentation_.fragmentationTimeDiff[partitions] = 0;
    fragmentation_.fragmentationPlType[partitions] = 0;
    ++partitions;
    encoded_._length += size;
    // More partitions of the same frame follow a fragment. Only the last packet goes on to fill
    // the codec info, so the picture id advances once per frame and not once per partition.
    if (packet->data.frame.flags & VPX_FRAME_IS_FRAGMENT) continue;
    if (packet->data.frame.flags & VPX_FRAME_IS_KEY) encoded_._frameType = webrtc::kKeyFrame;
    info.codecType = webrtc::kVideoCodecVP8;
    auto& vp8 = info.codecSpecific.VP8;
    vp8.pictureId = static_cast<int16_t>(pictureId_);
    // Droppable means that no later frame refers to this one, so losing it does no harm to the
    // rest.
    vp8.nonReference = (packet->data.frame.flags & VPX_FRAME_IS_DROPPABLE) != 0;
    vp8.simulcastIdx = 0;
    vp8.temporalIdx = 255;
    vp8.layerSync = false;
    vp8.tl0PicIdx = -1;
    vp8.keyIdx = -1;
    // Wraps from 32767 to 0, which also keeps the signed cast above from turning negative.
    pictureId_ = static_cast<uint16_t>((pictureId_ + 1) & 0x7FFF);
  }
  encodeEnd_ = NowUs();
  // The encoder may drop a frame and produce no bytes. That still counts as success, but neither
  // the control nor the callback hears of it.
  if (encoded_._length > 0) {
    encoded_._buffer = buffer_.data();
    encoded_._size = buffer_.size();
    encoded_._completeFrame = true;
    encoded_._timeStamp = frame.timestamp();
    encoded_.capture_time_ms_ = frame.render_time_ms();
    encoded_._encodedWidth = config_.g_w;
    encoded_._encodedHeight = config_.g_h;
    OnEncodedImage(encoded_, &info, &fragmentation_);
  }
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

int32_t RtcVP8Encoder::Encoded(const webrtc::EncodedImage& image,
                               const webrtc::CodecSpecificInfo* info,
                               const webrtc::RTPFragmentationHeader* fragmentation) {
  return OnEncodedImage(image, info, fragmentation);
}

int32_t RtcVP8Encoder::OnEncodedImage(const webrtc::EncodedImage& image,
                                      const webrtc::CodecSpecificInfo* info,
                                      const webrtc::RTPFragmentationHeader* fragmentation) {
  encodeEnd_ = NowUs();
  if (log_->IsEnabled(Logger::Trace)) {
    log_->Log(Logger::Trace, "Encoded frame: time: {}ms, size:{}kb, type:{}, complete:{}",
              (encodeEnd_ - encodeStart_) / 1000, image._length / 1024,
              FrameTypeName(image._frameType), image._completeFrame ? "YES" : "NO");
  }
  int qp = -1;
  if (!codecInitialised_ ||
      vpx_codec_control(&codec_, VP8E_GET_LAST_QUANTIZER_64, &qp) != VPX_CODEC_OK) {
    qp = -1;
  }
  // The control is told before the callback runs, and also when no callback is registered, so its
  // statistics do not depend on a consumer.
  control_.OnEncodeDone(image._length, qp, frameBufferUpdate_);
  if (callback_ == nullptr) return webrtc::WEBRTC_VIDEO_CODEC_OK;
  return callback_->Encoded(image, info, fragmentation);
}

int32_t RtcVP8Encoder::SetChannelParameters(uint32_t packetLoss, int64_t rttMs) {
  log_->Log(Logger::Trace, "PacketLoss: {}, RTT: {}", packetLoss, rttMs);
  // The loss arrives as a fraction of 255: 51 becomes 0.2.
  control_.OnPacketLossRateUpdate(static_cast<float>(packetLoss) / 255.0f);
  control_.AddRttSample(rttMs);
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

int32_t RtcVP8Encoder::SetRates(uint32_t bitrateKbps, uint32_t framerate) {
  log_->Log(Logger::Trace, "Video: SetRates: {}kbit, {}fps, {}maxfps", bitrateKbps, framerate,
            control_.GetMaxFps());
  if (!codecInitialised_) return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  // Changes are made on a copy that replaces config_ only after libvpx accepts it, so a refused
  // rate leaves config_ matching the running codec.
  vpx_codec_enc_cfg_t config = config_;
  // libvpx gets 85 percent of the rate, which leaves headroom under the target: 1000 kbit becomes
  // 850.
  config.rc_target_bitrate = static_cast<unsigned>(bitrateKbps * 0.85);
  if (vpx_codec_enc_config_set(&codec_, &config) != VPX_CODEC_OK) {
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }
  config_ = config;
  // The control gets the full rate, not the reduced one: 1000 becomes 1024000. The product is
  // formed in 64 bits before it is narrowed.
  control_.OnSetRates(static_cast<uint32_t>(uint64_t{bitrateKbps} * 1024));
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

}  // namespace zarn
