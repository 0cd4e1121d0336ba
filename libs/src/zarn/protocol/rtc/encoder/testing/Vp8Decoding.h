#pragma once

// A VP8 stream's initialisation record, decoding a VP8 encoder's output with libvpx, and
// measuring it against its source, for the encoders' tests.

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>
#include <cstdint>

#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

namespace zarn::test {

// What the library asks of a VP8 encoder for a `width` x `height` stream: 4000 kbit/s to start,
// 30 frames per second, two cores.
inline ZRTC_VideoEncoderInitInfo Vp8InitInfo(int32_t width, int32_t height) {
  ZRTC_VideoEncoderInitInfo init{};
  init.width = width;
  init.height = height;
  init.startBitrateKbps = 4000;
  init.codec = 1;
  init.maxFramerate = 30;
  init.numberOfCores = 2;
  return init;
}

// The PSNR of the luma of `decoded` against the I420 `source`.
inline double LumaPsnr(const vpx_image_t& decoded, const BitmapBuffer& source) {
  const I420Access* planes = source.GetStorage()->GetI420Access();
  const Size size = source.GetSize();
  double error = 0;
  for (int32_t y = 0; y < size.height; ++y) {
    for (int32_t x = 0; x < size.width; ++x) {
      const double d = static_cast<double>(decoded.planes[0][y * decoded.stride[0] + x]) -
                       static_cast<double>(planes->DataY()[y * planes->StrideY() + x]);
      error += d * d;
    }
  }
  const double mse = error / (double{1} * size.width * size.height);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class Vp8Decoder {
 public:
  Vp8Decoder() { vpx_codec_dec_init(&codec_, vpx_codec_vp8_dx(), nullptr, 0); }
  ~Vp8Decoder() { vpx_codec_destroy(&codec_); }
  Vp8Decoder(const Vp8Decoder&) = delete;
  Vp8Decoder& operator=(const Vp8Decoder&) = delete;
  // The picture of one encoded image, or null when libvpx cannot decode it.
  const vpx_image_t* Decode(const zrtc::DataBuffer& data) {
    if (vpx_codec_decode(&codec_, data.data(), static_cast<unsigned>(data.size()), nullptr, 0) !=
        VPX_CODEC_OK) {
      return nullptr;
    }
    vpx_codec_iter_t iter = nullptr;
    return vpx_codec_get_frame(&codec_, &iter);
  }

 private:
  vpx_codec_ctx_t codec_{};
};

}  // namespace zarn::test
