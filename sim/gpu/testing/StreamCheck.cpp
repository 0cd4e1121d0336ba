/*
 * Makes synthetic BGRA pictures and measures how faithfully an encoded stream of such pictures
 * decodes. DecodeAndCompare opens a libavcodec decoder, feeds it the packets one by one, and takes
 * out what is ready after each. Every decoded picture is paired by output order with its source,
 * which is converted to YUV and scored by PSNR. Failures are reported in the result's error text
 * rather than thrown.
 */
#include "testing/StreamCheck.h"

#include <libyuv.h>

#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

namespace gpu::testing {

// The result depends on the arguments alone, so a caller can regenerate picture n at will. n must
// not be negative, or the block's offset would be too.
std::vector<uint8_t> TestPattern(int width, int height, int n) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * 4);
  // The block wraps before it leaves the picture: at width 640, picture 100 has bx = 700 % 608 =
  // 92. A side of 32 or less gives modulus 1, which pins the block at 0 instead of dividing by
  // zero.
  const int bx = (n * 7) % std::max(1, width - 32), by = (n * 3) % std::max(1, height - 32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * 4];
      const bool block = x >= bx && x < bx + 32 && y >= by && y < by + 32;
      px[0] = block ? 40 : static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
      px[1] = block ? 200 : static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
      px[2] = block ? 230 : static_cast<uint8_t>((x + y + n) & 0xff);
      px[3] = 255;
    }
  return p;
}

namespace {

// Adds one plane's squared differences and sample count.
void Accumulate(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h,
                double* sum, double* count) {
  double s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double d = static_cast<double>(a[y * aStride + x]) - b[y * bStride + x];
      s += d * d;
    }
  *sum += s;
  *count += static_cast<double>(w) * h;
}

}  // namespace

StreamCheck DecodeAndCompare(const std::string& codec,
                             const std::vector<std::vector<uint8_t>>& packets,
                             const std::vector<std::vector<uint8_t>>& pictures, int width,
                             int height, const std::string& decoder) {
  StreamCheck check;
  const AVCodecID id = codec == "h264"   ? AV_CODEC_ID_H264
                       : codec == "hevc" ? AV_CODEC_ID_HEVC
                                         : AV_CODEC_ID_AV1;
  const AVCodec* c =
      decoder.empty() ? avcodec_find_decoder(id) : avcodec_find_decoder_by_name(decoder.c_str());
  if (!c) {
    check.error = "no decoder";
    return check;
  }
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(
      avcodec_alloc_context3(c), [](AVCodecContext* p) { avcodec_free_context(&p); });
  // Frame threading would delay pictures by several packets.
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), c, nullptr) < 0) {
    check.error = "decoder refused to open";
    return check;
  }
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(),
                                                     [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                     [](AVFrame* p) { av_frame_free(&p); });
  // Above the cap of 100 given to an exact match, so the first compared picture replaces it; it
  // stays 1000 if none is compared.
  check.minPsnr = 1000;
  std::vector<uint8_t> y, u, v;
  auto receive = [&]() {
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      // Counted before the size check, so a rejected picture still uses up its index and later
      // ones keep their partners.
      const int index = check.decoded++;
      if (index == 0) check.firstIsKey = frame->key_frame != 0;
      const auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
      check.chroma444 = desc && desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0;
      check.primaries = frame->color_primaries;
      check.transfer = frame->color_trc;
      check.matrix = frame->colorspace;
      check.fullRange = frame->color_range == AVCOL_RANGE_JPEG;
      if (frame->width != width || frame->height != height ||
          index >= static_cast<int>(pictures.size())) {
        check.error = "picture of another size or too many pictures";
        continue;
      }
      // Odd sizes round up: a width of 5 has 3 chroma columns in 4:2:0.
      const int cw = check.chroma444 ? width : (width + 1) / 2;
      const int ch = check.chroma444 ? height : (height + 1) / 2;
      y.resize(static_cast<size_t>(width) * height);
      u.resize(static_cast<size_t>(cw) * ch);
      v.resize(u.size());
      // libyuv's ARGB means B, G, R, A in memory. The conversion is the same whatever matrix and
      // range the stream signals; those are only reported.
      const uint8_t* bgra = pictures[index].data();
      if (check.chroma444)
        libyuv::ARGBToI444(bgra, width * 4, y.data(), width, u.data(), cw, v.data(), cw, width,
                           height);
      else
        libyuv::ARGBToI420(bgra, width * 4, y.data(), width, u.data(), cw, v.data(), cw, width,
                           height);
      double sum = 0, count = 0;
      Accumulate(frame->data[0], frame->linesize[0], y.data(), width, width, height, &sum, &count);
      Accumulate(frame->data[1], frame->linesize[1], u.data(), cw, cw, ch, &sum, &count);
      Accumulate(frame->data[2], frame->linesize[2], v.data(), cw, cw, ch, &sum, &count);
      const double mse = sum / count;
      // An exact match would divide by zero, hence the fixed 100. A mean squared error of 65.025
      // gives 10 * log10(1000) = 30 dB.
      const double psnr = mse <= 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
      check.minPsnr = std::min(check.minPsnr, psnr);
    }
  };
  for (const auto& bytes : packets) {
    // Copied because libavcodec needs padding after the data, which av_new_packet allocates and
    // the vector does not promise.
    if (av_new_packet(pkt.get(), static_cast<int>(bytes.size())) < 0) {
      check.error = "no packet";
      return check;
    }
    std::copy(bytes.begin(), bytes.end(), pkt->data);
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) check.error = "packet refused";
    av_packet_unref(pkt.get());
    receive();
  }
  // A null packet starts draining, which releases pictures the decoder still holds; without it the
  // last ones could go uncounted.
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  // An earlier, more specific error is kept.
  if (check.decoded != static_cast<int>(packets.size()) && check.error.empty())
    check.error =
        "decoded " + std::to_string(check.decoded) + " of " + std::to_string(packets.size());
  return check;
}

}  // namespace gpu::testing
