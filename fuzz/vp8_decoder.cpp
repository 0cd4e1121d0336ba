// The VP8 frames a viewer sends, through the session's decoder: the input is a run of frames,
// each preceded by its length (two bytes, little-endian). Every decoded frame must be a whole
// I420 frame of the size libvpx reported.
#include <cstring>
#include <memory>
#include <vector>

#include <vpx/vp8dx.h>

#include "FuzzSupport.h"
#include "zarn/protocol/rtc/session/video/RtcVP8Decoder.h"

using namespace zarn;

namespace {

class Sink : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    const auto* bitmap = static_cast<BitmapBuffer*>(frame.video_frame_buffer()->native_handle());
    FUZZ_CHECK(bitmap != nullptr);
    FUZZ_CHECK(bitmap->GetPixelFormat() == PixelFormat::I420);
    FUZZ_CHECK(bitmap->GetSize().width == frame.width() &&
               bitmap->GetSize().height == frame.height());
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputScope scope;
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("fuzz", {});
  RtcVP8Decoder decoder(log, std::make_shared<RtcVideoDecoderControl>(log), nullptr);
  Sink sink;
  decoder.RegisterDecodeCompleteCallback(&sink);
  FUZZ_CHECK(decoder.InitDecode(nullptr, 0) == 0);
  size_t offset = 0;
  while (offset + 2 <= size) {
    const size_t length =
        std::min<size_t>(data[offset] | (size_t{data[offset + 1]} << 8), size - offset - 2);
    offset += 2;
    std::vector<uint8_t> frame(data + offset, data + offset + length);
    offset += length;
    // A key frame may announce up to 16383 x 16383 pixels, which libvpx allocates several times
    // over before we see the frame: legitimate, but past the fuzzer's memory limit.
    vpx_codec_stream_info_t info{};
    info.sz = sizeof(info);
    if (vpx_codec_peek_stream_info(vpx_codec_vp8_dx(), frame.data(),
                                   static_cast<unsigned>(frame.size()), &info) == VPX_CODEC_OK &&
        info.is_kf && uint64_t{info.w} * info.h > 2048u * 2048u) {
      continue;
    }
    webrtc::EncodedImage image(frame.data(), frame.size(), frame.size());
    const int32_t result = decoder.Decode(image, false, nullptr, nullptr, 0);
    FUZZ_CHECK(result == 0 || result == 1 || result == -1);
  }
  return 0;
}
