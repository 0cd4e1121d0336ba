/*
 * Lets the host's C callbacks act as the engine's video encoder, and translates codes, codec
 * numbers and formats between the two sides. EncoderAdapter turns engine calls into records for
 * the callbacks of an EncoderObject. Encoded images and dropped frames return through exported
 * functions that check them and pass them to the engine callback stored in that object. Its mutex
 * guards that callback, the codec from InitEncode and the last frame's size; a second one,
 * infoMutex, guards the encoder description.
 */
#include "EncoderAdapter.h"

#include <cstring>

#include "Export.h"
#include "Journal.h"
#include "NativeFrameBuffer.h"
#include "StringObject.h"
#include "api/video/encoded_image.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace zrtcimpl {

// ZRTC_ERROR and numbers the library does not know both end in the default branch, so a host's
// stray value becomes a plain error.
int EngineCode(ZRTC_Video_ErrorCode code) {
  switch (code) {
    case ZRTC_OK:
      return WEBRTC_VIDEO_CODEC_OK;
    case ZRTC_OK_REQUEST_KEYFRAME:
      return WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME;
    case ZRTC_NO_OUTPUT:
      return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
    case ZRTC_UNINITIALIZED:
      return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    case ZRTC_MEMORY:
      return WEBRTC_VIDEO_CODEC_MEMORY;
    case ZRTC_ERR_PARAMETER:
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    case ZRTC_FALLBACK_SOFTWARE:
      return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
    case ZRTC_TARGET_BITRATE_OVERSHOOT:
      return WEBRTC_VIDEO_CODEC_TARGET_BITRATE_OVERSHOOT;
    case ZRTC_ENCODER_FAILURE:
      return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
    default:
      return WEBRTC_VIDEO_CODEC_ERROR;
  }
}

// Searches for the code that EngineCode maps to this value, so the pairs are written down only
// once. A code added to EngineCode must join this list too, or it comes back as ZRTC_ERROR. For
// WEBRTC_VIDEO_CODEC_MEMORY the fifth entry, ZRTC_MEMORY, matches.
ZRTC_Video_ErrorCode LibraryCode(int engineCode) {
  for (ZRTC_Video_ErrorCode code :
       {ZRTC_OK, ZRTC_OK_REQUEST_KEYFRAME, ZRTC_NO_OUTPUT, ZRTC_UNINITIALIZED, ZRTC_MEMORY,
        ZRTC_ERR_PARAMETER, ZRTC_FALLBACK_SOFTWARE, ZRTC_TARGET_BITRATE_OVERSHOOT,
        ZRTC_ENCODER_FAILURE}) {
    if (EngineCode(code) == engineCode) return code;
  }
  return ZRTC_ERROR;
}

// These numbers are part of the host's records and must agree with EngineCodec. 4 is not used
// here, and 0 stands for any other codec.
int32_t SystemCodec(webrtc::VideoCodecType type) {
  switch (type) {
    case webrtc::kVideoCodecVP8:
      return 1;
    case webrtc::kVideoCodecVP9:
      return 2;
    case webrtc::kVideoCodecH264:
      return 3;
    case webrtc::kVideoCodecAV1:
      return 5;
    default:
      return 0;
  }
}

// The reverse of SystemCodec for its four codecs. Any other number, 0 and 4 included, gives the
// generic type, which OnEncodedImage refuses.
webrtc::VideoCodecType EngineCodec(int32_t code) {
  switch (code) {
    case 1:
      return webrtc::kVideoCodecVP8;
    case 2:
      return webrtc::kVideoCodecVP9;
    case 3:
      return webrtc::kVideoCodecH264;
    case 5:
      return webrtc::kVideoCodecAV1;
    default:
      return webrtc::kVideoCodecGeneric;
  }
}

namespace {

// The host's encoded bytes, handed on without a copy; written to only if the engine asks.
class WrappedImageBuffer : public webrtc::EncodedImageBufferInterface {
 public:
  WrappedImageBuffer(rtc::CopyOnWriteBuffer buffer, size_t size)
      : buffer_(std::move(buffer)), size_(size) {}
  const uint8_t* data() const override { return buffer_.cdata(); }
  // MutableData makes a private copy first if the bytes are still shared, so a write by the engine
  // does not alter the host's buffer.
  uint8_t* data() override { return buffer_.MutableData(); }
  size_t size() const override { return size_; }

