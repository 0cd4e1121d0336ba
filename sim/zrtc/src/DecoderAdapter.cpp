/*
 * Lets the host's C callbacks act as the engine's video decoders. The factory adapter asks the
 * host's factory for formats and decoders, and wraps each decoder in a DecoderAdapter that turns
 * engine calls into records for the callbacks. Pictures return through
 * ZRTC_ZarnVideoDecoder_OnDecodedFrame, which checks them and passes them to the engine callback
 * stored in the DecoderObject. That pointer is the state both sides share: it is set by
 * RegisterDecodeCompleteCallback, cleared when the adapter ends, and guarded by the object's
 * mutex.
 */
#include "DecoderAdapter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "EncoderAdapter.h"
#include "Export.h"
#include "Journal.h"
#include "NativeFrameBuffer.h"
#include "api/video/encoded_image.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace zrtcimpl {
namespace {

// The number of slots offered to the host when it is asked for its formats.
constexpr int32_t kFormatRoom = 64;
constexpr const char* kImplementation = "zrtc plug-in";

// Holds its own reference to the host's decoder, which can outlive it: the host may keep its
// handle after the engine has destroyed the adapter.
class DecoderAdapter final : public webrtc::VideoDecoder {
 public:
  explicit DecoderAdapter(DecoderObject* decoder) : decoder_(decoder) { decoder_->AddRef(); }

  // The order matters. Output is cleared first, so no picture reaches an engine callback that is
  // going away. The lock is dropped before `done`, so a host that calls OnDecodedFrame from that
  // callback is turned away instead of blocking on the mutex. The reference goes last because
  // `done` still belongs to the object.
  ~DecoderAdapter() override {
    {
      std::lock_guard lock(decoder_->mutex);  // waits for a picture being handed on
      decoder_->output = nullptr;
    }
    decoder_->done->Invoke();
    decoder_->Release();
  }

  // Width and height stay 0 when the engine gives no valid limit. The answer stays false unless a
  // callback writes it, so a decoder with no Configure callback counts as failed.
  bool Configure(const Settings& settings) override {
    ZRTC_VideoDecoderSettings r{};
    r.codec = SystemCodec(settings.codec_type());
    const auto resolution = settings.max_render_resolution();
    if (resolution.Valid()) {
      r.maxWidth = resolution.Width();
      r.maxHeight = resolution.Height();
    }
    r.numberOfCores = settings.number_of_cores();
    JournalLine("ZarnVideoDecoder Configure codec=" + std::to_string(r.codec));
    bool ok = false;
    decoder_->configure->Invoke(&r, &ok);
    return ok;
  }

  // The record points into the engine's image without a copy, so the host may read the bytes only
  // during the callback. Frame type is 1 for a key frame and 2 for anything else.
  int32_t Decode(const webrtc::EncodedImage& image, bool missingFrames,
                 int64_t renderTimeMs) override {
    ZRTC_DecodeInfo r{};
    r.data = image.data();
    r.size = image.size();
    r.rtpTimestamp = image.Timestamp();
    r.frameType = image._frameType == webrtc::VideoFrameType::kVideoFrameKey ? 1 : 2;
    r.renderTimeMs = renderTimeMs;
    r.missingFrames = missingFrames ? 1 : 0;
    r.encodedWidth = static_cast<int32_t>(image._encodedWidth);
    r.encodedHeight = static_cast<int32_t>(image._encodedHeight);
    // The answer the engine gets when no callback writes a result.
    ZRTC_Video_ErrorCode result = ZRTC_UNINITIALIZED;
    decoder_->decode->Invoke(&r, &result);
    return EngineCode(result);
  }

  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    std::lock_guard lock(decoder_->mutex);
    decoder_->output = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // The host is not told of this; it hears of the end through `done`, when the adapter is
  // destroyed.
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }

  DecoderInfo GetDecoderInfo() const override {
    DecoderInfo info;
    info.implementation_name = kImplementation;
    return info;
  }
  const char* ImplementationName() const override { return kImplementation; }

 private:
  DecoderObject* const decoder_;
};

// Built once on first use and never freed, so the returned reference stays valid until the process
// ends. The engine's factory is needed only for the query.
const std::vector<webrtc::SdpVideoFormat>& BuiltInFormats() {
  static const auto* formats = new std::vector<webrtc::SdpVideoFormat>(
      webrtc::CreateBuiltinVideoDecoderFactory()->GetSupportedFormats());
  return *formats;
}

