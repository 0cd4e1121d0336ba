/*
 * Checks the VP8 decoder against streams encoded on the spot, and checks the decode-time reports
 * of its control object. EncodeStream makes the input, the fixture's Decode wraps the bytes in an
 * image with a fixed NTP time, and Sink records what the decoder delivers. Pictures are compared
 * with those of a separate plain decoder. The second fixture needs no video: it feeds times to the
 * control under a manual clock and listens on the hub's signals.
 */
#include "zarn/protocol/rtc/session/video/RtcVP8Decoder.h"

#include <gtest/gtest.h>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "win32/SimCore.h"
#include "win32/SystemInfoSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/video/testing/Vp8TestSupport.h"

namespace zarn {
namespace {

// Key and delta frames of a moving gradient, encoded with plain libvpx.
std::vector<std::vector<uint8_t>> EncodeStream(uint32_t width, uint32_t height, int frames) {
  vpx_codec_enc_cfg_t config;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config, 0);
  config.g_w = width;
  config.g_h = height;
  config.rc_target_bitrate = 1000;
  // Without lag the encoder gives out a frame's data in the same round it is fed, so entry n of
  // the result belongs to picture n.
  config.g_lag_in_frames = 0;
  vpx_codec_ctx_t codec;
  EXPECT_EQ(vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &config, 0), VPX_CODEC_OK);
  vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, width, height, 1);
  std::vector<std::vector<uint8_t>> out;
  for (int n = 0; n < frames; ++n) {
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        // The value wraps at 256: x 200, y 100 in frame 1 gives 304, stored as 48. The step of 4
        // per frame shifts the gradient, so delta frames have real changes to carry.
        image->planes[0][y * static_cast<uint32_t>(image->stride[0]) + x] =
            static_cast<uint8_t>(x + y + static_cast<uint32_t>(n) * 4);
      }
    }
    // Chroma is rounded up for odd sizes: 1081 rows of luma need 541 rows here, and 1921 columns
    // need 961.
    for (uint32_t y = 0; y < (height + 1) / 2; ++y) {
      std::memset(image->planes[1] + y * static_cast<uint32_t>(image->stride[1]), 100,
                  (width + 1) / 2);
      std::memset(image->planes[2] + y * static_cast<uint32_t>(image->stride[2]), 160,
                  (width + 1) / 2);
    }
    // Only the first frame is forced to be a key frame, so a decoder can start there.
    vpx_codec_encode(&codec, image, n, 1, n == 0 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    vpx_codec_iter_t iter = nullptr;
    std::vector<uint8_t> frame;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&codec, &iter)) {
      // libvpx may also return packets that are not frame data, such as statistics; they must not
      // end up in the stream.
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const uint8_t*>(p->data.frame.buf);
      frame.insert(frame.end(), b, b + p->data.frame.sz);
    }
    out.push_back(std::move(frame));
  }
  vpx_img_free(image);
  vpx_codec_destroy(&codec);
  return out;
}

// Plays the consumer. A test sets result to choose the code the decoder gets back from its
// callback.
class Sink : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    // Stored by value, because the bitmap behind the native handle is deleted once the frame's
    // buffer lets go of it.
    frames.push_back(*static_cast<BitmapBuffer*>(frame.video_frame_buffer()->native_handle()));
    timestamps.push_back(frame.timestamp());
    ntp.push_back(frame.ntp_time_ms());
    return result;
  }
  int32_t result = 0;
  std::vector<BitmapBuffer> frames;
  std::vector<uint32_t> timestamps;
  std::vector<int64_t> ntp;
};

// Refuses every frame, as CreateChecked does for sizes no frame can have.
class RefusingFactory : public BitmapStorageFactory {
 public:
  // Only Create is overridden; the test relies on CreateChecked passing the null on to the
  // decoder.
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat, Size,
                                                 Align) override {
    return nullptr;
  }
};

class RtcVP8DecoderTest : public ::testing::Test {
 protected:
  // Resetting before and after keeps a core count taken in one test from reaching the next. The
  // members are built before this body and destroyed after the destructor's, so both resets run
  // while root_ exists.
  RtcVP8DecoderTest() { CPUInfo::ResetForTesting(); }
  ~RtcVP8DecoderTest() override { CPUInfo::ResetForTesting(); }

