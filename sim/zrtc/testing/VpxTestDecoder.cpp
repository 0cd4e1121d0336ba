/*
 * Decodes VP8 and VP9 with libvpx as a decoder plug-in of the library. The factory's callbacks
 * list the formats and create a decoder for a format's name; the decoder's own callbacks open a
 * libvpx context, decode the data handed in and give the pictures back as native I420 buffers.
 * Configure has to succeed before Decode does any work. A decoder lives until the library's done
 * callback deletes it, and it shares the counters with the factory, so they last as long as either
 * needs them.
 */
#include "VpxTestDecoder.h"

#include "zrtc/ZrtcSim.h"

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <strings.h>
#include <cstring>
#include <string>

namespace zrtctest {
namespace {

// The system's codec codes of the plug-in records and the names of the SDP formats.
vpx_codec_iface_t* DecoderFor(int32_t codec) {
  // 1 selects VP8 and 2 selects VP9. Any other code gives null, which Configure reports as a
  // failure.
  return codec == 1 ? vpx_codec_vp8_dx() : codec == 2 ? vpx_codec_vp9_dx() : nullptr;
}

// Ties one libvpx context to one library handle. The done callback calls delete on it, so it must
// be created with new and nothing else may delete it.
class VpxDecoder {
 public:
  explicit VpxDecoder(std::shared_ptr<VpxDecoderCounters> counters)
      : handle_(ZRTC_ZarnVideoDecoder_Create()), counters_(std::move(counters)) {
    ++counters_->decoders;
    // The lambdas capture nothing, so they can serve as C callbacks; the object reaches them as
    // the context pointer.
    registrations_ = {
        ZRTC_AddCallback_ZarnVideoDecoder_Configure(
            handle_, this,
            [](void* c, const ZRTC_VideoDecoderSettings* settings, bool* ok) {
              *ok = static_cast<VpxDecoder*>(c)->Configure(settings->codec);
            }),
        ZRTC_AddCallback_ZarnVideoDecoder_Decode(
            handle_, this,
            [](void* c, const ZRTC_DecodeInfo* info, ZRTC_Video_ErrorCode* result) {
              *result = static_cast<VpxDecoder*>(c)->Decode(*info);
            }),
        ZRTC_AddCallback_ZarnVideoDecoder_OnWebrtcDone(
            handle_, this, [](void* c) { delete static_cast<VpxDecoder*>(c); }),
    };
  }
  // Callbacks are withdrawn before the state they use is torn down. The context is destroyed only
  // if it was opened, as libvpx has nothing to free otherwise.
  ~VpxDecoder() {
    for (void* r : registrations_) ZRTC_Object_Release(r);
    if (open_) vpx_codec_destroy(&codec_);
    ZRTC_Object_Release(handle_);
    --counters_->decoders;
  }
  ZRTC_ZarnVideoDecoderOpaque* handle() const { return handle_; }

 private:
  bool Configure(int32_t codec) {
    vpx_codec_iface_t* iface = DecoderFor(codec);
    // A second call on an open decoder is refused, because initialising `codec_` again would leak
    // the first context.
    if (iface == nullptr || open_) return false;
    vpx_codec_dec_cfg_t config{};
    config.threads = 1;
    open_ = vpx_codec_dec_init(&codec_, iface, &config, 0) == VPX_CODEC_OK;
    return open_;
  }

  ZRTC_Video_ErrorCode Decode(const ZRTC_DecodeInfo& info) {
    if (!open_) return ZRTC_UNINITIALIZED;
    const uint64_t size = info.size;
    // libvpx takes null data of size zero as a request to flush, so empty input is turned away
    // before it gets there.
    if (info.data == nullptr || size == 0) return ZRTC_ERR_PARAMETER;
    if (vpx_codec_decode(&codec_, info.data, static_cast<unsigned>(size), nullptr, 0) !=
        VPX_CODEC_OK) {
      ++counters_->failedFrames;
      return ZRTC_ERROR;
    }
    // A chunk may yield no picture, one or several. The iterator starts at null and the loop ends
    // at the first null image; no picture at all still counts as success.
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* image = vpx_codec_get_frame(&codec_, &iter)) {
      Deliver(*image, info.rtpTimestamp);
    }
    return ZRTC_OK;
  }

