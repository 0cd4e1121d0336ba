/*
 * Lets VP8 encoders with the older VideoEncoder interface work as encoder plugins of the ZRTC C
 * interface. A picture enters through WrapLegacyBuffer, which ties it to a native buffer; the
 * library hands that buffer back to EncoderBridge::Encode, which unwraps it and feeds the legacy
 * encoder, and the result returns through EncoderBridge::Encoded. Encoders are made and given back
 * on the host's worker thread, if it has one, with the host's mutex held, and Detach takes the
 * same mutex to clear the factory. The decoder plugin only advertises VP8 and creates no decoder.
 */
#include "ZrtcCodecPlugins.h"

#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "rtc/Logging.h"
#include "rtc/MessageHandler.h"
#include "rtc/Thread.h"
#include "webrtc/VideoEncoder.h"

namespace webrtc::internal {
namespace {

// Runs `fn` on `thread` and waits (inline without a thread or on it).
void RunOn(rtc::Thread* thread, std::function<void()> fn) {
  // The closure lives on this stack frame, which works only because Send returns after OnMessage
  // has run. Callers may therefore capture their locals by reference, as the encoder creation
  // below does.
  struct Closure : rtc::MessageHandler {
    std::function<void()> fn;
    void OnMessage(rtc::Message*) override { fn(); }
  } closure;
  closure.fn = std::move(fn);
  if (thread) {
    thread->Send(&closure);
  } else {
    closure.fn();
  }
}

// Runs `fn` on `thread` later (inline without a thread). The handler deletes itself once it ran;
// a thread that is gone first drops the closure.
void PostTo(rtc::Thread* thread, std::function<void()> fn) {
  struct OneShot : rtc::MessageHandler {
    std::function<void()> fn;
    void OnMessage(rtc::Message*) override {
      fn();
      delete this;
    }
  };
  if (!thread) {
    fn();
    return;
  }
  // Unlike in RunOn, the handler must be on the heap, because the caller's frame may be gone when
  // the message arrives. For the same reason `fn` must capture by value.
  auto* shot = new OneShot();
  shot->fn = std::move(fn);
  thread->Post(shot);
}

// The length test comes first because comparing three characters alone would also accept a longer
// name such as "VP80". Case is ignored, so "vp8" matches, and a format without a name does not.
bool IsVp8(ZRTC_SdpVideoFormatOpaque* format) {
  ZRTC_StringOpaque* name = ZRTC_SdpVideoFormat_GetName(format);
  const bool vp8 = name != nullptr && ZRTC_String_Length(name) == 3 &&
                   strncasecmp(ZRTC_String_GetData(name), "VP8", 3) == 0;
  // Released only after the comparison, which reads the characters held by this string.
  ZRTC_Object_Release(name);
  return vp8;
}

// The new format is not released here: the reference passes to the caller, and the plugins below
// hand it on through formats[0].
ZRTC_SdpVideoFormatOpaque* Vp8Format() {
  ZRTC_StringOpaque* name = ZRTC_String_Create("VP8", 3);
  ZRTC_SdpVideoFormatOpaque* format = ZRTC_SdpVideoFormat_Create(name, 0, nullptr, nullptr);
  ZRTC_Object_Release(name);
  return format;
}

// Magic at the head of the user data of our native buffers, so that a buffer of another maker is
// never taken for one of ours.
constexpr uint32_t kLegacyBufferMagic = 0x4c424646;  // "LBFF"

// Hangs on a native buffer as its user data. The refptr keeps the picture alive until the delete
// callback of that buffer frees the record.
struct LegacyBufferRecord {
  uint32_t magic = kLegacyBufferMagic;
  rtc::scoped_refptr<VideoFrameBuffer> buffer;
  void* registration = nullptr;
};

// One legacy encoder behind one library encoder. Owned by the library: deleted by its done
// callback, which gives the legacy encoder back to its factory on the worker thread.
class EncoderBridge : public EncodedImageCallback {
 public:
  EncoderBridge(std::shared_ptr<LegacyEncoderHost> host, VideoEncoder* encoder)
      : host_(std::move(host)), encoder_(encoder), handle_(ZRTC_ZarnVideoEncoder_Create()) {
    // Each callback gets the raw `this` as its context, so the bridge must stay at one address
    // while the registrations exist. The handles are kept so that the destructor can release them.
    registrations_ = {
        ZRTC_AddCallback_ZarnVideoEncoder_InitEncode(
            handle_, this,
            [](void* c, const ZRTC_VideoEncoderInitInfo* info, ZRTC_Video_ErrorCode* result) {
              *result = static_cast<EncoderBridge*>(c)->Init(*info);
            }),
        ZRTC_AddCallback_ZarnVideoEncoder_Encode(
            handle_, this,
            [](void* c, const ZRTC_EncodeInfo* info, ZRTC_Video_ErrorCode* result) {
              *result = static_cast<EncoderBridge*>(c)->Encode(*info);
            }),
        ZRTC_AddCallback_ZarnVideoEncoder_SetRates(
            handle_, this,
            [](void* c, const ZRTC_RateControlParameters* rates) {
              static_cast<EncoderBridge*>(c)->SetRates(*rates);
            }),
        ZRTC_AddCallback_ZarnVideoEncoder_PacketLossRateUpdate(
            handle_, this,
            [](void* c, float loss) { static_cast<EncoderBridge*>(c)->SetLoss(loss); }),
        ZRTC_AddCallback_ZarnVideoEncoder_RttUpdate(
            handle_, this,
            [](void* c, int64_t rtt) { static_cast<EncoderBridge*>(c)->SetRtt(rtt); }),
        ZRTC_AddCallback_ZarnVideoEncoder_Release(
            handle_, this, [](void* c) { static_cast<EncoderBridge*>(c)->encoder_->Release(); }),
        ZRTC_AddCallback_ZarnVideoEncoder_OnWebrtcDone(
            handle_, this, [](void* c) { delete static_cast<EncoderBridge*>(c); }),
    };
  }
  ~EncoderBridge() override {
    // The callbacks go first, so that none is left registered on a bridge that is being torn down.
    for (void* r : registrations_) ZRTC_Object_Release(r);
    encoder_->Release();
    // The posted closure may run after this object is gone, so it captures copies instead of
    // `this`. Its shared_ptr also keeps the mutex and the worker pointer's owner alive until then.
    std::shared_ptr<LegacyEncoderHost> host = host_;
    VideoEncoder* encoder = encoder_;
    // Posted, not waited for: the library may end an encoder while the worker thread waits for
    // the engine (a factory going away), and the encoder is only given back.
    PostTo(host->worker, [host, encoder] {
      std::lock_guard lock(host->mutex);
      if (host->factory) {
        host->factory->DestroyVideoEncoder(encoder);
      } else {
        delete encoder;  // its factory is gone
      }
    });
    ZRTC_Object_Release(handle_);
  }
  ZRTC_ZarnVideoEncoderOpaque* handle() const { return handle_; }

