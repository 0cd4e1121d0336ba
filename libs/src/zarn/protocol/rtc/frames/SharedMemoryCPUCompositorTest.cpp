#include "zarn/protocol/rtc/frames/SharedMemoryCPUCompositor.h"

#include <mutex>

#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "zarn/base/Event.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"

namespace zarn {
namespace {

// A captured frame: only its size matters to the composition double.
class CapturedStorage : public BitmapStorageInterface {
 public:
  explicit CapturedStorage(Size size) : size_(size) {}
  Size GetSize() const override { return size_; }
  PixelFormat GetPixelFormat() const override { return PixelFormat::ARGB; }

 private:
  Size size_;
};

BitmapBuffer Captured(int32_t width, int32_t height) {
  return BitmapBuffer(std::make_shared<CapturedStorage>(Size{width, height}));
}

const TimeVal kWait = TimeVal::FromSeconds(10);

class SharedMemoryCPUCompositorTest : public ::testing::Test {
 protected:
  // Stands in for the capture's CPU compositor: reuses the output frame while the size stays,
  // reports the whole frame as changed; a frame of width 0 has no composited storage.
  SharedMemoryCPUCompositor::Composition Compose(const BitmapBuffer& captured,
                                                 const BitmapBuffer& output,
                                                 SharedMemoryVideoFrameBufferFactory& factory) {
    started_.Set();
    if (holdFirst_) {
      holdFirst_ = false;
      release_.Wait(kWait, false);
    }
    using Status = SharedMemoryCPUCompositor::Composition::Status;
    const Size size = captured.GetStorage()->GetSize();
    if (size.width == 0) return {Status::NoCompositedStorage, {}, {}};
    BitmapBuffer frame = output;
    if (frame.IsEmpty() || frame.GetStorage()->GetSize() != size) {
      auto storage = factory.Create(kPixelFormatI420, size, {128, 128});
      if (!storage) return {};
      frame = BitmapBuffer(storage);
    }
    return {Status::Composed, frame, {Rect{0, 0, size.width, size.height}}};
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  bool holdFirst_ = false;
  Event started_;
  Event release_;
  std::mutex lock_;
  std::vector<SharedMemoryCPUCompositor::ComposedFrame> composed_;
  Event composedEvent_;
  SharedMemoryCPUCompositor compositor_{
      log_, [this](const BitmapBuffer& c, const BitmapBuffer& o,
                   SharedMemoryVideoFrameBufferFactory& f) { return Compose(c, o, f); }};
  signals::connection connection_ =
      compositor_.ComposedFrameSignal.connect([this](const auto& frame) {
        std::lock_guard<std::mutex> hold(lock_);
        composed_.push_back(frame);
        composedEvent_.Set();
      });

  std::vector<SharedMemoryCPUCompositor::ComposedFrame> WaitFor(size_t count) {
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (composed_.size() >= count) return composed_;
      }
      if (!composedEvent_.Wait(kWait, true)) return composed_;
    }
  }
};

TEST_F(SharedMemoryCPUCompositorTest, OnlyTheLatestFramePushedDuringASlowCompositionIsComposed) {
  holdFirst_ = true;
  compositor_.Push(Captured(64, 32), 1);
  ASSERT_TRUE(started_.Wait(kWait, true));
  compositor_.Push(Captured(64, 32), 2);
  compositor_.Push(Captured(64, 32), 3);
  compositor_.Push(Captured(64, 32), 4);
  release_.Set();
  const auto frames = WaitFor(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].captureTime, 1);
  EXPECT_EQ(frames[1].captureTime, 4);
  // Same size and format: the same block, each composition adding its rectangle.
  EXPECT_EQ(frames[0].frame, frames[1].frame);
  EXPECT_EQ(frames[0].frame->Block()->Path(), frames[1].frame->Block()->Path());
  EXPECT_EQ(frames[1].frame->DrainDirtyRects(),
            (std::vector<Rect>{{0, 0, 64, 32}, {0, 0, 64, 32}}));
}

TEST_F(SharedMemoryCPUCompositorTest, AFrameWithoutCompositedStorageIsDroppedAndTheNextComposed) {
  compositor_.Push(Captured(0, 0), 1);
  ASSERT_TRUE(started_.Wait(kWait, true));
  compositor_.Push(Captured(32, 16), 2);
  const auto frames = WaitFor(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].captureTime, 2);
  EXPECT_TRUE(capture_->Contains("Did not get composited capture storage - dropping"));
  // A new size gets a new block.
  compositor_.Push(Captured(48, 16), 3);
  const auto more = WaitFor(2);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_NE(more[1].frame->Block()->Path(), more[0].frame->Block()->Path());
  EXPECT_EQ(more[1].frame->Width(), 48u);
}

}  // namespace
}  // namespace zarn
