// The engine's H.264 decoder is the only user of the FFmpeg libraries, and libavcodec alone
// brings some sixty more shared objects into every process that loads this library. The engine
// archive's calls land here instead, and the libraries are opened on the first call: a process
// that never decodes H.264 never loads them. Without the libraries each call fails the way the
// real one does on a fault (no object, an error code), and the engine's decoder reports that it
// could not start.
#include <cerrno>

#include "LazyLibrary.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace {

#define ZRTC_SONAME(name, major) "lib" #name ".so." AV_STRINGIFY(major)
ZARN_LAZY_LIBRARY(Avcodec, ZRTC_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR))
ZARN_LAZY_LIBRARY(Avutil, ZRTC_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR))

#undef ZRTC_SONAME

}  // namespace

// A missing function fails as the real one does on a fault: no object, or an error code.
#define ZRTC_FORWARD(library, ret, name, params, args) \
  ZARN_LAZY_FORWARD(library, AVERROR(ENOSYS), ret, name, params, args)

ZRTC_FORWARD(Avutil, AVBufferRef*, av_buffer_create,
             (uint8_t * data, size_t size, void (*free)(void*, uint8_t*), void* opaque, int flags),
             (data, size, free, opaque, flags))
ZRTC_FORWARD(Avutil, void*, av_buffer_get_opaque, (const AVBufferRef* buf), (buf))
ZRTC_FORWARD(Avutil, AVFrame*, av_frame_alloc, (), ())
ZRTC_FORWARD(Avutil, void, av_frame_free, (AVFrame * *frame), (frame))
ZRTC_FORWARD(Avutil, void, av_frame_unref, (AVFrame * frame), (frame))
ZRTC_FORWARD(Avutil, int, av_image_check_size,
             (unsigned int w, unsigned int h, int log_offset, void* log_ctx),
             (w, h, log_offset, log_ctx))
ZRTC_FORWARD(Avcodec, AVPacket*, av_packet_alloc, (), ())
ZRTC_FORWARD(Avcodec, void, av_packet_free, (AVPacket * *pkt), (pkt))
ZRTC_FORWARD(Avcodec, void, avcodec_align_dimensions, (AVCodecContext * s, int* width, int* height),
             (s, width, height))
ZRTC_FORWARD(Avcodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
ZRTC_FORWARD(Avcodec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
ZRTC_FORWARD(Avcodec, void, avcodec_free_context, (AVCodecContext * *avctx), (avctx))
ZRTC_FORWARD(Avcodec, int, avcodec_open2,
             (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),
             (avctx, codec, options))
ZRTC_FORWARD(Avcodec, int, avcodec_receive_frame, (AVCodecContext * avctx, AVFrame* frame),
             (avctx, frame))
ZRTC_FORWARD(Avcodec, int, avcodec_send_packet, (AVCodecContext * avctx, const AVPacket* avpkt),
             (avctx, avpkt))

#undef ZRTC_FORWARD
