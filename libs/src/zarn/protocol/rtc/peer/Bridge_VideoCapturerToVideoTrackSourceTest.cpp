/*
 * Checks the video bridge from a scripted capturer to a library sink. Capture raises a frame, the
 * bridge delivers it to the source, and the sink callback stores the record and the bitmap's
 * storage for the test to inspect. The tests cover frame times, the packed colour-space layout,
 * the sharing of storage and the ownership of the capturer.
 */
#include "zarn/protocol/rtc/peer/Bridge_VideoCapturerToVideoTrackSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "zarn/base/Event.h"
#include "zrtc/ZrtcSim.h"

namespace zarn {
namespace {

// Has a size and a format but no pixels, which is enough because the bridge hands over the bitmap
// without reading any.
class Storage : public BitmapStorageInterface {
 public:
  Size GetSize() const override { return {64, 32}; }
  PixelFormat GetPixelFormat() const override { return PixelFormat::ARGB; }
};

// Raises frames on demand; counts its own destruction.
class ScriptedCapturer : public RtcDesktopVideoCapturer {
 public:
  // The counter belongs to the test and must outlive the capturer, whose destructor writes to it.
  explicit ScriptedCapturer(int* deaths) : deaths_(deaths) {}
  ~ScriptedCapturer() override { ++*deaths_; }
  cricket::CaptureState Start(const cricket::VideoFormat&) override { return cricket::CS_RUNNING; }
  void Stop() override {}
  bool IsRunning() override { return true; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>*) override { return false; }

  void Capture(const BitmapBuffer& bitmap, long long ntpMs) {
    const Size size = bitmap.GetSize();
    // The buffer holds the bitmap's address, not a copy, so the bitmap must stay alive while the
    // signal is handled.
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
        new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(const_cast<BitmapBuffer*>(&bitmap),
                                                              size.width, size.height));
    const cricket::VideoFrame frame(buffer, 0, 0);
    frameCaptured(&frame, ntpMs);
  }

 private:
  int* deaths_;
};

template <typename T>
T At(const std::string& record, size_t offset) {
  T value{};
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

// A library source with a sink that keeps what the library hands on.
class VideoBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The frame pointer is used only inside the callback: the record is copied out and the storage
    // is held by a shared pointer. The event is set last, so a waiting test finds the fields
    // filled in.
    sink_.OnFrame([this](const ZRTC_VideoFrameInfo* frame) {
      auto bitmap = zrtc::BitmapVideoFrameBuffer::FrameOf(
          static_cast<ZRTC_VideoFrameBufferOpaque*>(frame->buffer));
      std::lock_guard lock(mutex_);
      record_.assign(reinterpret_cast<const char*>(frame), sizeof *frame);
      storage_ = bitmap ? bitmap->GetStorage() : nullptr;
      ++frames_;
      arrived_.Set();
    });
    ASSERT_TRUE(ZRTC_VideoTrackSource_AddSink(source_.handle(), sink_.handle()));
  }
  void TearDown() override {
    // The manual clock is cleared so that it does not carry over into the next test. The sink and
    // the source must go before the counts, or they would be counted as live objects.
    zrtc::sim::ClearManualClock();
    sink_ = {};
    source_ = {};
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::VideoFrameBuffer, 0));
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::VideoTrackSource, 0));
  }
  // The record of the next frame the sink gets.
  std::string NextRecord(ScriptedCapturer* capturer, const BitmapBuffer& bitmap, long long ms) {
    // Resetting before the capture keeps an earlier frame's signal from ending the wait, and
    // cannot erase the signal of the new one.
    arrived_.Reset();
    capturer->Capture(bitmap, ms);
    EXPECT_TRUE(arrived_.Wait(TimeVal::FromSeconds(10), false));
    std::lock_guard lock(mutex_);
    return record_;
  }

  zrtc::VideoTrackSource source_{ZRTC_VideoTrackSource_Create(), false};
  zrtc::VideoSink sink_ = zrtc::VideoSink::Create();
  std::mutex mutex_;
  std::string record_;
  std::shared_ptr<BitmapStorageInterface> storage_;
  int frames_ = 0;
  Event arrived_;
};

