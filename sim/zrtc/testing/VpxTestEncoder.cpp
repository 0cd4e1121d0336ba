/*
 * Turns I420 pictures into VP8 or VP9 packets with libvpx, behind the library's encoder callbacks.
 * A picture enters through WrapFrame as a native buffer's user data, and Encode gets it back
 * through FrameOf or the factory's own reader. The factory makes an encoder per request and shares
 * its counters, reader and tuning with it through shared pointers. Each encoder must see Init
 * before Encode; a rate change adjusts the open codec, while a new picture size reopens it.
 */
#include "VpxTestEncoder.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <strings.h>
#include <algorithm>
#include <cstring>

namespace zrtctest {

// The chroma planes are half size in both directions: 640 x 480 gives 307200 + 2 * 76800 = 460800
// bytes.
I420Frame::I420Frame(int width, int height)
    : width(width), height(height), data(width * height + 2 * (width / 2) * (height / 2)) {}

std::shared_ptr<const I420Frame> MakeTestFrame(int width, int height, int index) {
  auto frame = std::make_shared<I420Frame>(width, height);
  // 128 is mid grey in Y and neutral in U and V, so painting Y alone keeps the picture colourless.
  std::fill(frame->data.begin(), frame->data.end(), uint8_t{128});
  const int bar = std::max(width / 16, 2);
  // The modulus keeps the bar inside its row, so the memset below doesn't spill into the next one.
  // At width 320 the bar is 20 wide and x0 stays under 300: index 74 gives 296, index 75 wraps to
  // 0.
  const int x0 = (index * 4) % std::max(width - bar, 1);
  for (int row = 0; row < height; ++row) {
    std::memset(frame->y() + row * width + x0, 235, bar);
  }
  return frame;
}

namespace {

// Hangs on a native buffer as its user data. It holds a share of the frame, and the delete
// callback's registration so that the callback can release it.
struct FrameRecord {
  std::shared_ptr<const I420Frame> frame;
  void* registration = nullptr;
};

// Owns itself once made: every callback gets `this` as its context, and the done callback deletes
// it. It must therefore be created with new, and nobody else may delete it.
class VpxEncoder {
 public:
  VpxEncoder(std::shared_ptr<VpxCounters> counters,
             std::shared_ptr<const VpxEncoderFactory::FrameReader> reader,
             std::shared_ptr<const VpxTuning> tuning)
      : handle_(ZRTC_ZarnVideoEncoder_Create()),
        counters_(std::move(counters)),
        reader_(std::move(reader)),
        tuning_(std::move(tuning)) {
    ++counters_->encoders;
    registrations_ = {
        ZRTC_AddCallback_ZarnVideoEncoder_InitEncode(
            handle_, this,
            [](void* c, const ZRTC_VideoEncoderInitInfo* info, ZRTC_Video_ErrorCode* result) {
              *result = static_cast<VpxEncoder*>(c)->Init(*info);
            }),
        ZRTC_AddCallback_ZarnVideoEncoder_Encode(
            handle_, this,
            [](void* c, const ZRTC_EncodeInfo* info, ZRTC_Video_ErrorCode* result) {
              *result = static_cast<VpxEncoder*>(c)->Encode(*info);
            }),
        ZRTC_AddCallback_ZarnVideoEncoder_SetRates(
            handle_, this,
            [](void* c, const ZRTC_RateControlParameters* rates) {
              static_cast<VpxEncoder*>(c)->SetRates(rates->bitrateBps);
            }),
        ZRTC_AddCallback_ZarnVideoEncoder_Release(
            handle_, this, [](void* c) { static_cast<VpxEncoder*>(c)->Destroy(); }),
        ZRTC_AddCallback_ZarnVideoEncoder_OnWebrtcDone(
            handle_, this, [](void* c) { delete static_cast<VpxEncoder*>(c); }),
    };
  }
  ~VpxEncoder() {
    // The callbacks go first, while the codec and the handle they refer to still exist.
    for (void* r : registrations_) ZRTC_Object_Release(r);
    Destroy();
    ZRTC_Object_Release(handle_);
    --counters_->encoders;
  }
  ZRTC_ZarnVideoEncoderOpaque* handle() const { return handle_; }

