/*
 * Drives the VP8 encoder from shared-memory frames to finished bitstreams and checks the output
 * with two decoders, RtcVP8Decoder and a plain one. The fixture owns one 640x480 I420 shared
 * frame: a test paints into its planes, reports the changed rectangles through the frame's ring,
 * encodes, and reads the results from the collector. Init has to come before Encode. Painting
 * alone reports nothing, so a test that wants a delta frame to cover new content appends the
 * rectangles first. Processors and system times are simulated where thread counts are checked, so
 * the expected numbers do not depend on the machine.
 */
#include "zarn/protocol/rtc/session/video/RtcVP8Encoder.h"

#include <gtest/gtest.h>

#include <regex>

#include "rtc/RefCountedObject.h"
#include "win32/SimCore.h"
#include "win32/SystemInfoSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"
#include "zarn/protocol/rtc/session/video/RtcVP8Decoder.h"
#include "zarn/protocol/rtc/session/video/testing/SyntheticScreen.h"
#include "zarn/protocol/rtc/session/video/testing/Vp8TestSupport.h"

namespace zarn {
namespace {

// Keeps a copy of each decoded BitmapBuffer, so the pictures can be compared after the callback
// has returned. The cast is unchecked: it holds only for a decoder whose frames carry a
// BitmapBuffer as their native handle.
class DecodedCollector : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    frames.push_back(*static_cast<BitmapBuffer*>(frame.video_frame_buffer()->native_handle()));
    timestamps.push_back(frame.timestamp());
    return 0;
  }
  std::vector<BitmapBuffer> frames;
  std::vector<uint32_t> timestamps;
};

// Member order matters here. The simulated root and the log capture are built first and destroyed
// last, log_ exists before the factory and the encoder that take it, and collector_ outlives
// encoder_, which keeps a raw pointer to it.
class RtcVP8EncoderTest : public ::testing::Test {
 protected:
  static constexpr int32_t kWidth = 640, kHeight = 480;

  RtcVP8EncoderTest() {
    // The processor information is process-wide, so it is reset on both sides of a test; otherwise
    // the counts simulated by one test would carry over into the next.
    CPUInfo::ResetForTesting();
    shared_ = factory_.Create(kPixelFormatI420, {kWidth, kHeight}, {16, 0});
    handle_ = BitmapBuffer(shared_);
    encoder_.RegisterEncodeCompleteCallback(&collector_);
  }
  ~RtcVP8EncoderTest() override { CPUInfo::ResetForTesting(); }

  // Configures the encoder without touching the shared frame. Passing a size other than 640x480
  // therefore produces a mismatch between the two, which the refusal tests rely on.
  int32_t Init(int32_t width = kWidth, int32_t height = kHeight) {
    webrtc::VideoCodec settings;
    settings.width = static_cast<uint16_t>(width);
    settings.height = static_cast<uint16_t>(height);
    settings.startBitrate = 2000;
    return encoder_.InitEncode(&settings, 1, 1200);
  }
  // Wraps the handle without taking ownership, so it must outlive the encode call. The frame is
  // labelled 640x480 whatever the handle really holds.
  webrtc::VideoFrame Frame(BitmapBuffer* handle, uint32_t timestamp) {
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
        new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(handle, kWidth, kHeight));
    return webrtc::VideoFrame(buffer, timestamp, 0, webrtc::kVideoRotation_0);
  }
  int32_t Encode(uint32_t timestamp, bool key = false) {
    const std::vector<webrtc::FrameType> types{key ? webrtc::kKeyFrame : webrtc::kDeltaFrame};
    return encoder_.Encode(Frame(&handle_, timestamp), nullptr, &types);
  }
  // Writes straight into the shared planes. With desktop set the background is painted before the
  // text; without it only the text is redrawn, so screen_.Window() is the rectangle to report
  // afterwards.
  void Draw(int32_t scroll, bool desktop) {
    const auto& p = shared_->Planes();
    const int32_t s[3] = {static_cast<int32_t>(p.stride[0]), static_cast<int32_t>(p.stride[1]),
                          static_cast<int32_t>(p.stride[2])};
    if (desktop) screen_.DrawDesktop(p.data[0], s[0], p.data[1], s[1], p.data[2], s[2]);
    screen_.DrawText(scroll, screen_.Window(), p.data[0], s[0], p.data[1], s[1], p.data[2], s[2]);
  }
  // Packs the planes without their stride padding, which gives the same layout as the packed
  // decoder output and lets the two be compared byte for byte.
  std::vector<uint8_t> Source() const {
    const auto& p = shared_->Planes();
    const uint8_t* planes[3] = {p.data[0], p.data[1], p.data[2]};
    const int32_t s[3] = {static_cast<int32_t>(p.stride[0]), static_cast<int32_t>(p.stride[1]),
                          static_cast<int32_t>(p.stride[2])};
    return test::PackI420(planes, s, kWidth, kHeight);
  }
  // The block starts with two 32-bit counters, read and then written. Both only count up, and the
  // unsigned difference stays right when the written one wraps: 5 - 0xFFFFFFFE is 7.
  uint32_t PendingRects() const {
    const auto* counters = static_cast<const uint32_t*>(shared_->Block()->Data());
    return counters[1] - counters[0];
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  SharedMemoryVideoFrameBufferFactory factory_{log_};
  std::shared_ptr<SharedMemoryVideoFrameBuffer> shared_;
  BitmapBuffer handle_;
  test::SyntheticScreen screen_{kWidth, kHeight};
  test::EncodedCollector collector_;
  RtcVP8Encoder encoder_{log_, nullptr, 16};
};