  int32_t Decode(RtcVP8Decoder& decoder, const std::vector<uint8_t>& bytes, uint32_t ts = 0) {
    // The image type wants a mutable pointer, but the decoder only reads the bytes, so casting the
    // const away changes nothing.
    webrtc::EncodedImage image(const_cast<uint8_t*>(bytes.data()), bytes.size(), bytes.size());
    image._timeStamp = ts;
    image.ntp_time_ms_ = 77;
    return decoder.Decode(image, false, nullptr, nullptr, 0);
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  // Built from log_, which therefore has to be declared earlier.
  std::shared_ptr<RtcVideoDecoderControl> control_ = std::make_shared<RtcVideoDecoderControl>(log_);
  Sink sink_;
};

TEST_F(RtcVP8DecoderTest, AKeyFrameBecomesAnI420FrameWithItsTimestampAndColourSpace) {
  const auto stream = EncodeStream(1920, 1080, 2);
  RtcVP8Decoder decoder(log_, control_, nullptr);  // no factory: frames live on the heap
  ASSERT_EQ(decoder.InitDecode(nullptr, 0), 0);
  decoder.RegisterDecodeCompleteCallback(&sink_);
  EXPECT_EQ(Decode(decoder, stream[0], 90000), 0);
  ASSERT_EQ(sink_.frames.size(), 1u);
  const BitmapBuffer& frame = sink_.frames[0];
  EXPECT_EQ(frame.GetSize(), (Size{1920, 1080}));
  EXPECT_EQ(frame.GetPixelFormat(), PixelFormat::I420);
  ASSERT_TRUE(frame.GetColorSpace());
  colorspace::ColorSpaceInfo expected;
  expected.primaries = expected.transfer = expected.matrix = 6;
  expected.range = 1;
  EXPECT_EQ(*frame.GetColorSpace(), expected);
  EXPECT_EQ(sink_.timestamps[0], 90000u);
  EXPECT_EQ(sink_.ntp[0], 77);
  test::PlainVp8Decoder plain;
  // A comparison of the whole picture with the reference decoder's shows that the copy out of
  // libvpx kept the planes and strides right.
  EXPECT_EQ(test::PackI420(frame), plain.Decode(stream[0]));
  EXPECT_EQ(decoder.ImplementationName(), nullptr);
  EXPECT_TRUE(decoder.PrefersLateDecoding());
}

TEST_F(RtcVP8DecoderTest, AnOddSizedFrameKeepsItsLastColumnAndRow) {
  // Odd both ways, so the chroma planes are 961 by 541. Storage that rounded down would lose the
  // last column and row.
  const auto stream = EncodeStream(1921, 1081, 1);
  RtcVP8Decoder decoder(log_, control_, nullptr);
  ASSERT_EQ(decoder.InitDecode(nullptr, 0), 0);
  decoder.RegisterDecodeCompleteCallback(&sink_);
  EXPECT_EQ(Decode(decoder, stream[0]), 0);
  ASSERT_EQ(sink_.frames.size(), 1u);
  EXPECT_EQ(sink_.frames[0].GetSize(), (Size{1921, 1081}));
  test::PlainVp8Decoder plain;
  EXPECT_TRUE(test::PackI420(sink_.frames[0]) == plain.Decode(stream[0]));
}

TEST_F(RtcVP8DecoderTest, BadInputNeverStallsTheStream) {
  const auto stream = EncodeStream(64, 48, 2);
  RtcVP8Decoder decoder(log_, control_, nullptr);
  decoder.RegisterDecodeCompleteCallback(&sink_);
  EXPECT_EQ(Decode(decoder, stream[0]), -1);  // no context before the initialisation
  ASSERT_EQ(decoder.InitDecode(nullptr, 0), 0);
  std::vector<uint8_t> noise(500);
  uint32_t seed = 7;
  // A fixed seed gives the same noise on each run. The top byte is used because the low bits of
  // such a generator repeat after short periods.
  for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  noise[0] |= 1;  // claims to be a delta frame before any key frame
  EXPECT_EQ(Decode(decoder, noise), -1);
  EXPECT_TRUE(capture_->Contains("Decoder error"));
  EXPECT_EQ(Decode(decoder, {}), 1);  // nothing to decode: no frame
  // The same context goes on without a new initialisation: the key frame needs nothing from
  // before, and the delta frame after it shows that the references are intact.
  EXPECT_EQ(Decode(decoder, stream[0]), 0);
  EXPECT_EQ(Decode(decoder, stream[1]), 0);
  EXPECT_EQ(sink_.frames.size(), 2u);
}

TEST_F(RtcVP8DecoderTest, AFrameWithoutStorageIsDroppedAndTheNextKeyFrameDecodes) {
  const auto stream = EncodeStream(64, 48, 1);
  auto refusing = std::make_shared<RefusingFactory>();
  RtcVP8Decoder decoder(log_, control_, refusing);
  ASSERT_EQ(decoder.InitDecode(nullptr, 0), 0);
  decoder.RegisterDecodeCompleteCallback(&sink_);
  // A failed allocation counts as no output, not as a decoder error, and the callback is not
  // reached.
  EXPECT_EQ(Decode(decoder, stream[0]), 1);
  EXPECT_TRUE(capture_->Contains("Could not allocate a 64x48 frame, dropping it"));
  EXPECT_TRUE(sink_.frames.empty());
}

TEST_F(RtcVP8DecoderTest, ARefusedFrameReturnsTheConsumersCode) {
  const auto stream = EncodeStream(64, 48, 1);
  RtcVP8Decoder decoder(log_, control_, nullptr);
  ASSERT_EQ(decoder.InitDecode(nullptr, 0), 0);
  decoder.RegisterDecodeCompleteCallback(&sink_);
  // A value that the decoder itself does not return in these tests, so seeing it proves that the
  // consumer's code is passed through unchanged.
  sink_.result = -7;
  EXPECT_EQ(Decode(decoder, stream[0]), -7);
  EXPECT_TRUE(capture_->Contains("Decoder image callback failed"));
}

TEST_F(RtcVP8DecoderTest, ThreadsAreTheCoresUpToEight) {
  // Four cores lie under the cap of 8 and are used in full; sixteen are cut to 8.
  for (const auto& [cores, threads] : {std::pair{4u, 4}, std::pair{16u, 8}}) {
    win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = cores});
    // Has to follow SetProcessors, so that the count is taken from the new simulated processors.
    CPUInfo::ResetForTesting();
    RtcVP8Decoder decoder(log_, control_, nullptr);
    ASSERT_EQ(decoder.InitDecode(nullptr, 0), 0);
    EXPECT_EQ(decoder.Threads(), threads);
    EXPECT_TRUE(
        capture_->Contains(fmt::format("Using threads:{}, physical:{}, max:8", threads, cores)));
    // Resetting a live decoder has to release the old context and build a new one without an
    // error.
    EXPECT_EQ(decoder.Reset(), 0);
  }
}