TEST_F(VideoBridgeTest, FramesCarryTheirTimeSinceTheBridgeAndTheBitmapsColourSpace) {
  zrtc::sim::SetManualClock(5'000'000'000);
  int deaths = 0;
  auto* capturer = new ScriptedCapturer(&deaths);
  {
    // The bridge gets a copy of the source handle. Both refer to the same library source, so the
    // fixture's sink sees the bridge's frames.
    Bridge_VideoCapturerToVideoTrackSource bridge("desktopvideo", capturer, source_);
    const int64_t start = ZRTC_Clock_GetCurrentNtpTimeMS();
    EXPECT_EQ(bridge.startTimeMs(), start);
    // The manual clock counts microseconds: a step of 40,000 is 40 ms.
    zrtc::sim::SetManualClock(5'000'040'000);  // 40 ms later
    const int64_t captured = ZRTC_Clock_GetCurrentNtpTimeMS();
    ASSERT_EQ(captured - start, 40);

    BitmapBuffer bitmap(std::make_shared<Storage>());
    colorspace::ColorSpaceInfo hdr;
    hdr.primaries = 9;  // BT.2020
    hdr.transfer = 16;  // PQ
    hdr.matrix = 9;
    hdr.range = 1;
    hdr.hasHDR = true;
    hdr.masteringMetadata.primaryR = {0.708f, 0.292f};
    hdr.masteringMetadata.primaryG = {0.17f, 0.797f};
    hdr.masteringMetadata.primaryB = {0.131f, 0.046f};
    hdr.masteringMetadata.whitePoint = {0.3127f, 0.329f};
    hdr.masteringMetadata.luminanceMax = 1000;
    hdr.masteringMetadata.luminanceMin = 0.005f;
    hdr.maxContentLightLevel = 1000;
    hdr.maxFrameAverageLightLevel = 400;
    bitmap.SetColorSpace(hdr);

    const std::string record = NextRecord(capturer, bitmap, captured);
    ASSERT_EQ(record.size(), sizeof(ZRTC_VideoFrameInfo));
    EXPECT_EQ(At<int64_t>(record, 0), 40'000);
    EXPECT_EQ(At<int64_t>(record, 12), captured);
    EXPECT_EQ(At<int32_t>(record, 30), 0);
    ASSERT_EQ(At<uint8_t>(record, 34), 1);
    // The bitmap's record, field by field in its declared order, packed.
    EXPECT_EQ(At<int32_t>(record, 35), 9);
    EXPECT_EQ(At<int32_t>(record, 39), 16);
    EXPECT_EQ(At<int32_t>(record, 43), 9);
    EXPECT_EQ(At<int32_t>(record, 47), 1);
    // The colour record starts at 35 and six four-byte fields come before the flag: 35 + 6 * 4 =
    // 59. The two chroma siting fields at 51 and 55 are not compared.
    EXPECT_EQ(At<uint8_t>(record, 59), 1);
    EXPECT_EQ(At<float>(record, 60), 0.708f);
    EXPECT_EQ(At<float>(record, 64), 0.292f);
    // The white point is the fourth pair of floats after the flag: 60 + 3 * 8 = 84.
    EXPECT_EQ(At<float>(record, 84), 0.3127f);
    EXPECT_EQ(At<float>(record, 88), 0.329f);
    EXPECT_EQ(At<float>(record, 92), 1000.0f);
    EXPECT_EQ(At<float>(record, 96), 0.005f);
    EXPECT_EQ(At<uint32_t>(record, 100), 1000u);
    EXPECT_EQ(At<uint32_t>(record, 104), 400u);

    // Without a colour space the field stays absent.
    bitmap.SetColorSpace(std::nullopt);
    const std::string plain = NextRecord(capturer, bitmap, captured + 10);
    // Captured 10 ms after the first frame, so 50 ms after the start.
    EXPECT_EQ(At<int64_t>(plain, 0), 50'000);
    EXPECT_EQ(At<uint8_t>(plain, 34), 0);
  }
  EXPECT_EQ(deaths, 1);  // the bridge owned the capturer
}

TEST_F(VideoBridgeTest, TheLibraryGetsTheCapturersBitmapNotACopy) {
  int deaths = 0;
  auto* capturer = new ScriptedCapturer(&deaths);
  auto storage = std::make_shared<Storage>();
  {
    Bridge_VideoCapturerToVideoTrackSource bridge("desktopvideo", capturer, source_);
    NextRecord(capturer, BitmapBuffer(storage), bridge.startTimeMs() + 1);
  }
  EXPECT_EQ(deaths, 1);
  std::lock_guard lock(mutex_);
  // Comparing the pointers shows that the sink's bitmap shares the very storage object that was
  // captured, not an equal one.
  EXPECT_EQ(storage_, storage);
  EXPECT_EQ(frames_, 1);
}

}  // namespace
}  // namespace zarn
