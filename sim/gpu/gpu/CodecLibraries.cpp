// The codec core is the only user of openh264, x265 (with libnuma) and libaom, and only a process
// that opens a GPU encoder session calls it. Its calls land here instead, and each library is
// opened on its first call, so every other process (the host's help and tool modes, the service)
// starts without them. Without a library each call fails the way the real one does on a fault
// (no object, an error code), and the codec core reports that its encoder could not open.
#include "gpu/internal/CodecLibraries.h"

#include <aom/aom_encoder.h>
// Its typed control wrappers call libaom directly; the codec core goes through AomControl.
#undef AOM_CTRL_USE_TYPE
#define AOM_CTRL_USE_TYPE(id, typ) typedef typ aom_codec_control_type_##id;
#include <aom/aomcx.h>
#include <wels/codec_api.h>
#include <x265.h>

#include "LazyLibrary.h"

namespace {

// Debian's (bookworm's) majors; x265's is its API build.
ZARN_LAZY_LIBRARY(OpenH264, "libopenh264.so.7")
ZARN_LAZY_LIBRARY(X265, "libx265.so." ZARN_LAZY_STRING(X265_BUILD))
ZARN_LAZY_LIBRARY(Aom, "libaom.so.3")

}  // namespace

// WelsCreateSVCEncoder fails with any non-zero value.
ZARN_LAZY_FORWARD(OpenH264, 1, int, WelsCreateSVCEncoder, (ISVCEncoder * *encoder), (encoder))
ZARN_LAZY_FORWARD(OpenH264, 0, void, WelsDestroySVCEncoder, (ISVCEncoder * encoder), (encoder))

ZARN_LAZY_FORWARD(X265, 0, x265_param*, x265_param_alloc, (), ())
ZARN_LAZY_FORWARD(X265, 0, void, x265_param_free, (x265_param * param), (param))
ZARN_LAZY_FORWARD(X265, -1, int, x265_param_default_preset,
                  (x265_param * param, const char* preset, const char* tune),
                  (param, preset, tune))
ZARN_LAZY_FORWARD(X265, -1, int, x265_param_apply_profile,
                  (x265_param * param, const char* profile), (param, profile))
ZARN_LAZY_FORWARD(X265, 0, x265_encoder*, x265_encoder_open, (x265_param * param), (param))
ZARN_LAZY_FORWARD(X265, -1, int, x265_encoder_reconfig, (x265_encoder * encoder, x265_param* param),
                  (encoder, param))
ZARN_LAZY_FORWARD(X265, -1, int, x265_encoder_encode,
                  (x265_encoder * encoder, x265_nal** nals, uint32_t* count, x265_picture* in,
                   x265_picture* out),
                  (encoder, nals, count, in, out))
ZARN_LAZY_FORWARD(X265, 0, void, x265_encoder_close, (x265_encoder * encoder), (encoder))
ZARN_LAZY_FORWARD(X265, 0, x265_picture*, x265_picture_alloc, (), ())
ZARN_LAZY_FORWARD(X265, 0, void, x265_picture_init, (x265_param * param, x265_picture* picture),
                  (param, picture))
ZARN_LAZY_FORWARD(X265, 0, void, x265_picture_free, (x265_picture * picture), (picture))

ZARN_LAZY_FORWARD(Aom, 0, aom_codec_iface_t*, aom_codec_av1_cx, (), ())
ZARN_LAZY_FORWARD(Aom, AOM_CODEC_ERROR, aom_codec_err_t, aom_codec_enc_config_default,
                  (aom_codec_iface_t * iface, aom_codec_enc_cfg_t* cfg, unsigned int usage),
                  (iface, cfg, usage))
ZARN_LAZY_FORWARD(Aom, AOM_CODEC_ERROR, aom_codec_err_t, aom_codec_enc_init_ver,
                  (aom_codec_ctx_t * ctx, aom_codec_iface_t* iface, const aom_codec_enc_cfg_t* cfg,
                   aom_codec_flags_t flags, int ver),
                  (ctx, iface, cfg, flags, ver))
ZARN_LAZY_FORWARD(Aom, AOM_CODEC_ERROR, aom_codec_err_t, aom_codec_enc_config_set,
                  (aom_codec_ctx_t * ctx, const aom_codec_enc_cfg_t* cfg), (ctx, cfg))
ZARN_LAZY_FORWARD(Aom, AOM_CODEC_ERROR, aom_codec_err_t, aom_codec_encode,
                  (aom_codec_ctx_t * ctx, const aom_image_t* img, aom_codec_pts_t pts,
                   unsigned long duration, aom_enc_frame_flags_t flags),
                  (ctx, img, pts, duration, flags))
ZARN_LAZY_FORWARD(Aom, 0, const aom_codec_cx_pkt_t*, aom_codec_get_cx_data,
                  (aom_codec_ctx_t * ctx, aom_codec_iter_t* iter), (ctx, iter))
ZARN_LAZY_FORWARD(Aom, AOM_CODEC_ERROR, aom_codec_err_t, aom_codec_destroy,
                  (aom_codec_ctx_t * ctx), (ctx))
ZARN_LAZY_FORWARD(Aom, 0, aom_image_t*, aom_img_wrap,
                  (aom_image_t * img, aom_img_fmt_t fmt, unsigned int d_w, unsigned int d_h,
                   unsigned int align, unsigned char* img_data),
                  (img, fmt, d_w, d_h, align, img_data))

namespace gpu::detail {

// aom_codec_control takes its value through "...", which a forwarder cannot pass on; these call
// the real one with the value's own type.
namespace {
using AomControlFunction = aom_codec_err_t (*)(aom_codec_ctx_t*, int, ...);
AomControlFunction RealAomControl() {
  static const auto real = zarn::lazy::Resolve<AomControlFunction>(Aom(), "aom_codec_control");
  return real;
}
}  // namespace

aom_codec_err_t AomControl(aom_codec_ctx_t* ctx, int id, int value) {
  const auto real = RealAomControl();
  return real ? real(ctx, id, value) : AOM_CODEC_ERROR;
}

aom_codec_err_t AomControl(aom_codec_ctx_t* ctx, int id, int* value) {
  const auto real = RealAomControl();
  return real ? real(ctx, id, value) : AOM_CODEC_ERROR;
}

}  // namespace gpu::detail
