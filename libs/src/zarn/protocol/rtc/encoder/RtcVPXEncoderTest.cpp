/*
 * Runs the encoder against real libvpx and judges it by its return codes, emitted frames, drops,
 * log lines, configuration and decoded pictures. A test calls Init, optionally SetRates, then
 * Encode; output arrives through signals during the Encode call, so frames_ and drops_ can be
 * checked right after it. Pages pass through a CompositedDesktop, since a plain bitmap has nothing
 * to compose. Delta frames need the ones before them, so a decoder must be fed from a key frame
 * on. Tests that change process-wide state, such as the overlay rule or the simulated processors,
 * put it back.
 */
#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <tuple>
#include <vector>

#include "win32/SystemInfoSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/rtc/encoder/testing/CompositedDesktop.h"
#include "zarn/protocol/rtc/encoder/testing/Vp8Decoding.h"

namespace zarn {
namespace {

using test::LumaPsnr;
using test::Vp8Decoder;

class RtcVPXEncoderTest : public ::testing::Test {
 protected:
  RtcVPXEncoderTest() {
    // Connected in the constructor body, when the vectors declared after encoder_ already exist.
    encoder_.OnEncodedFrame.connect([this](const auto& frame) { frames_.push_back(frame); });
    encoder_.OnFrameDropped.connect([this](ZRTC_DropReason reason) { drops_.push_back(reason); });
  }

  // The start bitrate is in units of 1024 bit/s, while SetRates takes bit/s: 4000 here equals
  // 4,096,000 there.
  ZRTC_Video_ErrorCode Init(int32_t width, int32_t height, int32_t startKbps) {
    ZRTC_VideoEncoderInitInfo info{};
    info.width = width;
    info.height = height;
    info.startBitrateKbps = startKbps;
    info.codec = 1;
    return encoder_.InitEncode(info);
  }
  void SetRates(uint64_t bps) {
    ZRTC_RateControlParameters rates{};
    rates.bitrateBps = bps;
    encoder_.SetRates(rates);
  }
  ZRTC_Video_ErrorCode Encode(const BitmapBuffer& frame, bool key = false) {
    RtcVideoEncoderInterface::RtcEncodeInfo info;
    info.bitmap = frame;
    info.keyFrameRequested = key;
    return encoder_.Encode(info);
  }