class DecoderFactoryAdapter final : public webrtc::VideoDecoderFactory {
 public:
  explicit DecoderFactoryAdapter(DecoderFactoryObject* factory) : factory_(factory) {
    factory_->AddRef();
  }
  ~DecoderFactoryAdapter() override { factory_->Release(); }

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    // Zeroed, so slots the host does not fill read as null.
    ZRTC_SdpVideoFormatOpaque* handles[kFormatRoom] = {};
    factory_->supported->Invoke(kFormatRoom, handles);
    auto formats = TakeFormats(handles, kFormatRoom, "ZarnVideoDecoderFactory supported formats");
    // A host that decodes no video offers no format. The engine still needs a receive codec for
    // every video section it answers, so the library falls back to its built-in formats; the
    // factory makes no decoder for them and what arrives is dropped.
    if (formats.empty()) return BuiltInFormats();
    return formats;
  }

  // The format is lent to the host for the call. Null, from no answer or a handle of the wrong
  // kind, tells the engine there is no decoder.
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(
      const webrtc::SdpVideoFormat& format) override {
    auto* lent = new FormatObject(format);
    ZRTC_ZarnVideoDecoderOpaque* out = nullptr;
    factory_->create->Invoke(Give<ZRTC_SdpVideoFormatOpaque>(lent), &out);
    lent->Release();
    if (out == nullptr) {
      JournalLine("ZarnVideoDecoderFactory made no decoder for " + format.name);
      return nullptr;
    }
    auto* decoder = As<DecoderObject>(out, "ZarnVideoDecoderFactory create");
    if (decoder == nullptr) {
      return nullptr;
    }
    JournalLine("ZarnVideoDecoderFactory made a decoder for " + format.name);
    // The adapter adds its own reference and nothing here drops the host's, so the host still
    // releases the handle it created.
    return std::make_unique<DecoderAdapter>(decoder);
  }

 private:
  DecoderFactoryObject* const factory_;
};

}  // namespace

