// A host without libvpx: this program's forwarders look for a library no host has. The
// VP8 encoder and decoder report that they could not start, nothing crashes, and the missing
// library is reported once however often it is called.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/rtc/session/video/RtcVP8Decoder.h"
#include "zarn/protocol/rtc/session/video/RtcVP8Encoder.h"

namespace zarn {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(MissingVpxTest, TheEncoderAndDecoderCannotStartAndTheLibraryIsReportedOnce) {
  CPUInfo::ResetForTesting();
  win32::sim::ScopedSimRoot root;
  test::ScopedLogCapture capture;
  const LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  ::testing::internal::CaptureStderr();
  {
    RtcVP8Encoder encoder(log, nullptr, 16);
    webrtc::VideoCodec settings;
    settings.width = 64;
    settings.height = 48;
    settings.startBitrate = 500;
    EXPECT_EQ(encoder.InitEncode(&settings, 1, 1200), webrtc::WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_EQ(encoder.InitEncode(&settings, 1, 1200), webrtc::WEBRTC_VIDEO_CODEC_ERROR);

    RtcVP8Decoder decoder(log, nullptr, nullptr);
    EXPECT_NE(decoder.InitDecode(nullptr, 0), webrtc::WEBRTC_VIDEO_CODEC_OK);
    std::vector<uint8_t> bytes(32, 0);
    webrtc::EncodedImage image(bytes.data(), bytes.size(), bytes.size());
    EXPECT_EQ(decoder.Decode(image, false, nullptr, nullptr, 0), webrtc::WEBRTC_VIDEO_CODEC_ERROR);
  }
  // The calls a caller might still make fail as libvpx's do on a fault.
  vpx_codec_ctx_t codec{};
  EXPECT_EQ(vpx_codec_control(&codec, VP8E_SET_CPUUSED, -6), VPX_CODEC_ERROR);
  EXPECT_EQ(vpx_codec_destroy(&codec), VPX_CODEC_ERROR);
  EXPECT_STREQ(vpx_codec_error(&codec), "libvpx could not be loaded");
  vpx_image_t image{};
  uint8_t pixel = 0;
  EXPECT_EQ(vpx_img_wrap(&image, VPX_IMG_FMT_I420, 2, 2, 1, &pixel), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "Cannot load " ZARN_VPX_SONAME ": "), 1u) << err;
  EXPECT_TRUE(capture->Contains("Could not init vpx"));
  EXPECT_TRUE(capture->Contains("Decoder error"));
  CPUInfo::ResetForTesting();
}

}  // namespace
}  // namespace zarn