TEST_F(RtcVP8EncoderTest, SharedMemoryFramesRoundTripThroughBothDecoders) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(encoder_.SetRates(2000, 30), 0);
  // The codec is given 85% of the requested rate, 2000 * 0.85 = 1700 kbps, while the control and
  // its quality tracker keep the full rate in bits, 2000 * 1024 = 2048000.
  EXPECT_EQ(encoder_.Config().rc_target_bitrate, 1700u);
  EXPECT_EQ(encoder_.Control().TargetBps(), 2048000);
  EXPECT_EQ(encoder_.Control().QualityTracker().Level(), 2048000u);

  RtcVP8Decoder decoder(log_, std::make_shared<RtcVideoDecoderControl>(log_), nullptr);
  DecodedCollector decoded;
  ASSERT_EQ(decoder.InitDecode(nullptr, 0), 0);
  decoder.RegisterDecodeCompleteCallback(&decoded);
  test::PlainVp8Decoder plain;

  Draw(0, true);
  ASSERT_EQ(Encode(1000, true), 0);
  // Each pass scrolls the text by three more, reports only the text window and moves the timestamp
  // by 3000, giving 4000 up to 16000. Decoding starts after the last encode, so the collector must
  // hold its own copy of the bytes.
  for (int32_t n = 1; n <= 5; ++n) {
    Draw(n * 3, false);
    const Rect window[] = {screen_.Window()};
    shared_->AppendDirtyRects(window);
    ASSERT_EQ(Encode(1000 + 3000 * static_cast<uint32_t>(n)), 0);
  }
  ASSERT_EQ(collector_.frames.size(), 6u);
  EXPECT_EQ(collector_.frames[0].type, webrtc::kKeyFrame);
  EXPECT_EQ(collector_.frames[1].type, webrtc::kDeltaFrame);
  for (size_t i = 0; i < collector_.frames.size(); ++i) {
    const auto& f = collector_.frames[i];
    // The partitions tile the frame in order.
    ASSERT_GE(f.offsets.size(), 2u);
    // Each offset must equal the sum of the lengths before it, and the final sum the size of the
    // frame, so there is neither a gap nor an overlap between partitions.
    size_t next = 0;
    for (size_t k = 0; k < f.offsets.size(); ++k) {
      EXPECT_EQ(f.offsets[k], next);
      next += f.lengths[k];
    }
    EXPECT_EQ(next, f.bytes.size());
    // Picture ids are 15 bits wide and go up by one per frame. The mask covers a start near the
    // top, where 32767 is followed by 0.
    EXPECT_EQ(f.pictureId, (collector_.frames[0].pictureId + static_cast<int>(i)) & 0x7FFF);
    EXPECT_EQ(f.width, 640u);

    webrtc::EncodedImage image(const_cast<uint8_t*>(f.bytes.data()), f.bytes.size(),
                               f.bytes.size());
    image._timeStamp = f.timestamp;
    ASSERT_EQ(decoder.Decode(image, false, nullptr, nullptr, 0), 0);
    const auto reference = plain.Decode(f.bytes);
    ASSERT_EQ(decoded.frames.size(), i + 1);
    // VP8 decoding is exactly specified, so both decoders must agree on every byte; a tolerance
    // would only hide a plane or stride error.
    EXPECT_EQ(test::PackI420(decoded.frames[i]), reference) << "frame " << i;
    EXPECT_EQ(decoded.timestamps[i], f.timestamp);
  }
  const auto& last = decoded.frames.back();
  EXPECT_EQ(last.GetSize(), (Size{640, 480}));
  ASSERT_TRUE(last.GetColorSpace().has_value());
  EXPECT_EQ(last.GetColorSpace()->primaries, 6);
  EXPECT_EQ(last.GetColorSpace()->range, 1);
  // Only the last picture can be measured against the source, because each Draw overwrites the
  // same shared frame. The coding is lossy, hence a signal-to-noise bound instead of equality.
  EXPECT_GT(test::Psnr(test::PackI420(last), Source()), 22.0);  // a sanity bound
}