 private:
  // Stores codec, quantizer limit and rate before Open, which reads all three. It may run again on
  // an encoder in use, because Open closes the old codec first.
  ZRTC_Video_ErrorCode Init(const ZRTC_VideoEncoderInitInfo& info) {
    if ((info.codec != 1 && info.codec != 2) || info.width <= 0 || info.height <= 0) {
      return ZRTC_ERR_PARAMETER;
    }
    codecCode_ = info.codec;
    // Counted before Open, so an init whose codec fails to open is included.
    ++counters_->inits[info.codec == 1 ? 0 : 1];
    // libvpx quantizers end at 63, so a larger limit is cut to that; without a limit 56 is used.
    maxQp_ = info.maxQp > 0 ? std::min<int>(info.maxQp, 63) : 56;
    bitrateKbps_ = info.startBitrateKbps > 0 ? info.startBitrateKbps : 300;
    bitrateBps_ = uint64_t{bitrateKbps_} * 1000;
    return Open(info.width, info.height) ? ZRTC_OK : ZRTC_ERROR;
  }

  // Replaces any open codec with one of this size. On failure open_ stays false, and Encode
  // answers ZRTC_UNINITIALIZED until a later Init succeeds.
  bool Open(int width, int height) {
    Destroy();
    vpx_codec_iface_t* iface = codecCode_ == 2 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
    if (Tuned()) {
      // `configure` has to write the size into g_w and g_h: Encode compares them with each frame,
      // and a mismatch would reopen the codec every time.
      if (!tuning_->configure(config_, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              bitrateKbps_) ||
          vpx_codec_enc_init(&codec_, iface, &config_, 0) != VPX_CODEC_OK)
        return false;
      open_ = true;
      if (tuning_->opened) tuning_->opened(codec_);
      return true;
    }
    vpx_codec_enc_config_default(iface, &config_, 0);
    config_.g_w = width;
    config_.g_h = height;
    config_.g_timebase = {1, 90000};  // RTP time
    config_.g_threads = 1;
    // Without look-ahead the packet comes out of the same call that took the picture. Encode
    // relies on this when it stamps packets with the current frame's times.
    config_.g_lag_in_frames = 0;
    config_.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    config_.rc_end_usage = VPX_CBR;
    config_.rc_target_bitrate = bitrateKbps_;
    config_.rc_min_quantizer = 2;
    config_.rc_max_quantizer = maxQp_;
    config_.kf_mode = VPX_KF_AUTO;
    config_.kf_max_dist = 3000;
    if (vpx_codec_enc_init(&codec_, iface, &config_, 0) != VPX_CODEC_OK) {
      return false;
    }
    open_ = true;
    // Both values favour speed over quality; the two codecs have different scales for this
    // control. It needs an open codec, so it follows the init.
    vpx_codec_control(&codec_, VP8E_SET_CPUUSED, codecCode_ == 2 ? 8 : -12);
    return true;
  }

  // Can be called repeatedly, as Open, the release callback and the destructor all do: open_ lets
  // only the first call reach libvpx.
  void Destroy() {
    if (open_) {
      vpx_codec_destroy(&codec_);
      open_ = false;
    }
  }

  // Tuning applies to VP8 only, and hinges on `configure`: without it, `opened` and `beforeFrame`
  // are ignored too.
  bool Tuned() const { return codecCode_ == 1 && tuning_ && tuning_->configure; }

  void SetRates(uint64_t bitrateBps) {
    if (bitrateBps == 0) return;  // a paused layer keeps its last rate
    bitrateBps_ = bitrateBps;
    // Rounds down to whole kbit/s but never to 0: 1234567 gives 1234, and 500 gives 1.
    bitrateKbps_ = static_cast<unsigned>(std::max<uint64_t>(bitrateBps / 1000, 1));
    // A tuned encoder only stores the rate here; `beforeFrame` receives it with the next picture.
    if (open_ && !Tuned()) {
      config_.rc_target_bitrate = bitrateKbps_;
      vpx_codec_enc_config_set(&codec_, &config_);
    }
  }