  int32_t Encoded(const EncodedImage& image, const CodecSpecificInfo* info,
                  const RTPFragmentationHeader*) override {
    // The fragmentation is the packetizer's business in this engine.
    if (!image._buffer || image._length == 0) return WEBRTC_VIDEO_CODEC_OK;
    ZRTC_DataBufferOpaque* data = ZRTC_DataBuffer_Create(image._length);
    if (!data) return WEBRTC_VIDEO_CODEC_MEMORY;
    // The bytes are copied, so the library's buffer does not depend on the encoder's own memory
    // after this call returns.
    std::memcpy(ZRTC_DataBuffer_GetData(data), image._buffer, image._length);
    ZRTC_DataBuffer_SetSize(data, image._length);
    ZRTC_EncodedImage out{};
    out.data = data;
    out.frameType = image._frameType == kKeyFrame ? 1 : 2;
    out.rtpTimestamp = image._timeStamp;
    // A capture time of 0 counts as unset and is replaced by the time of the frame most recently
    // given to Encode.
    out.captureTimeMs = image.capture_time_ms_ ? image.capture_time_ms_ : captureTimeMs_.load();
    out.ntpTimeMs = image.ntp_time_ms_;
    out.encodedWidth = static_cast<int32_t>(image._encodedWidth);
    out.encodedHeight = static_cast<int32_t>(image._encodedHeight);
    out.qp = -1;
    ZRTC_CodecSepecificInfo specific{};
    specific.codec = 1;  // VP8
    // These two values stay in place when the encoder supplies no VP8 details.
    specific.vp8.temporalIndex = 0xFF;
    specific.vp8.keyIndex = -1;
    if (info && info->codecType == kVideoCodecVP8) {
      const CodecSpecificInfoVP8& vp8 = info->codecSpecific.VP8;
      specific.vp8.nonReference = vp8.nonReference;
      specific.vp8.temporalIndex = vp8.temporalIdx;
      specific.vp8.layerSync = vp8.layerSync;
      specific.vp8.keyIndex = vp8.keyIdx;
    }
    specific.endOfPicture = 1;
    ZRTC_ZarnVideoEncoder_OnEncodedImage(handle_, &out, &specific);
    // Drops only the reference taken by the create call above.
    ZRTC_Object_Release(data);
    return WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  ZRTC_Video_ErrorCode Init(const ZRTC_VideoEncoderInitInfo& info) {
    if (info.codec != 1) return ZRTC_ERR_PARAMETER;
    VideoCodec codec;
    codec.codecType = kVideoCodecVP8;
    std::strncpy(codec.plName, "VP8", sizeof codec.plName - 1);
    codec.width = static_cast<uint16_t>(info.width);
    codec.height = static_cast<uint16_t>(info.height);
    // Negative limits become 0 before the cast, since -1 would otherwise turn into a huge unsigned
    // number.
    codec.startBitrate = static_cast<unsigned>(std::max(info.startBitrateKbps, 0));
    codec.maxBitrate = static_cast<unsigned>(std::max(info.maxBitrateKbps, 0));
    codec.minBitrate = static_cast<unsigned>(std::max(info.minBitrateKbps, 0));
    // The target field is one byte wide: 300 is held at 255, where a bare cast would wrap it to
    // 44.
    codec.maxFramerate = static_cast<unsigned char>(std::clamp(info.maxFramerate, 0, 255));
    codec.qpMax = static_cast<unsigned>(std::max(info.maxQp, 0));
    if (encoder_->InitEncode(&codec, info.numberOfCores, info.maxPayloadSize) !=
        WEBRTC_VIDEO_CODEC_OK) {
      return ZRTC_ERROR;
    }
    // Reached only after a successful InitEncode; from here on the encoder's output arrives in
    // Encoded.
    encoder_->RegisterEncodeCompleteCallback(this);
    return ZRTC_OK;
  }

  // Accepts only buffers made by WrapLegacyBuffer; a frame with any other buffer is refused with
  // ZRTC_ERR_PARAMETER, as no pixels are converted here.
  ZRTC_Video_ErrorCode Encode(const ZRTC_EncodeInfo& info) {
    ZRTC_NativeVideoFrameBufferOpaque* native = ZRTC_NativeVideoFrameBuffer_FromVideoFrameBuffer(
        static_cast<ZRTC_VideoFrameBufferOpaque*>(info.frame.buffer));
    rtc::scoped_refptr<VideoFrameBuffer> buffer = UnwrapLegacyBuffer(native);
    // The refptr obtained above holds the picture by itself, so the native buffer can be let go
    // before encoding.
    ZRTC_Object_Release(native);
    if (!buffer) return ZRTC_ERR_PARAMETER;
    bool key = false;
    // One key request among the entries makes the whole frame a key frame: types 2 and 1 give a
    // key frame, while an empty list gives a delta frame.
    for (uint32_t i = 0; i < info.frameTypeCount; ++i) key = key || info.frameTypes[i] == 1;
    const std::vector<FrameType> types = {key ? kKeyFrame : kDeltaFrame};
    const int64_t renderMs =
        info.frame.renderTimeMs ? info.frame.renderTimeMs : info.frame.timestamp_us / 1000;
    VideoFrame frame(buffer, info.frame.rtpTimestamp, renderMs,
                     static_cast<VideoRotation>(info.frame.rotation));
    frame.set_ntp_time_ms(info.frame.ntpTimeMs);
    // Stored before the Encode call, because the encoder may deliver its output from within that
    // call. The field is atomic so that Encoded can also read it on another thread.
    captureTimeMs_ = info.frame.timestamp_us / 1000;
    const int32_t rc = encoder_->Encode(frame, nullptr, &types);
    if (rc == WEBRTC_VIDEO_CODEC_OK) return ZRTC_OK;
    if (rc == WEBRTC_VIDEO_CODEC_NO_OUTPUT) return ZRTC_NO_OUTPUT;
    return rc == WEBRTC_VIDEO_CODEC_MEMORY ? ZRTC_MEMORY : ZRTC_ERROR;
  }

  void SetRates(const ZRTC_RateControlParameters& rates) {
    if (rates.bitrateBps == 0) return;  // a paused layer keeps its rate
    // Converts to whole kilobits and whole frames: 1500000 bps at 29.97 fps becomes 1500 and 30. A
    // negative frame rate counts as 0.
    encoder_->SetRates(static_cast<uint32_t>(rates.bitrateBps / 1000),
                       static_cast<uint32_t>(std::lround(std::max(rates.framerateFps, 0.0))));
  }
  void SetLoss(float loss) {
    // Maps the loss fraction to the range 0 to 255, so 0.2 becomes 51; values outside 0 to 1 are
    // clamped first.
    loss255_ = static_cast<uint32_t>(std::lround(std::clamp(loss, 0.0f, 1.0f) * 255));
    encoder_->SetChannelParameters(loss255_, rttMs_);
  }
  void SetRtt(int64_t rtt) {
    // SetChannelParameters takes loss and round-trip time together, while the library reports them
    // separately, so the latest value of each is remembered and sent along with the other.
    rttMs_ = rtt;
    encoder_->SetChannelParameters(loss255_, rttMs_);
  }

  const std::shared_ptr<LegacyEncoderHost> host_;
  VideoEncoder* const encoder_;
  ZRTC_ZarnVideoEncoderOpaque* const handle_;
  std::vector<void*> registrations_;
  std::atomic<int64_t> captureTimeMs_{0};
  uint32_t loss255_ = 0;
  int64_t rttMs_ = 0;
};

}  // namespace

// Waits for a creation or return of an encoder that holds the mutex. Once this returns, the code
// here no longer calls the factory: new requests get no encoder, and encoders given back later are
// deleted directly.
void LegacyEncoderHost::Detach() {
  std::lock_guard lock(mutex);
  factory = nullptr;
}

// Returns null without touching `registrations` if the plugin cannot be created. Otherwise the
// caller receives both the plugin and the callback handles, none of which are released here.
ZRTC_ZarnVideoEncoderFactoryOpaque* MakeEncoderPlugin(
    const std::shared_ptr<LegacyEncoderHost>& host, bool offerVp8,
    std::vector<void*>* registrations) {
  ZRTC_ZarnVideoEncoderFactoryOpaque* plugin = ZRTC_ZarnVideoEncoderFactory_Create();
  if (!plugin) return nullptr;
  // The flag itself travels as the context pointer: true becomes a non-null value, false becomes
  // null. The callback only tests it and must not dereference it.
  registrations->push_back(ZRTC_AddCallback_ZarnVideoEncoderFactory_OnGetSupportedFormats(
      plugin, reinterpret_cast<void*>(static_cast<uintptr_t>(offerVp8)),
      [](void* context, int32_t room, ZRTC_SdpVideoFormatOpaque** formats) {
        if (context && room > 0) formats[0] = Vp8Format();
      }));
  // The context is the address of the caller's shared_ptr, not a copy, so that very object must
  // stay in place for as long as this callback can be called.
  registrations->push_back(ZRTC_AddCallback_ZarnVideoEncoderFactory_OnCreateVideoEncoder(
      plugin, const_cast<std::shared_ptr<LegacyEncoderHost>*>(&host),
      [](void* context, ZRTC_SdpVideoFormatOpaque* format, ZRTC_ZarnVideoEncoderOpaque** out) {
        *out = nullptr;
        if (!IsVp8(format)) return;
        const std::shared_ptr<LegacyEncoderHost>& host =
            *static_cast<std::shared_ptr<LegacyEncoderHost>*>(context);
        VideoEncoder* encoder = nullptr;
        // The factory is read on the worker itself, so that detaching it there never waits for
        // this thread.
        RunOn(host->worker, [&] {
          // Held across both the test and the creation, so Detach cannot clear the factory in
          // between.
          std::lock_guard lock(host->mutex);
          if (host->factory) encoder = host->factory->CreateVideoEncoder(kVideoCodecVP8);
        });
        if (!encoder) {
          rtc::LogMessage::Log(rtc::LS_WARNING, "The host made no VP8 encoder");
          return;
        }
        *out = (new EncoderBridge(host, encoder))->handle();
      }));
  return plugin;
}

ZRTC_ZarnVideoDecoderFactoryOpaque* MakeNullDecoderPlugin(std::vector<void*>* registrations) {
  ZRTC_ZarnVideoDecoderFactoryOpaque* plugin = ZRTC_ZarnVideoDecoderFactory_Create();
  if (!plugin) return nullptr;
  // VP8 is negotiated so that a viewer that also sends video still connects; nothing is decoded.
  registrations->push_back(ZRTC_AddCallback_ZarnVideoDecoderFactory_OnGetSupportedFormats(
      plugin, nullptr, [](void*, int32_t room, ZRTC_SdpVideoFormatOpaque** formats) {
        if (room > 0) formats[0] = Vp8Format();
      }));
  registrations->push_back(ZRTC_AddCallback_ZarnVideoDecoderFactory_OnCreateVideoDecoder(
      plugin, nullptr, [](void*, ZRTC_SdpVideoFormatOpaque*, ZRTC_ZarnVideoDecoderOpaque** out) {
        *out = nullptr;
      }));
  return plugin;
}

// Returns null for a missing picture or one without a positive width and height. On success the
// native buffer holds the reference to the picture.
ZRTC_NativeVideoFrameBufferOpaque* WrapLegacyBuffer(rtc::scoped_refptr<VideoFrameBuffer> buffer) {
  if (!buffer || buffer->width() <= 0 || buffer->height() <= 0) return nullptr;
  ZRTC_NativeVideoFrameBufferOpaque* native = ZRTC_NativeVideoFrameBuffer_Create();
  if (!native) return nullptr;
  ZRTC_NativeVideoFrameBuffer_SetResolution(native, buffer->width(), buffer->height());
  auto* record = new LegacyBufferRecord();
  record->buffer = std::move(buffer);
  ZRTC_NativeVideoFrameBuffer_SetUserData(native, record);
  // The handle is known only after the callback is registered, so it is filled into the record
  // afterwards.
  record->registration =
      ZRTC_AddCallback_NativeVideoFrameBuffer_OnDelete(native, record, [](void* context) {
        auto* r = static_cast<LegacyBufferRecord*>(context);
        // Copied out first, because the record that stores the handle is deleted before the handle
        // is released.
        void* registration = r->registration;
        delete r;
        ZRTC_Object_Release(registration);
      });
  return native;
}

// Gives back the picture that WrapLegacyBuffer stored, with a reference of its own, so it outlives
// the native buffer if need be. Null input, missing user data or a different magic yields null.
rtc::scoped_refptr<VideoFrameBuffer> UnwrapLegacyBuffer(ZRTC_NativeVideoFrameBufferOpaque* native) {
  if (!native) return nullptr;
  auto* record = static_cast<LegacyBufferRecord*>(ZRTC_NativeVideoFrameBuffer_GetUserData(native));
  if (!record || record->magic != kLegacyBufferMagic) return nullptr;
  return record->buffer;
}

}  // namespace webrtc::internal
