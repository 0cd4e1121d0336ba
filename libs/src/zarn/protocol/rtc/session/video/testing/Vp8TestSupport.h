/*
 * Collects what a VP8 encoder delivers and decodes it again with bare libvpx, so that a test can
 * compare pictures. EncodedCollector copies each delivered image into a list of frames, whose
 * bytes can go to PlainVp8Decoder. Both the decoder and the PackI420 overload for bitmaps produce
 * the same tightly packed layout, which is what lets Psnr compare them byte by byte. Failures
 * appear as empty vectors rather than errors, and Psnr scores an empty or mismatched pair as 0.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "webrtc/VideoDecoder.h"
#include "webrtc/VideoEncoder.h"
#include "zarn/graphics/BitmapStorage.h"

namespace zarn::test {

// What an encoder delivered, copied out of its buffers.
struct EncodedFrame {
  std::vector<uint8_t> bytes;
  webrtc::FrameType type = webrtc::kDeltaFrame;
  // Parallel to lengths: entry i of both describes one fragment of bytes. Both stay empty when the
  // encoder passes no fragmentation header.
  std::vector<size_t> offsets;
  std::vector<size_t> lengths;
  // Stays -1 when the encoder passes no codec information.
  int16_t pictureId = -1;
  uint32_t timestamp = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class EncodedCollector : public webrtc::EncodedImageCallback {
 public:
  int32_t Encoded(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info,
                  const webrtc::RTPFragmentationHeader* fragmentation) override {
    EncodedFrame f;
    // The copy is needed because the image only lends its buffer for the length of this call.
    f.bytes.assign(image._buffer, image._buffer + image._length);
    f.type = image._frameType;
    if (fragmentation != nullptr) {
      // fragmentationVectorSize decides how many entries count, not the size of the container.
      f.offsets.assign(
          fragmentation->fragmentationOffset.begin(),
          fragmentation->fragmentationOffset.begin() + fragmentation->fragmentationVectorSize);
      f.lengths.assign(
          fragmentation->fragmentationLength.begin(),
          fragmentation->fragmentationLength.begin() + fragmentation->fragmentationVectorSize);
    }
    if (info != nullptr) f.pictureId = info->codecSpecific.VP8.pictureId;
    f.timestamp = image._timeStamp;
    f.width = image._encodedWidth;
    f.height = image._encodedHeight;
    frames.push_back(std::move(f));
    return 0;
  }
  std::vector<EncodedFrame> frames;
};

// Packs an I420 frame's planes row by row (Y, then U, then V).
inline std::vector<uint8_t> PackI420(const uint8_t* const planes[3], const int32_t strides[3],
                                     int32_t width, int32_t height) {
  std::vector<uint8_t> out;
  for (int p = 0; p < 3; ++p) {
    // Chroma sizes round up, so an odd edge keeps its last sample: a width of 65 gives 33 chroma
    // columns.
    const int32_t w = p == 0 ? width : (width + 1) / 2;
    const int32_t h = p == 0 ? height : (height + 1) / 2;
    for (int32_t row = 0; row < h; ++row) {
      // Steps by the stride but copies only w bytes, which leaves the row padding out.
      out.insert(out.end(), planes[p] + row * strides[p], planes[p] + row * strides[p] + w);
    }
  }
  return out;
}

inline std::vector<uint8_t> PackI420(const BitmapBuffer& frame) {
  const I420Access* p = frame.GetStorage() ? frame.GetStorage()->GetI420Access() : nullptr;
  if (p == nullptr) return {};
  const uint8_t* planes[3] = {p->DataY(), p->DataU(), p->DataV()};
  const int32_t strides[3] = {static_cast<int32_t>(p->StrideY()),
                              static_cast<int32_t>(p->StrideU()),
                              static_cast<int32_t>(p->StrideV())};
  return PackI420(planes, strides, frame.GetSize().width, frame.GetSize().height);
}

// Plain libvpx, the reference every VP8 receiver is measured against.
class PlainVp8Decoder {
 public:
  PlainVp8Decoder() {
    vpx_codec_dec_cfg_t config{};
    config.threads = 1;
    ok_ = vpx_codec_dec_init(&codec_, vpx_codec_vp8_dx(), &config, 0) == VPX_CODEC_OK;
  }
  ~PlainVp8Decoder() {
    // A context whose init failed is not destroyed.
    if (ok_) vpx_codec_destroy(&codec_);
  }
  // The packed picture, or empty.
  std::vector<uint8_t> Decode(const std::vector<uint8_t>& bytes) {
    if (!ok_ || vpx_codec_decode(&codec_, bytes.data(), static_cast<unsigned>(bytes.size()),
                                 nullptr, 1) != VPX_CODEC_OK) {
      return {};
    }
    vpx_codec_iter_t iter = nullptr;
    // Takes one frame per call. Input that decodes without showing a picture gives null here.
    const vpx_image_t* img = vpx_codec_get_frame(&codec_, &iter);
    if (img == nullptr) return {};
    const uint8_t* planes[3] = {img->planes[0], img->planes[1], img->planes[2]};
    const int32_t strides[3] = {img->stride[0], img->stride[1], img->stride[2]};
    // d_w and d_h are the display size; the decoder's buffers may be larger.
    return PackI420(planes, strides, static_cast<int32_t>(img->d_w),
                    static_cast<int32_t>(img->d_h));
  }

 private:
  vpx_codec_ctx_t codec_{};
  bool ok_ = false;
};

// Peak signal-to-noise ratio of two packed pictures of the same size, in dB.
inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double squared = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    squared += d * d;
  }
  // Identical pictures would divide by zero below, so they get a fixed high score.
  if (squared == 0) return 99;
  // If every byte is off by 1, squared equals the size and the result is 10 * log10(65025), about
  // 48.1 dB. Chroma bytes count the same as luma bytes.
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squared);
}

}  // namespace zarn::test