  // Every return after the conversion below must release `native`. The picture may live in that
  // buffer, so the release waits until libvpx has read it.
  ZRTC_Video_ErrorCode Encode(const ZRTC_EncodeInfo& info) {
    if (!open_) return ZRTC_UNINITIALIZED;
    ZRTC_NativeVideoFrameBufferOpaque* native = ZRTC_NativeVideoFrameBuffer_FromVideoFrameBuffer(
        static_cast<ZRTC_VideoFrameBufferOpaque*>(info.frame.buffer));
    std::shared_ptr<const I420Frame> read;
    const bool ownReader = reader_ && *reader_;
    // A reader replaces FrameOf altogether, since another owner's user data is no FrameRecord and
    // must not be cast to one. `read` keeps the returned picture alive until the end of the call.
    if (ownReader && native != nullptr) read = (*reader_)(native);
    const I420Frame* frame = ownReader ? read.get() : FrameOf(native);
    if (frame == nullptr) {
      ZRTC_Object_Release(native);
      ++counters_->refusedFrames;
      return ZRTC_ERR_PARAMETER;
    }
    // config_ holds the size the codec was opened with. A reopened codec starts at the latest rate
    // that was set, not at Init's.
    if (static_cast<unsigned>(frame->width) != config_.g_w ||
        static_cast<unsigned>(frame->height) != config_.g_h) {
      if (!Open(frame->width, frame->height)) {
        ZRTC_Object_Release(native);
        return ZRTC_ERROR;
      }
    }
    vpx_image_t image;
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, frame->width, frame->height, 1,
                 const_cast<uint8_t*>(frame->y()));
    image.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(frame->y());
    image.planes[VPX_PLANE_U] = const_cast<uint8_t*>(frame->u());
    image.planes[VPX_PLANE_V] = const_cast<uint8_t*>(frame->v());
    image.stride[VPX_PLANE_Y] = frame->width;
    image.stride[VPX_PLANE_U] = image.stride[VPX_PLANE_V] = frame->width / 2;
    bool key = false;
    // One request for a key frame (type 1) among the entries is enough to force it.
    for (uint32_t i = 0; i < info.frameTypeCount; ++i) key = key || info.frameTypes[i] == 1;
    const int64_t timestampUs = info.frame.timestamp_us;
    const int64_t ntpMs = info.frame.ntpTimeMs;
    const uint32_t rtpTimestamp = info.frame.rtpTimestamp;
    // Runs after the size check, so the hook sees the codec that will take this picture, and gets
    // the rate unrounded.
    if (Tuned() && tuning_->beforeFrame) tuning_->beforeFrame(codec_, config_, bitrateBps_);
    if (codecCode_ == 1) {
      // A map of the wrong size (or none) leaves every block to encode.
      vpx_active_map_t active{nullptr, static_cast<unsigned>((frame->height + 15) / 16),
                              static_cast<unsigned>((frame->width + 15) / 16)};
      // A 640 x 360 picture needs 23 rows of 40 blocks, 920 bytes, the last row being partly
      // filled. A key frame refers to no earlier picture, so it takes no map.
      if (!key && frame->activeMap.size() == size_t{active.rows} * active.cols)
        active.active_map = const_cast<uint8_t*>(frame->activeMap.data());
      // Sent even when the map is null, because libvpx would otherwise go on using the map of an
      // earlier frame.
      vpx_codec_control(&codec_, VP8E_SET_ACTIVEMAP, &active);
    }
    // In the 1/90000 timebase of the test settings, a duration of 3000 is 1/30 s.
    const vpx_codec_err_t rc = vpx_codec_encode(&codec_, &image, rtpTimestamp, 3000,
                                                key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    ZRTC_Object_Release(native);  // the frame is read; the library may drop the buffer now
    if (rc != VPX_CODEC_OK) return ZRTC_ENCODER_FAILURE;
    int qp = -1;
    vpx_codec_control(&codec_, VP8E_GET_LAST_QUANTIZER_64, &qp);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iter)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      // Read from the packet and not from `key`, since the codec may also choose a key frame by
      // itself.
      const bool isKey = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
      ZRTC_DataBufferOpaque* data = ZRTC_DataBuffer_Create(packet->data.frame.sz);
      // The packet's memory belongs to the codec and lasts only until its next use, hence the
      // copy.
      std::memcpy(ZRTC_DataBuffer_GetData(data), packet->data.frame.buf, packet->data.frame.sz);
      ZRTC_DataBuffer_SetSize(data, packet->data.frame.sz);
      ZRTC_EncodedImage out{};
      out.data = data;
      out.frameType = isKey ? 1 : 2;
      out.rtpTimestamp = rtpTimestamp;
      out.captureTimeMs = timestampUs / 1000;
      out.ntpTimeMs = ntpMs;
      out.encodedWidth = static_cast<int32_t>(config_.g_w);
      out.encodedHeight = static_cast<int32_t>(config_.g_h);
      out.qp = qp;
      ZRTC_CodecSepecificInfo specific{};
      specific.codec = codecCode_;
      if (codecCode_ == 1) {
        specific.vp8.temporalIndex = 0xFF;  // no temporal layers
        specific.vp8.keyIndex = -1;
      }
      specific.endOfPicture = 1;
      // Only images for which this call returns nonzero are counted; Encode reports ZRTC_OK either
      // way.
      if (ZRTC_ZarnVideoEncoder_OnEncodedImage(handle_, &out, &specific)) {
        ++counters_->encodedFrames;
        if (isKey) ++counters_->keyFrames;
        ++counters_->framesOf[codecCode_ == 1 ? 0 : 1];
      }
      ZRTC_Object_Release(data);
    }
    return ZRTC_OK;
  }