 private:
  rtc::CopyOnWriteBuffer buffer_;
  size_t size_;
};

class EncoderAdapter final : public webrtc::VideoEncoder {
 public:
  // A description to start with: a later SetEncoderInfo replaces the whole of it, these two fields
  // included.
  explicit EncoderAdapter(EncoderObject* encoder) : encoder_(encoder) {
    encoder_->AddRef();
    std::lock_guard lock(encoder_->infoMutex);
    encoder_->info.supports_native_handle = true;
    encoder_->info.implementation_name = "zrtc plug-in";
  }

  // Output is cleared under the lock, then `done` is raised without it, so a host that delivers an
  // image from that callback is turned away instead of blocking on the mutex. The reference goes
  // last because the slot belongs to the object.
  ~EncoderAdapter() override {
    {
      std::lock_guard lock(encoder_->mutex);  // waits for an image being handed on
      encoder_->output = nullptr;
    }
    encoder_->done->Invoke();
    encoder_->Release();
  }

  // Copies the engine's settings into a zeroed record and asks the host. Bitrates are in kilobits
  // per second here, while SetRates gives bits per second.
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    if (codec == nullptr) {
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    ZRTC_VideoEncoderInitInfo r{};
    r.width = codec->width;
    r.height = codec->height;
    r.startBitrateKbps = static_cast<int32_t>(codec->startBitrate);
    r.maxBitrateKbps = static_cast<int32_t>(codec->maxBitrate);
    r.minBitrateKbps = static_cast<int32_t>(codec->minBitrate);
    r.maxFramerate = static_cast<int32_t>(codec->maxFramerate);
    r.codec = SystemCodec(codec->codecType);
    r.maxQp = static_cast<int32_t>(codec->qpMax);
    r.mode = codec->mode == webrtc::VideoCodecMode::kScreensharing ? 1 : 0;
    r.numberOfCores = settings.number_of_cores;
    r.maxPayloadSize = static_cast<uint32_t>(settings.max_payload_size);
    {
      // OnEncodedImage compares each image's codec with this one, so it is stored before the host
      // is asked. The lock ends before the callback, which leaves the host free to call back into
      // this object.
      std::lock_guard lock(encoder_->mutex);
      encoder_->codec = codec->codecType;
    }
    JournalLine("ZarnVideoEncoder InitEncode " + std::to_string(r.width) + "x" +
                std::to_string(r.height) + " codec=" + std::to_string(r.codec));
    // The answer the engine gets when no callback writes a result.
    ZRTC_Video_ErrorCode result = ZRTC_UNINITIALIZED;
    encoder_->initEncode->Invoke(&r, &result);
    return EngineCode(result);
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    std::lock_guard lock(encoder_->mutex);
    encoder_->output = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // The output stays registered, so an image the host still delivers after this goes to the engine
  // until the callback is replaced or the adapter ends.
  int32_t Release() override {
    encoder_->release->Invoke();
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frameTypes) override {
    {
      // Kept for images whose record gives no size of its own.
      std::lock_guard lock(encoder_->mutex);
      encoder_->width = frame.width();
      encoder_->height = frame.height();
    }
    auto* buffer = new BufferObject(frame.video_frame_buffer());  // lent for the call
    ZRTC_EncodeInfo r;
    WriteFrameRecord(frame, Give<ZRTC_VideoFrameBufferOpaque>(buffer), &r.frame);
    // A key frame becomes 1, a delta frame 2 and any other type 0, so a request for key and delta
    // gives {1, 2} with a count of 2. Without a list from the engine the count is 0.
    std::vector<int32_t> types;
    if (frameTypes != nullptr) {
      for (auto type : *frameTypes) {
        types.push_back(type == webrtc::VideoFrameType::kVideoFrameKey     ? 1
                        : type == webrtc::VideoFrameType::kVideoFrameDelta ? 2
                                                                           : 0);
      }
    }
    // Points into the local vector, so the host may read the types only during the callback.
    r.frameTypes = types.data();
    r.frameTypeCount = static_cast<uint32_t>(types.size());
    ZRTC_Video_ErrorCode result = ZRTC_UNINITIALIZED;
    encoder_->encode->Invoke(&r, &result);
    // Dropped only after the callback has returned. A host that encodes later must take its own
    // reference to the buffer, or the handle in the record is no longer valid.
    buffer->Release();
    return EngineCode(result);
  }

  // The two bitrates are sums over all spatial and temporal layers: the engine's target, and the
  // same target after its adjustment. An unbounded bandwidth allocation is passed on as 0.
  void SetRates(const RateControlParameters& p) override {
    ZRTC_RateControlParameters r{};
    r.framerateFps = p.framerate_fps;
    r.bandwidthAllocationBps = static_cast<uint64_t>(p.bandwidth_allocation.bps_or(0));
    r.unadjustedTargetBps = p.target_bitrate.get_sum_bps();
    r.bitrateBps = p.bitrate.get_sum_bps();
    encoder_->setRates->Invoke(&r);
  }

  void OnPacketLossRateUpdate(float rate) override { encoder_->packetLossRate->Invoke(rate); }
  void OnRttUpdate(int64_t rttMs) override { encoder_->rtt->Invoke(rttMs); }
  void OnLossNotification(const LossNotification& loss) override {
    ZRTC_PacketLossNotification r{loss.timestamp_of_last_decodable,
                                  loss.timestamp_of_last_received};
    encoder_->lossNotification->Invoke(&r);
  }

  // Returns a copy. With its own mutex, the engine can ask for the description even while an image
  // is being handed on under the other one.
  EncoderInfo GetEncoderInfo() const override {
    std::lock_guard lock(encoder_->infoMutex);
    return encoder_->info;
  }

 private:
  EncoderObject* const encoder_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoder> MakeEncoderAdapter(EncoderObject* encoder) {
  return std::make_unique<EncoderAdapter>(encoder);
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

// ---- Formats ----

ZRTC_EXPORT ZRTC_SdpVideoFormatOpaque* ZRTC_SdpVideoFormat_Create(
    const ZRTC_StringOpaque* name, int32_t count, ZRTC_StringOpaque* const* names,
    ZRTC_StringOpaque* const* values) {
  // A count of 0 allows both arrays to be null. Names and values pair up by index, and a repeated
  // name keeps its last value: "profile-id" given as "0" and then "2" ends as "2". One bad handle
  // in either array refuses the whole format.
  static constexpr const char* kFn = "ZRTC_SdpVideoFormat_Create";
  auto* n = As<StringObject>(name, kFn);
  if (n == nullptr) {
    return nullptr;
  }
  if (count < 0 || (count > 0 && (names == nullptr || values == nullptr))) {
    JournalLine(std::string(kFn) + " refused: " + std::to_string(count) + " parameters");
    return nullptr;
  }
  webrtc::SdpVideoFormat::Parameters parameters;
  for (int32_t i = 0; i < count; ++i) {
    auto* key = As<StringObject>(names[i], kFn);
    auto* value = As<StringObject>(values[i], kFn);
    if (key == nullptr || value == nullptr) {
      return nullptr;
    }
    parameters[key->text] = value->text;
  }
  return Give<ZRTC_SdpVideoFormatOpaque>(
      new FormatObject(webrtc::SdpVideoFormat(n->text, parameters)));
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_SdpVideoFormat_GetName(
    const ZRTC_SdpVideoFormatOpaque* format) {
  auto* f = As<FormatObject>(format, "ZRTC_SdpVideoFormat_GetName");
  return f == nullptr ? nullptr : MakeString(f->format.name);
}

// ---- Encoders ----

ZRTC_EXPORT ZRTC_ZarnVideoEncoderOpaque* ZRTC_ZarnVideoEncoder_Create(void) {
  if (ShouldFail("ZRTC_ZarnVideoEncoder_Create")) {
    return nullptr;
  }
  return Give<ZRTC_ZarnVideoEncoderOpaque>(new EncoderObject);
}

// Makes one registration function per event. For RttUpdate it defines
// ZRTC_AddCallback_ZarnVideoEncoder_RttUpdate, which registers on the `rtt` slot and gives null
// for a refused handle or a null function.
#define ZRTC_ENCODER_CALLBACK(Event, member, Fn)                                       \
  ZRTC_EXPORT void* ZRTC_AddCallback_ZarnVideoEncoder_##Event(                         \
      ZRTC_ZarnVideoEncoderOpaque* encoder, void* context, Fn fn) {                    \
    auto* e = As<EncoderObject>(encoder, "ZRTC_AddCallback_ZarnVideoEncoder_" #Event); \
    return e == nullptr || fn == nullptr ? nullptr : e->member->Register(context, fn); \
  }
ZRTC_ENCODER_CALLBACK(Encode, encode, ZRTC_ZarnVideoEncoder_Encode)
ZRTC_ENCODER_CALLBACK(InitEncode, initEncode, ZRTC_ZarnVideoEncoder_InitEncode)
ZRTC_ENCODER_CALLBACK(SetRates, setRates, ZRTC_ZarnVideoEncoder_SetRates)
ZRTC_ENCODER_CALLBACK(PacketLossRateUpdate, packetLossRate,
                      ZRTC_ZarnVideoEncoder_PacketLossRateUpdate)
ZRTC_ENCODER_CALLBACK(RttUpdate, rtt, ZRTC_ZarnVideoEncoder_RttUpdate)
ZRTC_ENCODER_CALLBACK(LossNotification, lossNotification, ZRTC_ZarnVideoEncoder_LossNotification)
ZRTC_ENCODER_CALLBACK(Release, release, ZRTC_ZarnVideoEncoder_Event)
ZRTC_ENCODER_CALLBACK(OnWebrtcDone, done, ZRTC_ZarnVideoEncoder_Event)
#undef ZRTC_ENCODER_CALLBACK

ZRTC_EXPORT bool ZRTC_ZarnVideoEncoder_OnEncodedImage(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                      const ZRTC_EncodedImage* image,
                                                      const ZRTC_CodecSepecificInfo* info) {
  // Checks the two records, builds the engine's image and codec details from them, and takes the
  // lock only for the final checks and the handover. The result is true only if the engine
  // accepted the image.
  static constexpr const char* kFn = "ZRTC_ZarnVideoEncoder_OnEncodedImage";
  auto* e = As<EncoderObject>(encoder, kFn);
  if (e == nullptr) {
    return false;
  }
  if (image == nullptr || info == nullptr) {
    JournalLine(std::string(kFn) + " refused: no record");
    return false;
  }
  ZRTC_EncodedImage r;  // packed: copy once, read aligned
  std::memcpy(&r, image, sizeof r);
  ZRTC_CodecSepecificInfo c;
  std::memcpy(&c, info, sizeof c);
  auto* data = r.data == nullptr ? nullptr : As<DataBufferObject>(r.data, kFn);
  if (data == nullptr || data->buffer.size() == 0) {
    JournalLine(std::string(kFn) + " refused: " +
                (data == nullptr ? std::string("no buffer") : std::string("empty buffer")));
    return false;
  }
  // Only 1 (key) and 2 (delta) are taken. The 0 that Encode may pass to the host for other types
  // is not a valid answer.
  if (r.frameType != 1 && r.frameType != 2) {
    JournalLine(std::string(kFn) + " refused: frame type " + std::to_string(r.frameType));
    return false;
  }
  webrtc::EncodedImage out;
  const size_t size = data->buffer.size();
  // Shares the host's bytes. The image holds its own share, so the host may release its buffer
  // object after the call.
  out.SetEncodedData(rtc::make_ref_counted<WrappedImageBuffer>(data->buffer, size));
  out._frameType = r.frameType == 1 ? webrtc::VideoFrameType::kVideoFrameKey
                                    : webrtc::VideoFrameType::kVideoFrameDelta;
  out.SetTimestamp(r.rtpTimestamp);
  out.SetEncodeTime(r.encodeStartMs, r.encodeFinishMs);
  out.capture_time_ms_ = r.captureTimeMs;
  out.ntp_time_ms_ = r.ntpTimeMs;
  out.qp_ = r.qp;
  // 0 means the host gave no id; any other is narrowed to the sixteen bits of the engine's
  // tracking id.
  if (r.frameId != 0) {
    out.SetVideoFrameTrackingId(static_cast<uint16_t>(r.frameId));
  }
  // Unlike a decoded frame, an image whose colour space cannot be read is still accepted, and
  // simply carries none.
  if (r.hasColorSpace != 0) {
    out.SetColorSpace(ReadColorSpace(r.colorSpace));
  }
  webrtc::CodecSpecificInfo specific;
  bool vp9Key = false;  // a VP9 key picture: its resolution goes into the structure
  // Chooses which of the codec branches below fills the details. Each sets only its own part of
  // codecSpecific, a union in which the codecs share storage.
  specific.codecType = EngineCodec(c.codec);
  specific.end_of_picture = c.endOfPicture != 0;
  if (specific.codecType == webrtc::kVideoCodecVP8) {
    specific.codecSpecific.VP8.nonReference = c.vp8.nonReference != 0;
    specific.codecSpecific.VP8.temporalIdx = c.vp8.temporalIndex;
    specific.codecSpecific.VP8.layerSync = c.vp8.layerSync != 0;
    specific.codecSpecific.VP8.keyIdx = c.vp8.keyIndex;
    specific.codecSpecific.VP8.useExplicitDependencies = false;  // no buffer lists in the record
  } else if (specific.codecType == webrtc::kVideoCodecH264) {
    // The record holds the engine's own value: 0 is non-interleaved (packetization-mode=1, what
    // the host negotiates: a picture's NAL units larger than a packet go in fragments), 1 single
    // NAL unit (packetization-mode=0, each NAL unit in one packet).
    specific.codecSpecific.H264.packetization_mode =
        c.h264.packetizationMode == 1 ? webrtc::H264PacketizationMode::SingleNalUnit
                                      : webrtc::H264PacketizationMode::NonInterleaved;
    specific.codecSpecific.H264.temporal_idx = c.h264.temporalIndex;
    specific.codecSpecific.H264.base_layer_sync = c.h264.baseLayerSync != 0;
    specific.codecSpecific.H264.idr_frame = c.h264.idrFrame != 0;
  } else if (specific.codecType == webrtc::kVideoCodecVP9) {
    // The record carries no VP9 fields: the library describes every image as one picture of a
    // single spatial and temporal layer in non-flexible mode, which is what a plain encoder
    // makes. Key pictures carry the scalability structure.
    auto& vp9 = specific.codecSpecific.VP9;
    // A key picture refers to no other. A delta picture has one reference with a difference of 1,
    // the picture just before it.
    const bool key = r.frameType == 1;
    vp9.first_frame_in_picture = true;
    vp9.inter_pic_predicted = !key;
    vp9.flexible_mode = false;
    vp9.ss_data_available = key;
    vp9.non_ref_for_inter_layer_pred = true;
    vp9.temporal_idx = webrtc::kNoTemporalIdx;
    vp9.temporal_up_switch = false;
    vp9.inter_layer_predicted = false;
    vp9.gof_idx = 0;
    vp9.num_spatial_layers = 1;
    vp9.first_active_layer = 0;
    vp9.spatial_layer_resolution_present = key;
    vp9.num_ref_pics = key ? 0 : 1;
    vp9.p_diff[0] = 1;
    if (key) {
      // Mode 1 is the pattern with a single temporal layer, which agrees with the missing temporal
      // index above.
      vp9.gof.SetGofInfoVP9(webrtc::kTemporalStructureMode1);
    }
    // Only noted here: the resolution comes from fields the mutex guards, so it is written once
    // the lock is held.
    vp9Key = key;
  } else {
    // AV1 ends here as well: EngineCodec knows its number 5, but no branch above describes such an
    // image.
    JournalLine(std::string(kFn) + " refused: codec " + std::to_string(c.codec));
    return false;
  }
  JournalLine(std::string(kFn) + " size=" + std::to_string(size) +
              " type=" + std::to_string(r.frameType) + " rtp=" + std::to_string(r.rtpTimestamp));
  // Held to the end of the function, since the codec and frame size read below are guarded by it
  // too.
  std::lock_guard lock(e->mutex);  // serialised against the adapter's end
  if (e->output == nullptr) {
    JournalLine(std::string(kFn) + " dropped: the encoder is no longer in use");
    return false;
  }
  // The codec has to be the one from the last InitEncode, because the engine would otherwise
  // receive details for a codec it did not set up.
  if (specific.codecType != e->codec) {
    JournalLine(std::string(kFn) + " refused: codec " + std::to_string(c.codec) +
                " is not the one initialised");
    return false;
  }
  // The encoder's own picture size when it gives one, else the last frame's.
  const int32_t width = r.encodedWidth, height = r.encodedHeight;  // packed: copied out
  // Width and height are taken as a pair, never mixed: a record with 640x0 after a 1280x720 frame
  // gives 1280x720.
  out._encodedWidth = static_cast<uint32_t>(width > 0 && height > 0 ? width : e->width);
  out._encodedHeight = static_cast<uint32_t>(width > 0 && height > 0 ? height : e->height);
  if (vp9Key) {
    specific.codecSpecific.VP9.width[0] = static_cast<uint16_t>(e->width);
    specific.codecSpecific.VP9.height[0] = static_cast<uint16_t>(e->height);
  }
  // The codec details are a local lent for the call. The mutex stays held throughout, so the
  // adapter cannot end while the engine is using its callback.
  const auto result = e->output->OnEncodedImage(out, &specific);
  return result.error == webrtc::EncodedImageCallback::Result::OK;
}

ZRTC_EXPORT bool ZRTC_ZarnVideoEncoder_OnDroppedFrame(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                      ZRTC_DropReason reason) {
  // Tells the engine that a frame will give no image. False means a refused handle, an unknown
  // reason or an encoder that has no output callback at the moment.
  static constexpr const char* kFn = "ZRTC_ZarnVideoEncoder_OnDroppedFrame";
  auto* e = As<EncoderObject>(encoder, kFn);
  if (e == nullptr) {
    return false;
  }
  if (reason != ZRTC_DROP_MEDIA_OPTIMIZATION && reason != ZRTC_DROP_ENCODER) {
    JournalLine(std::string(kFn) + " refused: reason " + std::to_string(reason));
    return false;
  }
  JournalLine(std::string(kFn) + " reason=" + std::to_string(reason));
  std::lock_guard lock(e->mutex);
  if (e->output == nullptr) {
    return false;
  }
  // The check above leaves only two reasons, so whatever is not media optimisation is the
  // encoder's own drop.
  e->output->OnDroppedFrame(
      reason == ZRTC_DROP_MEDIA_OPTIMIZATION
          ? webrtc::EncodedImageCallback::DropReason::kDroppedByMediaOptimizations
          : webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
  return true;
}

ZRTC_EXPORT bool ZRTC_ZarnVideoEncoder_SetEncoderInfo(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                      const ZRTC_EncoderInfo* info) {
  static constexpr const char* kFn = "ZRTC_ZarnVideoEncoder_SetEncoderInfo";
  auto* e = As<EncoderObject>(encoder, kFn);
  if (e == nullptr) {
    return false;
  }
  if (info == nullptr) {
    JournalLine(std::string(kFn) + " refused: no record");
    return false;
  }
  ZRTC_EncoderInfo r;
  std::memcpy(&r, info, sizeof r);
  // The loop below indexes the record's array with this count, so it is checked before anything
  // uses it: 8 is accepted, 9 or -1 refuses the whole record.
  if (r.resolutionBitrateLimitCount < 0 || r.resolutionBitrateLimitCount > 8) {
    JournalLine(std::string(kFn) + " refused: " + std::to_string(r.resolutionBitrateLimitCount) +
                " resolution limits");
    return false;
  }
  KeepRecord(kFn, &r, sizeof r);
  webrtc::VideoEncoder::EncoderInfo out;
  // Quality scaling on: the engine's VP8 thresholds.
  out.scaling_settings =
      r.qpScaling == 0
          ? webrtc::VideoEncoder::ScalingSettings(webrtc::VideoEncoder::ScalingSettings::kOff)
          : webrtc::VideoEncoder::ScalingSettings(29, 95);
  out.supports_native_handle = r.supportsNativeHandle != 0;
  // The length is bounded by the field, so a name that fills it without a terminating zero is read
  // no further than its end.
  out.implementation_name =
      std::string(r.implementationName, strnlen(r.implementationName, sizeof r.implementationName));
  out.has_trusted_rate_controller = r.hasTrustedRateController != 0;
  out.is_hardware_accelerated = r.isHardwareAccelerated != 0;
  out.supports_simulcast = r.supportsSimulcast != 0;
  // The engine's field is optional and has three states. Left unset, it means the encoder makes no
  // statement, which is not the same as false.
  if (r.hasIsQpTrusted != 0) {
    out.is_qp_trusted = r.isQpTrusted != 0;
  }
  for (int32_t i = 0; i < r.resolutionBitrateLimitCount; ++i) {
    const auto& l = r.resolutionBitrateLimits[i];
    // The braces make a temporary int of each field. emplace_back takes its arguments by
    // reference, and a reference cannot bind to a field of a packed record.
    out.resolution_bitrate_limits.emplace_back(int{l.frameSizePixels}, int{l.minStartBitrateBps},
                                               int{l.minBitrateBps}, int{l.maxBitrateBps});
  }
  JournalLine(std::string(kFn) + " name=" + out.implementation_name +
              " native=" + std::to_string(r.supportsNativeHandle));
  // The description is complete before the lock is taken and goes in with one move, so
  // GetEncoderInfo sees either the old one or the new one, never a mixture.
  std::lock_guard lock(e->infoMutex);
  e->info = std::move(out);
  return true;
}
