/*
 * Tests how PC2VideoEncoderSelector turns questions from the zrtc library into signals and the
 * receivers' answers into format names, and what the null codec factories report. The sim's
 * AskSelector plays the library: it calls through the selector's handle, the selector raises a
 * signal on the shared signals_, and the codec a receiver writes comes back as text. An empty
 * string means that no codec was chosen.
 */
#include "zarn/protocol/rtc/peer/PC2VideoEncoderSelector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/protocol/rtc/peer/NullZarnVideoCodecFactories.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zarn {
namespace {

// Question codes for AskSelector: 0 raises availableBitrate, 1 resolutionChange and 2
// encoderBroken, as the recorded lines in the first test show.
constexpr int kBitrate = 0;
constexpr int kResolution = 1;
constexpr int kBroken = 2;

class PC2VideoEncoderSelectorTest : public ::testing::Test {
 protected:
  // The test body's locals are already destroyed here, so a format still alive was leaked by the
  // selector or by the test.
  void TearDown() override {
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::SdpVideoFormat, 0));
  }

  std::shared_ptr<RtcPeerInterface::VideoEventSignals> signals_ =
      std::make_shared<RtcPeerInterface::VideoEventSignals>();
};

TEST_F(PC2VideoEncoderSelectorTest, AnswersBecomeFormatsByTheCodecTable) {
  PC2VideoEncoderSelector selector("desktopvideo", signals_);
  ASSERT_TRUE(selector);
  // The receivers capture this by reference, so each case sets the answer without reconnecting.
  std::optional<VideoCodec> next;
  std::vector<std::string> seen;
  signals_->availableBitrate.connect(
      [&](const std::string& track, long long bps, std::optional<VideoCodec>& answer) {
        seen.push_back(track + " " + std::to_string(bps));
        answer = next;
      });
  signals_->resolutionChange.connect([&](const std::string& track, const ZSizeT<int>& size,
                                         std::optional<VideoCodec>& answer) {
    seen.push_back(track + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
    answer = next;
  });
  signals_->encoderBroken.connect([&](const std::string& track, std::optional<VideoCodec>& answer) {
    seen.push_back(track + " broken");
    answer = next;
  });

  struct Case {
    int question;
    std::optional<VideoCodec> answer;
    std::string format;
  };
  // A codec value outside the table, here 7, must give "Unknown", while no answer at all gives "".
  const std::vector<Case> cases = {
      {kResolution, VideoCodec::H264, "H264"},
      {kResolution, VideoCodec(7), "Unknown"},
      {kBitrate, std::nullopt, ""},
      {kBitrate, VideoCodec::AV1, "AV1"},
      {kBroken, VideoCodec::VP8, "VP8"},
      {kBroken, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    next = c.answer;
    // For the bitrate question 1280 arrives as the bits per second and 720 is not recorded, hence
    // "desktopvideo 1280" below.
    EXPECT_EQ(zrtc::sim::AskSelector(selector.handle(), c.question, 1280, 720), c.format)
        << c.question;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"desktopvideo 1280x720", "desktopvideo 1280x720",
                                            "desktopvideo 1280", "desktopvideo 1280",
                                            "desktopvideo broken", "desktopvideo broken"}));
}

TEST_F(PC2VideoEncoderSelectorTest, WithoutReceiversTheLibraryKeepsItsEncoder) {
  PC2VideoEncoderSelector selector("desktopvideo", signals_);
  EXPECT_EQ(zrtc::sim::AskSelector(selector.handle(), kBitrate, 500000, 0), "");
  EXPECT_EQ(zrtc::sim::AskSelector(selector.handle(), kBroken, 0, 0), "");
}

TEST_F(PC2VideoEncoderSelectorTest, CurrentEncoderIsNamedByTheTableIgnoringCase) {
  PC2VideoEncoderSelector selector("desktopvideo", signals_);
  std::vector<VideoCodec> codecs;
  signals_->currentEncoder.connect([&](const std::string&, VideoCodec c) { codecs.push_back(c); });
  // "VP8X" proves that whole names are compared: a prefix match would give VP8 instead of None.
  for (const char* name : {"vp8", "H265", "VP8X"}) {
    zrtc::SdpVideoFormat format(name, {{"profile-id", "0"}});
    selector.OnCurrentEncoder(format.handle());
  }
  EXPECT_EQ(codecs, (std::vector<VideoCodec>{VideoCodec::VP8, VideoCodec::H265, VideoCodec::None}));
}

TEST(NullZarnVideoCodecFactoriesTest, AdvertiseTheBuiltInFormatsAndMakeNothing) {
  NullZarnVideoEncoderFactory encoders;
  NullZarnVideoDecoderFactory decoders;
  std::string builtIn;
  for (auto& format : zrtc::ZarnVideoEncoderFactory::GetBuiltInSupportedVideoFormats()) {
    builtIn += (builtIn.empty() ? "" : ",") + format.GetName();
  }
  // Without this check, two empty lists would compare equal and the next expectation would prove
  // nothing.
  ASSERT_NE(builtIn, "");
  EXPECT_EQ(zrtc::sim::EncoderFactorySupported(encoders.handle()), builtIn);
  for (const char* name : {"VP8", "VP9", "H264", "AV1"}) {
    EXPECT_FALSE(zrtc::sim::EncoderFactoryCreate(encoders.handle(), name)) << name;
  }
  zrtc::SdpVideoFormat vp8("VP8", {});
  EXPECT_EQ(decoders.CreateVideoDecoder(vp8), nullptr);
  EXPECT_EQ(decoders.GetSupportedFormats().size(),
            zrtc::ZarnVideoDecoderFactory::GetBuiltInSupportedVideoFormats().size());
}

}  // namespace
}  // namespace zarn