// The expected durations are 90000 divided by the limit, with the fraction dropped: 90000 / 30 =
// 3000 and 90000 / 7 = 12857. The presentation time is their running sum, 3000 + 12857 = 15857,
// and does not follow the frame timestamps, which are 0 and 1 here.
TEST_F(RtcVP8EncoderTest, TheFrameDurationFollowsTheFrameRateLimit) {
  ASSERT_EQ(Init(), 0);
  Draw(0, true);
  encoder_.Control().SetMaxFps(30);
  EXPECT_EQ(encoder_.FrameDuration(), 3000u);
  ASSERT_EQ(Encode(0, true), 0);
  EXPECT_EQ(encoder_.PresentationTime(), 3000u);
  encoder_.Control().SetMaxFps(7);
  EXPECT_EQ(encoder_.FrameDuration(), 12857u);
  ASSERT_EQ(Encode(1), 0);
  EXPECT_EQ(encoder_.PresentationTime(), 15857u);
}

// All the rectangles are identical, so the test depends on how many entries are consumed and not
// on the area they cover. Draining at the end of each pass makes the next one start with nothing
// pending.
TEST_F(RtcVP8EncoderTest, TheDirtyRectangleRingIsReadAtMost1024AtATime) {
  ASSERT_EQ(Init(), 0);
  Draw(0, true);
  for (const uint32_t pending : {1500u, 2100u}) {
    std::vector<Rect> rects(pending, Rect{0, 0, 16, 16});
    shared_->AppendDirtyRects(rects);
    ASSERT_EQ(Encode(0), 0);
    // 1500 pending: 1024 taken, 476 left; 2100: the 1076 overwritten are skipped too.
    EXPECT_EQ(PendingRects(), pending == 1500u ? 476u : 1024u);
    shared_->DrainDirtyRects();
  }
}

TEST_F(RtcVP8EncoderTest, FramesOutsideSharedMemoryAreRefused) {
  ASSERT_EQ(Init(), 0);
  // This buffer has the right format and size and differs only in its storage, so the refusal can
  // come from nothing but the missing shared memory.
  BitmapBuffer heap(AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {kWidth, kHeight}, {}));
  EXPECT_EQ(encoder_.Encode(Frame(&heap, 0), nullptr, nullptr), -1);
  EXPECT_TRUE(capture_->Contains("Failed to get shared storage from frame"));
  // A refused frame must not use up presentation time, or the next accepted one would start late.
  EXPECT_EQ(encoder_.PresentationTime(), 0u);
  EXPECT_TRUE(collector_.frames.empty());

  // An ordinary pixel buffer has no native handle at all, a separate case from a handle with the
  // wrong storage.
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> pixels = webrtc::I420Buffer::Create(16, 16);
  EXPECT_EQ(
      encoder_.Encode(webrtc::VideoFrame(pixels, 0, 0, webrtc::kVideoRotation_0), nullptr, nullptr),
      -1);
  // A shared frame of another size than the configured one is never read past its end.
  ASSERT_EQ(Init(kWidth * 2, kHeight), 0);
  EXPECT_EQ(Encode(0), -1);
}