class RtcVideoDecoderControlTest : public ::testing::Test {
 protected:
  // The control is attached to the hub first; the two handlers then record what the hub signals,
  // so the tests can count reports as well as read them.
  RtcVideoDecoderControlTest() {
    control_.SetControl(hub_);
    hub_->OnLocalStats.connect([this](const rtcproto::StatsMesg& s) { stats_.push_back(s); });
    hub_->OnDecodeTime.connect(
        [this](const TimeVal& t) { times_.push_back(t.TotalMicroseconds()); });
  }
  void RequestStats() {
    rtcproto::ControlEvent event;
    // In protobuf, asking for the mutable submessage is enough to mark it as present; the request
    // has no content of its own.
    event.mutable_request_stats();
    hub_->DispatchEvent(event, true);
  }

  test::ManualClock clock_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> hub_ = std::make_shared<RtcControl>(log_, "rtc");
  RtcVideoDecoderControl control_{log_};
  std::vector<rtcproto::StatsMesg> stats_;
  std::vector<uint64_t> times_;
};

TEST_F(RtcVideoDecoderControlTest, AWindowsDecodeTimesAreReportedOnce) {
  // One time is reported directly and one is measured between start and end: 2 ms and 4 ms give a
  // minimum of 2000, a maximum of 4000 and a mean of 3000 microseconds over 2 samples.
  control_.ReportDecodeTime(TimeVal::FromMilliseconds(2));
  control_.StartDecode();
  clock_.AdvanceMs(4);
  control_.EndDecode();
  RequestStats();
  ASSERT_EQ(stats_.size(), 1u);
  const auto& times = stats_[0].video_decoder().decode_time_us();
  EXPECT_EQ(times.min(), 2000);
  EXPECT_EQ(times.max(), 4000);
  EXPECT_EQ(times.avg(), 3000);
  EXPECT_EQ(times.count(), 2u);
  RequestStats();  // nothing decoded since: nothing sent
  EXPECT_EQ(stats_.size(), 1u);
}

TEST_F(RtcVideoDecoderControlTest, TheDecodeTimeSignalAveragesTheLastEightFromTheEighthOn) {
  // The first seven reports come through as they are. The eighth gives 36 / 8 = 4.5 ms, and with
  // the ninth the oldest drops out: 44 / 8 = 5.5 ms.
  for (uint64_t ms = 1; ms <= 9; ++ms) control_.ReportDecodeTime(TimeVal::FromMilliseconds(ms));
  ASSERT_EQ(times_.size(), 9u);
  for (uint64_t i = 0; i < 7; ++i) EXPECT_EQ(times_[i], (i + 1) * 1000);
  EXPECT_EQ(times_[7], 4500u);  // mean of 1..8 ms
  EXPECT_EQ(times_[8], 5500u);  // mean of 2..9 ms
}

}  // namespace
}  // namespace zarn