std::unique_ptr<webrtc::VideoDecoderFactory> MakeDecoderFactoryAdapter(
    DecoderFactoryObject* factory) {
  return std::make_unique<DecoderFactoryAdapter>(factory);
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_ZarnVideoDecoderFactoryOpaque* ZRTC_ZarnVideoDecoderFactory_Create(void) {
  if (ShouldFail("ZRTC_ZarnVideoDecoderFactory_Create")) {
    return nullptr;
  }
  return Give<ZRTC_ZarnVideoDecoderFactoryOpaque>(new DecoderFactoryObject);
}

ZRTC_EXPORT void* ZRTC_AddCallback_ZarnVideoDecoderFactory_OnCreateVideoDecoder(
    ZRTC_ZarnVideoDecoderFactoryOpaque* factory, void* context,
    ZRTC_ZarnVideoDecoderFactory_OnCreateVideoDecoder fn) {
  auto* f = As<DecoderFactoryObject>(
      factory, "ZRTC_AddCallback_ZarnVideoDecoderFactory_OnCreateVideoDecoder");
  return f == nullptr || fn == nullptr ? nullptr : f->create->Register(context, fn);
}

ZRTC_EXPORT void* ZRTC_AddCallback_ZarnVideoDecoderFactory_OnGetSupportedFormats(
    ZRTC_ZarnVideoDecoderFactoryOpaque* factory, void* context,
    ZRTC_ZarnVideoDecoderFactory_OnGetSupportedFormats fn) {
  auto* f = As<DecoderFactoryObject>(
      factory, "ZRTC_AddCallback_ZarnVideoDecoderFactory_OnGetSupportedFormats");
  return f == nullptr || fn == nullptr ? nullptr : f->supported->Register(context, fn);
}

// Sizes the array for the call below; the list does not change between the two calls.
ZRTC_EXPORT int32_t ZRTC_ZarnVideoDecoderFactory_GetNumBuiltInSupportedVideoFormats(void) {
  return static_cast<int32_t>(BuiltInFormats().size());
}

ZRTC_EXPORT int32_t ZRTC_ZarnVideoDecoderFactory_GetBuiltInSupportedVideoFormats(
    int32_t count, ZRTC_SdpVideoFormatOpaque** formats) {
  return GiveFormats(BuiltInFormats(), count, formats,
                     "ZRTC_ZarnVideoDecoderFactory_GetBuiltInSupportedVideoFormats");
}

ZRTC_EXPORT ZRTC_ZarnVideoDecoderOpaque* ZRTC_ZarnVideoDecoder_Create(void) {
  if (ShouldFail("ZRTC_ZarnVideoDecoder_Create")) {
    return nullptr;
  }
  return Give<ZRTC_ZarnVideoDecoderOpaque>(new DecoderObject);
}

// Makes one registration function per event. For Decode it defines
// ZRTC_AddCallback_ZarnVideoDecoder_Decode, which registers on the `decode` slot and gives null
// for a refused handle or a null function.
#define ZRTC_DECODER_CALLBACK(Event, member, Fn)                                       \
  ZRTC_EXPORT void* ZRTC_AddCallback_ZarnVideoDecoder_##Event(                         \
      ZRTC_ZarnVideoDecoderOpaque* decoder, void* context, Fn fn) {                    \
    auto* d = As<DecoderObject>(decoder, "ZRTC_AddCallback_ZarnVideoDecoder_" #Event); \
    return d == nullptr || fn == nullptr ? nullptr : d->member->Register(context, fn); \
  }
ZRTC_DECODER_CALLBACK(Configure, configure, ZRTC_ZarnVideoDecoder_Configure)
ZRTC_DECODER_CALLBACK(Decode, decode, ZRTC_ZarnVideoDecoder_Decode)
ZRTC_DECODER_CALLBACK(OnWebrtcDone, done, ZRTC_ZarnVideoDecoder_Event)
#undef ZRTC_DECODER_CALLBACK

ZRTC_EXPORT bool ZRTC_ZarnVideoDecoder_OnDecodedFrame(ZRTC_ZarnVideoDecoderOpaque* decoder,
                                                      const ZRTC_VideoFrameInfo* frame,
                                                      int32_t qp) {
  static constexpr const char* kFn = "ZRTC_ZarnVideoDecoder_OnDecodedFrame";
  auto* d = As<DecoderObject>(decoder, kFn);
  if (d == nullptr) {
    return false;
  }
  if (frame == nullptr) {
    JournalLine(std::string(kFn) + " refused: no frame");
    return false;
  }
  ZRTC_VideoFrameInfo r;  // packed: copy once, read aligned
  std::memcpy(&r, frame, sizeof r);
  auto* b = r.buffer == nullptr ? nullptr : As<BufferObject>(r.buffer, kFn);
  if (b == nullptr || b->buffer->width() <= 0 || b->buffer->height() <= 0) {
    JournalLine(std::string(kFn) + " refused: no buffer of non-zero size");
    return false;
  }
  // The cast to VideoRotation further down relies on this: the enum has just these four values.
  if (r.rotation != 0 && r.rotation != 90 && r.rotation != 180 && r.rotation != 270) {
    JournalLine(std::string(kFn) + " refused: rotation " + std::to_string(r.rotation));
    return false;
  }
  webrtc::VideoFrame::Builder builder;
  builder.set_video_frame_buffer(b->buffer)
      .set_timestamp_us(r.timestamp_us)
      .set_timestamp_rtp(r.rtpTimestamp)
      .set_ntp_time_ms(r.ntpTimeMs)
      .set_rotation(static_cast<webrtc::VideoRotation>(r.rotation));
  // A colour space that cannot be read refuses the whole picture instead of passing it on without
  // one.
  if (r.hasColorSpace != 0) {
    auto colorSpace = ReadColorSpace(r.colorSpace);
    if (!colorSpace) {
      JournalLine(std::string(kFn) + " refused: unknown colour space");
      return false;
    }
    builder.set_color_space(*colorSpace);
  }
  // Built before the lock is taken, so the mutex covers only the check of the output and the
  // handover.
  webrtc::VideoFrame out = builder.build();
  JournalLine(std::string(kFn) + " " + std::to_string(out.width()) + "x" +
              std::to_string(out.height()) + " rtp=" + std::to_string(r.rtpTimestamp));
  std::lock_guard lock(d->mutex);  // serialised against the adapter's end
  if (d->output == nullptr) {
    JournalLine(std::string(kFn) + " dropped: the decoder is no longer in use");
    return false;
  }
  // Runs with the mutex held, which is what makes the adapter's destructor wait. No decode time is
  // reported. A negative qp means unknown and larger ones are capped: -1 gives no value, 30 gives
  // 30 and 300 gives 255.
  d->output->Decoded(
      out, absl::nullopt,
      qp >= 0 ? absl::optional<uint8_t>(static_cast<uint8_t>(std::min(qp, 255))) : absl::nullopt);
  return true;
}