// The rectangles describe changes that no frame has carried yet. If a refused frame consumed them,
// those blocks would be missing from the next accepted one, so format and size have to be checked
// before the ring is read.
TEST_F(RtcVP8EncoderTest, ARefusedSharedFrameLeavesItsDirtyRectanglesInTheRing) {
  const auto i444 = factory_.Create(kPixelFormatI444, {kWidth, kHeight}, {16, 0});
  ASSERT_NE(i444, nullptr);
  BitmapBuffer i444Handle(i444);
  struct Case {
    const char* name;
    std::shared_ptr<SharedMemoryVideoFrameBuffer> frame;
    BitmapBuffer* handle;
    int32_t configuredWidth;
  };
  // Each case breaks one condition only: the first keeps the configured size and changes the
  // format, the second keeps the format and configures 1280 instead of 640.
  const Case cases[] = {{"another format", i444, &i444Handle, kWidth},
                        {"another size", shared_, &handle_, kWidth * 2}};
  for (const Case& c : cases) {
    ASSERT_EQ(Init(c.configuredWidth, kHeight), 0) << c.name;
    const Rect rects[] = {{0, 0, 16, 16}, {32, 32, 16, 16}};
    c.frame->AppendDirtyRects(rects);
    const auto* counters = static_cast<const uint32_t*>(c.frame->Block()->Data());
    // Remembers the read counter before the call. The drain after the encode then shows that both
    // entries are still there as well as that the counter stood still.
    const uint32_t read = counters[0];
    EXPECT_EQ(encoder_.Encode(Frame(c.handle, 0), nullptr, nullptr), -1) << c.name;
    EXPECT_EQ(counters[0], read) << c.name;
    EXPECT_EQ(c.frame->DrainDirtyRects().size(), 2u) << c.name;
  }
  EXPECT_TRUE(capture_->Contains("Bad pixel format - only 420 is supported!"));
  EXPECT_TRUE(collector_.frames.empty());
}

TEST_F(RtcVP8EncoderTest, BlocksOutsideTheActiveMapCostAlmostNothing) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(encoder_.SetRates(2000, 30), 0);
  Draw(0, true);
  ASSERT_EQ(Encode(0, true), 0);
  // The whole picture changes, but only one block is reported: libvpx must skip the others.
  const auto& p = shared_->Planes();
  // Inverts the luma so that nearly every block differs strongly from the key frame. A block the
  // codec wrongly visited would then cost many bytes.
  for (int32_t row = 0; row < kHeight; ++row) {
    uint8_t* line = p.data[0] + static_cast<size_t>(row) * p.stride[0];
    for (int32_t x = 0; x < kWidth; ++x) line[x] = static_cast<uint8_t>(255 - line[x]);
  }
  // Blocks may still be active from the first frame. Clearing the map leaves the single reported
  // rectangle as the only source of active blocks for the next encode.
  encoder_.Control().ActiveMap().SetAll(0);
  const Rect one[] = {{0, 0, 16, 16}};
  shared_->AppendDirtyRects(one);
  ASSERT_EQ(Encode(3000), 0);
  // The same change reported whole.
  const Rect all[] = {{0, 0, kWidth, kHeight}};
  shared_->AppendDirtyRects(all);
  ASSERT_EQ(Encode(6000), 0);
  ASSERT_EQ(collector_.frames.size(), 3u);
  const size_t oneBlock = collector_.frames[1].bytes.size();
  const size_t wholeFrame = collector_.frames[2].bytes.size();
  EXPECT_LT(oneBlock * 20, wholeFrame) << oneBlock << " bytes against " << wholeFrame;

  // What the viewer sees: the reported block changed, the rest kept the first picture.
  test::PlainVp8Decoder plain;
  const auto first = plain.Decode(collector_.frames[0].bytes);
  const auto second = plain.Decode(collector_.frames[1].bytes);
  ASSERT_EQ(first.size(), second.size());
  // A luma sample eight pixels in from the bottom right corner, far from the reported block: 472 *
  // 640 + 632 = 302712. It must still show the first picture although the source there was
  // inverted.
  const size_t far = static_cast<size_t>(kHeight - 8) * kWidth + (kWidth - 8);
  EXPECT_NEAR(second[far], first[far], 4);
}