  test::ScopedLogCapture logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("vp8test", {});
  ::RtcVPXEncoder encoder_{log_, 2};  // declared at global scope
  test::CompositedDesktop desktop_;
  std::vector<RtcVideoEncoderInterface::RtcEncodedFrame> frames_;
  std::vector<ZRTC_DropReason> drops_;
};

TEST_F(RtcVPXEncoderTest, FramesDecodeWithLibvpxAndASizeChangeComesOutAsAKeyFrame) {
  ASSERT_EQ(Init(640, 360, 4000), ZRTC_OK);
  EXPECT_EQ(encoder_.GetEncoderInfo().implementationName, "zarn.vpx.vp8");
  // 30,720,000 bit/s lies between the 25,600,000 and 40,960,000 thresholds, so the quantizer floor
  // is 6, low enough for the page to become sharp.
  SetRates(30000 * 1024);
  Vp8Decoder decoder;
  // A still page: the codec refines it frame by frame.
  const BitmapBuffer screen = test::TextDesktop(PixelFormat::I420, 640, 360);
  for (int i = 0; i < 10; ++i) {
    // The dirty rectangle is four blocks wide and one high, and moves down one block row per
    // frame. Only the first frame asks for a key frame, so the check below also shows that none
    // comes unasked.
    ASSERT_EQ(Encode(desktop_.Frame(screen, {{64, 16 * i, 64, 16}}), i == 0), ZRTC_OK) << i;
    ASSERT_EQ(frames_.size(), static_cast<size_t>(i + 1));
    const auto& frame = frames_.back();
    EXPECT_EQ(frame.keyFrame, i == 0) << i;
    EXPECT_EQ(frame.codecSpecificInfo.codec, 1);
    EXPECT_GE(frame.qp, 0);
    // The eight token partitions come joined: libvpx decodes the image from the one buffer.
    const vpx_image_t* picture = decoder.Decode(frame.data);
    ASSERT_NE(picture, nullptr) << i;
    // Quality is measured only on the tenth frame, once the still page has had time to be refined.
    if (i == 9) {
      EXPECT_GE(LumaPsnr(*picture, screen), 35.0);
    }
  }

  const BitmapBuffer large = test::TextDesktop(PixelFormat::I420, 1280, 720);
  // No key frame is requested: it follows from the size differing from the codec's. The same
  // decoder can go on because a VP8 key frame carries its own dimensions.
  ASSERT_EQ(Encode(desktop_.Frame(large)), ZRTC_OK);
  EXPECT_TRUE(frames_.back().keyFrame);
  const vpx_image_t* picture = decoder.Decode(frames_.back().data);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->d_w, 1280u);
}

// The mean decoded luma of row `y` between columns `x0` and `x1`.
double RowMean(const vpx_image_t& picture, int32_t y, int32_t x0, int32_t x1) {
  double sum = 0;
  // Rows are found through the stride, which may be larger than the width. Column x1 is not
  // included, and x1 must be greater than x0 for the division.
  for (int32_t x = x0; x < x1; ++x) sum += picture.planes[0][y * picture.stride[0] + x];
  return sum / (x1 - x0);
}

TEST_F(RtcVPXEncoderTest, TheOverlayOutlinesTheActiveBlocksOnACopyOfTheFrame) {
  ASSERT_EQ(Init(640, 360, 4000), ZRTC_OK);
  SetRates(30000 * 1024);
  // Row 16 of the page is blank (235) from column 48 on; outlines are drawn in luma 149.
  const BitmapBuffer screen = test::TextDesktop(PixelFormat::I420, 640, 360);
  const I420Access* source = screen.GetStorage()->GetI420Access();
  // Copies whole rows, padding included, so that the comparison at the end covers every byte the
  // overlay could have touched.
  const std::vector<uint8_t> before(source->DataY(), source->DataY() + source->StrideY() * 360);
  Vp8Decoder decoder;

  // Without the overlay the picture is the page.
  ASSERT_EQ(Encode(desktop_.Frame(screen), true), ZRTC_OK);
  const vpx_image_t* plain = decoder.Decode(frames_.back().data);
  ASSERT_NE(plain, nullptr);
  // Coding is lossy, so the limits leave a margin: above 220 means blank page (235), below 170
  // means outline (149). Row 16 is the top row of the second block row, so an outline runs along
  // it.
  EXPECT_GT(RowMean(*plain, 16, 64, 640), 220.0);

  {
    // The overlay is process-wide: it is switched off again whatever happens here.
    struct Overlay {
      Overlay() { Set(Logger::Debug); }
      // A failed ASSERT returns from the test body, and this destructor still runs then.
      ~Overlay() { Set(Logger::Info); }
      static void Set(int32_t level) {
        // The anchors limit the rule to the component with exactly this name.
        Logger::Instance()->ApplyRegexRules({{std::regex("^activemap_overlay$"), level}});
      }
    } overlay;
    // A key frame: every block is active and outlined.
    ASSERT_EQ(Encode(desktop_.Frame(screen), true), ZRTC_OK);
    const vpx_image_t* outlined = decoder.Decode(frames_.back().data);
    ASSERT_NE(outlined, nullptr);
    EXPECT_LT(RowMean(*outlined, 16, 64, 640), 170.0);
  }
  // The outlines go on the frame of one encode only: without the overlay the page comes back.
  ASSERT_EQ(Encode(desktop_.Frame(screen), true), ZRTC_OK);
  const vpx_image_t* again = decoder.Decode(frames_.back().data);
  ASSERT_NE(again, nullptr);
  EXPECT_GT(RowMean(*again, 16, 64, 640), 220.0);
  // The outlines go on a copy: the captured page is untouched.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), source->DataY()));
}

TEST_F(RtcVPXEncoderTest, AFrameNotInI420IsRefusedAndTheCodecKeepsGoing) {
  ASSERT_EQ(Init(64, 48, 1000), ZRTC_OK);
  ASSERT_EQ(Encode(desktop_.Frame(test::TextDesktop(PixelFormat::I420, 64, 48)), true), ZRTC_OK);
  // A composition into a 32-bit layout: only the compositor could hand the encoder one.
  CPUMemoryBitmapStorageFactory factory;
  const BitmapBuffer rgba(factory.Create(PixelFormat::RGBA, {64, 48}, {}));
  // The replacement returns a bitmap of the codec's own size, 64x48, so the frame passes the size
  // check and is stopped by the format check instead.
  encoder_.Pipeline().SetComposeFunction(
      [&](const auto&, BitmapBuffer&, BitmapStorageFactory&, ComposeStats&) {
        return CompositorFrame{rgba, {{0, 0, 64, 48}}};
      });
  EXPECT_EQ(Encode(desktop_.Frame(test::TextDesktop(PixelFormat::I420, 64, 48))),
            ZRTC_ERR_PARAMETER);
  // Must match the encoder's message letter for letter; 10 is the integer value of
  // PixelFormat::RGBA.
  EXPECT_TRUE(logs_->Contains("Unsupported iamge format: 10"));
  EXPECT_EQ(frames_.size(), 1u);

  // A null function brings the normal composition back, as the successful encode below needs.
  encoder_.Pipeline().SetComposeFunction(nullptr);
  Vp8Decoder decoder;
  // The key frame is decoded first, because the frame that follows is a delta frame built on it.
  ASSERT_NE(decoder.Decode(frames_[0].data), nullptr);
  ASSERT_EQ(Encode(desktop_.Frame(test::TextDesktop(PixelFormat::I420, 64, 48, 3))), ZRTC_OK);
  EXPECT_FALSE(frames_.back().keyFrame);  // the same codec goes on
  EXPECT_NE(decoder.Decode(frames_.back().data), nullptr);
}

TEST_F(RtcVPXEncoderTest, NothingComposedIsADropWithoutOutput) {
  ASSERT_EQ(Init(64, 48, 1000), ZRTC_OK);
  // A plain bitmap is no capture: nothing to compose, and the held frame is still empty.
  EXPECT_EQ(Encode(test::TextDesktop(PixelFormat::I420, 64, 48)), ZRTC_NO_OUTPUT);
  EXPECT_EQ(drops_, std::vector<ZRTC_DropReason>{ZRTC_DROP_ENCODER});
  EXPECT_TRUE(frames_.empty());
}

TEST_F(RtcVPXEncoderTest, WithoutRatesTheStartBitrateSetsTheFirstTarget) {
  // SetRates is deliberately absent, so the target can come only from InitEncode.
  ASSERT_EQ(Init(64, 48, 2000), ZRTC_OK);
  ASSERT_EQ(Encode(desktop_.Frame(test::TextDesktop(PixelFormat::I420, 64, 48)), true), ZRTC_OK);
  EXPECT_EQ(encoder_.Config().rc_target_bitrate, 1700u);  // 85 % of 2000 kbit/s
}

TEST_F(RtcVPXEncoderTest, TheQuantizerFloorAndStaticThresholdFollowTheLevel) {
  struct Case {
    uint32_t level;
    unsigned floor;
    uint32_t staticThreshold;
  };
  // 40,959,999 is still under the 40,960,000 threshold and gets 6; 40,961,023 is under the last
  // one only and gets 4. From 40,961,024 on no threshold is higher, and the last entry holds. The
  // low level at the end shows that the floor also rises again, from 4 to 20.
  const Case cases[] = {{3072000, 18, 200}, {5120000, 16, 50}, {40959999, 6, 5},  {40961023, 4, 5},
                        {40961024, 4, 5},   {100000000, 4, 5}, {1000000, 20, 200}};
  ASSERT_EQ(Init(64, 48, 1000), ZRTC_OK);
  int scroll = 0;
  for (const Case& c : cases) {
    SetRates(c.level);
    // SetRates alone leaves Config() unchanged; the quantizer limits are written during Encode, so
    // each case needs a frame.
    ASSERT_EQ(Encode(desktop_.Frame(test::TextDesktop(PixelFormat::I420, 64, 48, ++scroll))),
              ZRTC_OK);
    EXPECT_EQ(encoder_.Config().rc_min_quantizer, c.floor) << c.level;
    EXPECT_EQ(encoder_.Config().rc_max_quantizer, 63u);
    // The threshold goes to libvpx as a codec control and does not appear in Config(), so the
    // function is asked directly.
    EXPECT_EQ(EncoderQualityTracker::StaticThresholdForLevel(c.level), c.staticThreshold)
        << c.level;
  }
}

TEST_F(RtcVPXEncoderTest, FrameDurationFollowsTheLimitWithAFloorOfOneFramePerSecond) {
  // The duration is 90000 divided by the rate: 90000 / 60 = 1500. Zero, negative and NaN limits
  // count as one frame per second. No InitEncode is needed for this.
  const std::pair<double, uint32_t> cases[] = {
      {60, 1500}, {30, 3000},  {1, 90000},
      {0, 90000}, {-5, 90000}, {std::numeric_limits<double>::quiet_NaN(), 90000}};
  for (const auto& [fps, duration] : cases) {
    encoder_.SetMaxFPS(fps);
    EXPECT_EQ(encoder_.Pipeline().FrameDuration(), duration) << fps;
  }
}

TEST_F(RtcVPXEncoderTest, AFailedReinitialisationLeavesNoCodecAndTheNextFrameTriesAgain) {
  ASSERT_EQ(Init(64, 48, 1000), ZRTC_OK);
  ASSERT_EQ(Encode(desktop_.Frame(test::TextDesktop(PixelFormat::I420, 64, 48)), true), ZRTC_OK);
  // libvpx takes VP8 frames up to 16,383 pixels wide.
  test::CompositedDesktop wide;
  const BitmapBuffer tooWide = test::TextDesktop(PixelFormat::I420, 16400, 16);
  // 16,400 is over that limit. The 64x48 codec was destroyed before libvpx refused the new size,
  // so from here on there is none.
  EXPECT_EQ(Encode(wide.Frame(tooWide)), ZRTC_ERROR);
  EXPECT_TRUE(logs_->Contains("Could not initialize vpx codec"));
  EXPECT_TRUE(logs_->Contains("Failed to reinitialize encoder"));

  // A frame of the old size finds no codec either: it makes one, as a key frame.
  test::CompositedDesktop small;
  // The failed attempt left the recorded size at 64x48, so comparing sizes would find no
  // difference. Only the missing codec makes Encode create one.
  ASSERT_EQ(Encode(small.Frame(test::TextDesktop(PixelFormat::I420, 64, 48))), ZRTC_OK);
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_TRUE(frames_.back().keyFrame);
  Vp8Decoder decoder;
  EXPECT_NE(decoder.Decode(frames_.back().data), nullptr);

  EXPECT_EQ(Encode(wide.Frame(tooWide)), ZRTC_ERROR);
  // The second attempt starts without a codec, unlike the first, and must fail the same way
  // without emitting a frame.
  EXPECT_EQ(Encode(wide.Frame(tooWide)), ZRTC_ERROR);
  EXPECT_EQ(frames_.size(), 2u);
}

TEST_F(RtcVPXEncoderTest, ThreadsFollowThePictureSizeWithinTheMaximum) {
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 16});
  // Times that never move: every core counts as idle.
  win32::sim::SetSystemTimes(win32::sim::SystemTimes{1, 1, 1});
  // Makes CPUInfo take its counts from the simulated processors set above.
  CPUInfo::ResetForTesting();
  ::RtcVPXEncoder wide(log_, 16);
  // With a maximum of 16, the picture size is what limits the threads here. One encoder serves all
  // three sizes, since InitEncode releases the former state itself.
  for (const auto& [width, height, threads] :
       {std::tuple{1920, 1080, 8u}, std::tuple{1280, 720, 2u}, std::tuple{320, 240, 1u}}) {
    ZRTC_VideoEncoderInitInfo info{};
    info.width = width;
    info.height = height;
    info.startBitrateKbps = 1000;
    info.codec = 1;
    ASSERT_EQ(wide.InitEncode(info), ZRTC_OK);
    EXPECT_EQ(wide.Config().g_threads, threads) << width << "x" << height;
  }
  // The same size got 8 threads above; this encoder was built with a maximum of 2.
  ASSERT_EQ(Init(1920, 1080, 1000), ZRTC_OK);
  EXPECT_EQ(encoder_.Config().g_threads, 2u);  // the maximum holds
  win32::sim::SetProcessors(std::nullopt);
  win32::sim::SetSystemTimes(std::nullopt);
  // Comes after the simulation is switched off, so that later tests do not see the 16 simulated
  // cores.
  CPUInfo::ResetForTesting();
}

TEST_F(RtcVPXEncoderTest, ReleaseEndsEncodingUntilTheNextInit) {
  ASSERT_EQ(Init(64, 48, 1000), ZRTC_OK);
  encoder_.Release();
  // The frame itself is valid; it is refused because Release cleared the configured state, before
  // the pipeline sees it.
  EXPECT_EQ(Encode(desktop_.Frame(test::TextDesktop(PixelFormat::I420, 64, 48))),
            ZRTC_UNINITIALIZED);
  ASSERT_EQ(Init(64, 48, 1000), ZRTC_OK);
  EXPECT_EQ(Encode(desktop_.Frame(test::TextDesktop(PixelFormat::I420, 64, 48))), ZRTC_OK);
}

}  // namespace
}  // namespace zarn
