// The libvpx functions the VP8 encoders and decoder call land here; each finds the real one the
// first time it is called. Every process role loads the core, but only a session that encodes or
// decodes VP8 calls libvpx, so the library is no longer mapped at start. Programs that call
// libvpx themselves as well link it.
//
// Without libvpx every call fails as the real one does on a fault (VPX_CODEC_ERROR, no packet,
// no image), so the caller reports that it could not start its encoder or decoder; an error text
// is never null.
#include <cstdarg>
#include <cstdio>
#include <type_traits>

#include <vpx/vp8.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
#include <vpx/vpx_image.h>

#include "LazyLibrary.h"

namespace {

// The soname of the libvpx whose headers this is built with (from the build's libvpx).
ZARN_LAZY_LIBRARY(Vpx, ZARN_VPX_SONAME)

constexpr const char* kNoVpx = "libvpx could not be loaded";

// The controls the product sets or reads. vpx_codec_control_ takes its one argument through
// "...", and libvpx has no entry point taking a va_list, so the forwarder reads the argument
// itself: with the type the header gives the control (through its typed wrapper
// vpx_codec_control_<control>), which is the type the caller passed.
#define ZARN_VPX_CONTROLS(X)        \
  X(VP8_SET_POSTPROC)               \
  X(VP8E_SET_ACTIVEMAP)             \
  X(VP8E_SET_CPUUSED)               \
  X(VP8E_SET_NOISE_SENSITIVITY)     \
  X(VP8E_SET_STATIC_THRESHOLD)      \
  X(VP8E_SET_TOKEN_PARTITIONS)      \
  X(VP8E_GET_LAST_QUANTIZER_64)     \
  X(VP8E_SET_MAX_INTRA_BITRATE_PCT) \
  X(VP8E_SET_SCREEN_CONTENT_MODE)

// The argument type of a control's typed wrapper. Only types that "..." passes unchanged (no
// default promotion) can be read back with the same type.
template <class Wrapper>
struct ControlArgument;
template <class T>
struct ControlArgument<vpx_codec_err_t (*)(vpx_codec_ctx_t*, int, T)> {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, unsigned> || std::is_pointer_v<T>,
                "a control argument must pass through \"...\" unpromoted");
  using Type = T;
};

}  // namespace

ZARN_LAZY_FORWARD(Vpx, 0, vpx_codec_iface_t*, vpx_codec_vp8_cx, (), ())
ZARN_LAZY_FORWARD(Vpx, 0, vpx_codec_iface_t*, vpx_codec_vp8_dx, (), ())
ZARN_LAZY_FORWARD(Vpx, VPX_CODEC_ERROR, vpx_codec_err_t, vpx_codec_enc_config_default,
                  (vpx_codec_iface_t * iface, vpx_codec_enc_cfg_t* cfg, unsigned int usage),
                  (iface, cfg, usage))
ZARN_LAZY_FORWARD(Vpx, VPX_CODEC_ERROR, vpx_codec_err_t, vpx_codec_enc_config_set,
                  (vpx_codec_ctx_t * ctx, const vpx_codec_enc_cfg_t* cfg), (ctx, cfg))
ZARN_LAZY_FORWARD(Vpx, VPX_CODEC_ERROR, vpx_codec_err_t, vpx_codec_enc_init_ver,
                  (vpx_codec_ctx_t * ctx, vpx_codec_iface_t* iface, const vpx_codec_enc_cfg_t* cfg,
                   vpx_codec_flags_t flags, int ver),
                  (ctx, iface, cfg, flags, ver))
ZARN_LAZY_FORWARD(Vpx, VPX_CODEC_ERROR, vpx_codec_err_t, vpx_codec_encode,
                  (vpx_codec_ctx_t * ctx, const vpx_image_t* img, vpx_codec_pts_t pts,
                   unsigned long duration, vpx_enc_frame_flags_t flags, unsigned long deadline),
                  (ctx, img, pts, duration, flags, deadline))
ZARN_LAZY_FORWARD(Vpx, 0, const vpx_codec_cx_pkt_t*, vpx_codec_get_cx_data,
                  (vpx_codec_ctx_t * ctx, vpx_codec_iter_t* iter), (ctx, iter))
ZARN_LAZY_FORWARD(Vpx, VPX_CODEC_ERROR, vpx_codec_err_t, vpx_codec_dec_init_ver,
                  (vpx_codec_ctx_t * ctx, vpx_codec_iface_t* iface, const vpx_codec_dec_cfg_t* cfg,
                   vpx_codec_flags_t flags, int ver),
                  (ctx, iface, cfg, flags, ver))
ZARN_LAZY_FORWARD(Vpx, VPX_CODEC_ERROR, vpx_codec_err_t, vpx_codec_decode,
                  (vpx_codec_ctx_t * ctx, const uint8_t* data, unsigned int dataSize,
                   void* userPriv, long deadline),
                  (ctx, data, dataSize, userPriv, deadline))
ZARN_LAZY_FORWARD(Vpx, 0, vpx_image_t*, vpx_codec_get_frame,
                  (vpx_codec_ctx_t * ctx, vpx_codec_iter_t* iter), (ctx, iter))
ZARN_LAZY_FORWARD(Vpx, VPX_CODEC_ERROR, vpx_codec_err_t, vpx_codec_destroy, (vpx_codec_ctx_t * ctx),
                  (ctx))
ZARN_LAZY_FORWARD(Vpx, 0, vpx_image_t*, vpx_img_wrap,
                  (vpx_image_t * img, vpx_img_fmt_t fmt, unsigned int width, unsigned int height,
                   unsigned int align, unsigned char* data),
                  (img, fmt, width, height, align, data))
ZARN_LAZY_FORWARD(Vpx, 0, void, vpx_img_free, (vpx_image_t * img), (img))

extern "C" __attribute__((visibility("hidden"))) const char* vpx_codec_error(vpx_codec_ctx_t* ctx) {
  static const auto real =
      ::zarn::lazy::Resolve<decltype(&::vpx_codec_error)>(Vpx(), "vpx_codec_error");
  return real ? real(ctx) : kNoVpx;
}

// A control not listed above cannot be passed on soundly: it is reported once and fails as a
// control the codec does not have does.
extern "C" __attribute__((visibility("hidden"))) vpx_codec_err_t vpx_codec_control_(
    vpx_codec_ctx_t* ctx, int control, ...) {
  static const auto real =
      ::zarn::lazy::Resolve<decltype(&::vpx_codec_control_)>(Vpx(), "vpx_codec_control_");
  if (!real) return VPX_CODEC_ERROR;
  vpx_codec_err_t result = VPX_CODEC_INCAPABLE;
  va_list args;
  va_start(args, control);
  switch (control) {
#define ZARN_VPX_PASS_CONTROL(name)                                                          \
  case name:                                                                                 \
    result = real(ctx, control,                                                              \
                  va_arg(args, ControlArgument<decltype(&vpx_codec_control_##name)>::Type)); \
    break;
    ZARN_VPX_CONTROLS(ZARN_VPX_PASS_CONTROL)
#undef ZARN_VPX_PASS_CONTROL
    default: {
      static const bool reported =
          std::fprintf(stderr, "Cannot pass libvpx control %d on: its argument type is not known\n",
                       control) >= 0;
      (void)reported;
    }
  }
  va_end(args);
  return result;
}