// Covers three ways of not asking for a key frame: a delta entry, a null list and an empty list.
// Since unchanged frames may yield no output, the checks go by first, last and in between, and do
// not match outputs to calls by index.
TEST_F(RtcVP8EncoderTest, AKeyFrameOnlyWhenOneIsRequested) {
  ASSERT_EQ(Init(), 0);
  Draw(0, true);
  ASSERT_EQ(Encode(0), 0);  // the first frame is a key frame anyway
  ASSERT_EQ(encoder_.Encode(Frame(&handle_, 1), nullptr, nullptr), 0);
  const std::vector<webrtc::FrameType> none;
  ASSERT_EQ(encoder_.Encode(Frame(&handle_, 2), nullptr, &none), 0);
  ASSERT_EQ(Encode(3, true), 0);
  std::vector<webrtc::FrameType> types;
  for (const auto& f : collector_.frames) types.push_back(f.type);
  // An unchanged frame may produce no bytes at all; key frames always do.
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.front(), webrtc::kKeyFrame);
  EXPECT_EQ(types.back(), webrtc::kKeyFrame);
  for (size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], webrtc::kDeltaFrame);
}

// InitEncode is told 1 core in every case, yet up to 8 threads are expected, so the count has to
// come from CPUInfo. At 1080p the table expects 8 threads on 16 cores, 3 on 8, 2 on 4 and 1 on 2,
// and a maximum of 4 cuts the 8 down to 4.
TEST_F(RtcVP8EncoderTest, ThreadsFollowThePictureSizeWithinTheCoresAndTheMaximum) {
  struct Case {
    win32::DWORD cores;
    int32_t max;
    uint16_t width, height;
    int32_t threads;
  };
  // Times that never move: no interval is measured and every core counts as idle.
  win32::sim::SetSystemTimes(win32::sim::SystemTimes{1, 1, 1});
  for (const Case& c :
       {Case{16, 16, 1920, 1080, 8}, Case{16, 4, 1920, 1080, 4}, Case{8, 16, 1920, 1080, 3},
        Case{8, 2, 3840, 2160, 2}, Case{4, 16, 1920, 1080, 2}, Case{8, 16, 1280, 720, 2},
        Case{2, 16, 1920, 1080, 1}, Case{16, 16, 640, 480, 1}, Case{16, 16, 64, 64, 1}}) {
    SCOPED_TRACE(testing::Message()
                 << c.cores << " cores, max " << c.max << ", " << c.width << "x" << c.height);
    win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = c.cores});
    // The reset must follow the new processor setup and precede InitEncode, so that the encoder
    // sees this case's cores and not the previous ones.
    CPUInfo::ResetForTesting();
    RtcVP8Encoder encoder(log_, nullptr, c.max);
    webrtc::VideoCodec settings;
    settings.width = c.width;
    settings.height = c.height;
    settings.startBitrate = 500;
    ASSERT_EQ(encoder.InitEncode(&settings, 1, 1200), 0);
    EXPECT_EQ(encoder.Threads(), c.threads);
    EXPECT_EQ(encoder.Config().g_threads, static_cast<unsigned>(c.threads));
  }

  // Three quarters of the processors' time went to other work since the count was taken: a
  // 1080p picture on 16 cores gets half the 4 idle ones.
  test::ManualClock clock;
  CPUInfo::ResetForTesting();
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 16});
  // Asking for the count here also takes the starting reading of the system times, so it has to
  // happen before they are moved on.
  ASSERT_EQ(CPUInfo::GetCoreCount(), 16u);
  // The order is idle, kernel, user, and kernel time includes idle time. The total grows by 625 +
  // 375 = 1000 and idle by 250, so a quarter of 16 cores, 4, counts as free.
  win32::sim::SetSystemTimes(win32::sim::SystemTimes{1 + 250, 1 + 250 + 375, 1 + 375});
  clock.AdvanceMs(200);
  RtcVP8Encoder encoder(log_, nullptr, 16);
  webrtc::VideoCodec settings;
  settings.width = 1920;
  settings.height = 1080;
  settings.startBitrate = 500;
  ASSERT_EQ(encoder.InitEncode(&settings, 1, 1200), 0);
  EXPECT_EQ(encoder.Threads(), 2);
  win32::sim::SetSystemTimes(std::nullopt);
}