  ZRTC_ZarnVideoEncoderOpaque* const handle_;
  std::shared_ptr<VpxCounters> counters_;
  std::shared_ptr<const VpxEncoderFactory::FrameReader> reader_;
  std::shared_ptr<const VpxTuning> tuning_;
  std::vector<void*> registrations_;
  vpx_codec_ctx_t codec_{};
  vpx_codec_enc_cfg_t config_{};
  bool open_ = false;
  int32_t codecCode_ = 1;  // 1 VP8, 2 VP9
  unsigned bitrateKbps_ = 300;
  uint64_t bitrateBps_ = 300000;
  int maxQp_ = 56;
};

}  // namespace

// `frame` must not be null. Its size is read before the move into the record, which leaves it
// empty.
ZRTC_NativeVideoFrameBufferOpaque* WrapFrame(std::shared_ptr<const I420Frame> frame) {
  ZRTC_NativeVideoFrameBufferOpaque* buffer = ZRTC_NativeVideoFrameBuffer_Create();
  if (buffer == nullptr) return nullptr;
  ZRTC_NativeVideoFrameBuffer_SetResolution(buffer, frame->width, frame->height);
  auto* record = new FrameRecord{std::move(frame)};
  ZRTC_NativeVideoFrameBuffer_SetUserData(buffer, record);
  record->registration =
      ZRTC_AddCallback_NativeVideoFrameBuffer_OnDelete(buffer, record, [](void* context) {
        auto* r = static_cast<FrameRecord*>(context);
        // Copied out first because the record is gone after the delete, which also drops its share
        // of the frame.
        void* registration = r->registration;
        delete r;
        ZRTC_Object_Release(registration);
      });
  return buffer;
}

// The pointer is borrowed: it holds only while the buffer lives. The user data must be a record
// from WrapFrame, as the cast can't check it.
const I420Frame* FrameOf(ZRTC_NativeVideoFrameBufferOpaque* buffer) {
  if (buffer == nullptr) return nullptr;
  auto* record = static_cast<FrameRecord*>(ZRTC_NativeVideoFrameBuffer_GetUserData(buffer));
  return record == nullptr ? nullptr : record->frame.get();
}

VpxEncoderFactory::VpxEncoderFactory(FrameReader reader, VpxTuning tuning)
    : handle_(ZRTC_ZarnVideoEncoderFactory_Create()),
      reader_(std::make_shared<const FrameReader>(std::move(reader))),
      tuning_(std::make_shared<const VpxTuning>(std::move(tuning))) {
  registrations_.push_back(ZRTC_AddCallback_ZarnVideoEncoderFactory_OnGetSupportedFormats(
      handle_, nullptr, [](void*, int32_t room, ZRTC_SdpVideoFormatOpaque** formats) {
        const char* names[] = {"VP8", "VP9"};
        // Fills no more slots than the caller has: with room for one, only VP8 is offered.
        for (int32_t i = 0; i < room && i < 2; ++i) {
          ZRTC_StringOpaque* name = ZRTC_String_Create(names[i], 3);
          formats[i] = ZRTC_SdpVideoFormat_Create(name, 0, nullptr, nullptr);
          ZRTC_Object_Release(name);
        }
      }));
  registrations_.push_back(ZRTC_AddCallback_ZarnVideoEncoderFactory_OnCreateVideoEncoder(
      handle_, this,
      [](void* context, ZRTC_SdpVideoFormatOpaque* format, ZRTC_ZarnVideoEncoderOpaque** out) {
        *out = nullptr;
        ZRTC_StringOpaque* name = ZRTC_SdpVideoFormat_GetName(format);
        // The length test rejects longer names such as "VP80", which the three-letter comparison
        // would accept; case doesn't matter. The name only admits the request: the codec itself is
        // picked by Init from info.codec.
        const bool vpx = name != nullptr && ZRTC_String_Length(name) == 3 &&
                         (strncasecmp(ZRTC_String_GetData(name), "VP8", 3) == 0 ||
                          strncasecmp(ZRTC_String_GetData(name), "VP9", 3) == 0);
        ZRTC_Object_Release(name);
        if (!vpx) return;
        auto* self = static_cast<VpxEncoderFactory*>(context);
        // Owned by the library from here: it is deleted by its done callback.
        *out = (new VpxEncoder(self->counters_, self->reader_, self->tuning_))->handle();
      }));
}

// Encoders may outlast the factory's own members, because each holds its own shares of the
// counters, reader and tuning.
VpxEncoderFactory::~VpxEncoderFactory() {
  for (void* r : registrations_) ZRTC_Object_Release(r);
  ZRTC_Object_Release(handle_);
}

}  // namespace zrtctest