  void Deliver(const vpx_image_t& image, uint32_t rtpTimestamp) {
    // Clearing the lowest bit rounds odd sizes down, so that the chroma planes are exactly half:
    // 321x241 becomes 320x240 with chroma of 160x120.
    const int width = static_cast<int>(image.d_w) & ~1;
    const int height = static_cast<int>(image.d_h) & ~1;
    auto frame = std::make_shared<I420Frame>(width, height);
    // Copied row by row because libvpx rows lie `stride` bytes apart, which may be more than the
    // width, while the rows of the target follow one another directly.
    for (int row = 0; row < height; ++row) {
      std::memcpy(frame->y() + row * width, image.planes[VPX_PLANE_Y] + row * image.stride[0],
                  width);
    }
    for (int row = 0; row < height / 2; ++row) {
      std::memcpy(frame->u() + row * (width / 2), image.planes[VPX_PLANE_U] + row * image.stride[1],
                  width / 2);
      std::memcpy(frame->v() + row * (width / 2), image.planes[VPX_PLANE_V] + row * image.stride[2],
                  width / 2);
    }
    ZRTC_NativeVideoFrameBufferOpaque* native = WrapFrame(std::move(frame));
    ZRTC_VideoFrameBufferOpaque* buffer = ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native);
    ZRTC_VideoFrameInfo out{};
    out.rtpTimestamp = rtpTimestamp;
    out.buffer = buffer;
    // Only pictures the library accepts are counted. Both buffer handles are released afterwards
    // whatever the result.
    if (ZRTC_ZarnVideoDecoder_OnDecodedFrame(handle_, &out, -1)) ++counters_->decodedFrames;
    ZRTC_Object_Release(buffer);
    ZRTC_Object_Release(native);
  }

  ZRTC_ZarnVideoDecoderOpaque* const handle_;
  std::shared_ptr<VpxDecoderCounters> counters_;
  std::vector<void*> registrations_;
  vpx_codec_ctx_t codec_{};
  // True once `codec_` holds an initialised context; Configure, Decode and the destructor all go
  // by it.
  bool open_ = false;
};

// Ignores case, as codec names in SDP do.
bool NameIs(ZRTC_SdpVideoFormatOpaque* format, const char* wanted) {
  const std::string name = zrtc::sim::Take(ZRTC_SdpVideoFormat_GetName(format));
  return strcasecmp(name.c_str(), wanted) == 0;
}

}  // namespace

VpxDecoderFactory::VpxDecoderFactory() : handle_(ZRTC_ZarnVideoDecoderFactory_Create()) {
  registrations_.push_back(ZRTC_AddCallback_ZarnVideoDecoderFactory_OnGetSupportedFormats(
      handle_, nullptr, [](void*, int32_t room, ZRTC_SdpVideoFormatOpaque** formats) {
        // VP9 of profile 0 and 2: libvpx decodes both. An offer names profile 0 only, so the
        // negotiated list is narrower than this one, which this engine needs before it starts
        // a receive stream.
        struct Format {
          const char* name;
          const char* profile;
        };
        const Format offered[] = {{"VP8", nullptr}, {"VP9", "0"}, {"VP9", "2"}};
        // Writes no more entries than there is room for: with room for 2, the second VP9 profile
        // is left out.
        for (int32_t i = 0; i < room && i < 3; ++i) {
          // Lengths are passed by hand: 3 fits both names here, so a name of another length needs
          // its own.
          ZRTC_StringOpaque* name = ZRTC_String_Create(offered[i].name, 3);
          if (offered[i].profile == nullptr) {
            formats[i] = ZRTC_SdpVideoFormat_Create(name, 0, nullptr, nullptr);
          } else {
            ZRTC_StringOpaque* key = ZRTC_String_Create("profile-id", 10);
            ZRTC_StringOpaque* value = ZRTC_String_Create(offered[i].profile, 1);
            formats[i] = ZRTC_SdpVideoFormat_Create(name, 1, &key, &value);
            // The format has been created by now, so the strings it was made from can go; the
            // format itself is left to the caller.
            ZRTC_Object_Release(value);
            ZRTC_Object_Release(key);
          }
          ZRTC_Object_Release(name);
        }
      }));
  registrations_.push_back(ZRTC_AddCallback_ZarnVideoDecoderFactory_OnCreateVideoDecoder(
      handle_, this,
      [](void* context, ZRTC_SdpVideoFormatOpaque* format, ZRTC_ZarnVideoDecoderOpaque** out) {
        *out = nullptr;
        // For any other name `*out` stays null and no decoder is made.
        if (!NameIs(format, "VP8") && !NameIs(format, "VP9")) return;
        auto* self = static_cast<VpxDecoderFactory*>(context);
        // Owned by the library from here: it is deleted by its done callback.
        *out = (new VpxDecoder(self->counters_))->handle();
      }));
}

// Leaves decoders already made alone: they hold their own share of the counters and do not refer
// back to the factory.
VpxDecoderFactory::~VpxDecoderFactory() {
  for (void* r : registrations_) ZRTC_Object_Release(r);
  ZRTC_Object_Release(handle_);
}

}  // namespace zrtctest