TEST_F(RtcVP8EncoderTest, OutputLargerThanTheRawPictureGrowsTheBuffer) {
  // Noise at the finest quantiser does not compress below its raw size.
  auto tiny = factory_.Create(kPixelFormatI420, {16, 16}, {16, 0});
  const auto& p = tiny->Planes();
  uint32_t seed = 1;
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t rows = plane == 0 ? 16 : 8, cols = rows;
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < cols; ++c) {
        // A fixed seed gives the same noise on every run. The top byte is used because the low
        // bits of such a generator repeat after short periods; the first sample is 1015568748 >>
        // 24 = 60.
        seed = seed * 1664525u + 1013904223u;
        p.data[plane][r * p.stride[plane] + c] = static_cast<uint8_t>(seed >> 24);
      }
    }
  }
  BitmapBuffer handle(tiny);
  RtcVP8Encoder encoder(log_, nullptr, 1);
  test::EncodedCollector collector;
  encoder.RegisterEncodeCompleteCallback(&collector);
  webrtc::VideoCodec settings;
  settings.width = 16;
  settings.height = 16;
  settings.startBitrate = 100000;
  ASSERT_EQ(encoder.InitEncode(&settings, 1, 1200), 0);
  const size_t raw = encoder.EncodedBufferSize();
  // The buffer starts at the raw I420 size, 256 luma and 128 chroma bytes, 384 in all. The encoded
  // frame must exceed that for the growth path to run.
  EXPECT_EQ(raw, 16u * 16u + 2u * 8u * 8u);
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
      new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(&handle, 16, 16));
  const std::vector<webrtc::FrameType> key{webrtc::kKeyFrame};
  ASSERT_EQ(
      encoder.Encode(webrtc::VideoFrame(buffer, 0, 0, webrtc::kVideoRotation_0), nullptr, &key), 0);
  ASSERT_EQ(collector.frames.size(), 1u);
  EXPECT_GT(collector.frames[0].bytes.size(), raw);
  EXPECT_GE(encoder.EncodedBufferSize(), collector.frames[0].bytes.size());
  test::PlainVp8Decoder plain;
  // A size check alone would accept a damaged stream; decoding it shows that the bytes survived
  // the growth of the buffer.
  EXPECT_FALSE(plain.Decode(collector.frames[0].bytes).empty());
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

TEST_F(RtcVP8EncoderTest, WithTheOverlayOnTheRefreshedBlocksAreOutlinedOnACopy) {
  // The overlay is switched by the debug level of this log component, so the rule has to be in
  // place before the encode.
  Logger::Instance()->ApplyRegexRules({{std::regex(".*rtc_venc_drect.*"), Logger::Debug}});
  ASSERT_EQ(Init(), 0);
  Draw(0, true);
  const uint8_t original = shared_->Planes().data[0][0];
  const auto status = Encode(0, true);
  // The rules are dropped before the first assertion on the result, because a failing ASSERT
  // returns at once and would leave them active for later tests.
  Logger::Instance()->ApplyRegexRules({});
  ASSERT_EQ(status, 0);
  ASSERT_EQ(collector_.frames.size(), 1u);
  test::PlainVp8Decoder plain;
  const auto picture = plain.Decode(collector_.frames[0].bytes);
  ASSERT_FALSE(picture.empty());
  // Every block is new, so each is outlined in green (luma 149); the corner pixel, 60 on the
  // desktop, comes out far brighter even through the lossy coding.
  EXPECT_GT(picture[0], original + 30);
  EXPECT_EQ(shared_->Planes().data[0][0], original);  // the shared frame is only read
}

}  // namespace
}  // namespace zarn
