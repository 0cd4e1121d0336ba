#include "zarn/protocol/rtc/frames/SharedMemoryCPUCompositor.h"

#include <mutex>

#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "zarn/base/Event.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/screencapture/testing/HeapPlanarStorage.h"
#include "zarn/protocol/rtc/screencapture/testing/TestScreenBuffer.h"

namespace zarn {
namespace {

using test::HeapPlanarStorage;

const TimeVal kWait = TimeVal::FromSeconds(10);

class SharedMemoryCPUCompositorTest : public ::testing::Test {
 protected:
  // The capture's own CPU compositor; its first call is held after composing until released.
  CompositorFrame Compose(const std::shared_ptr<CompositedScreenCaptureStorage>& captured,
                          BitmapBuffer& output, BitmapStorageFactory& factory) {
    ComposeStats stats;
    CompositorFrame result = cpu_.Compose(captured, output, factory, stats);
    started_.Set();
    if (holdFirst_) {
      holdFirst_ = false;
      release_.Wait(kWait, false);
    }
    return result;
  }

  // A captured frame of one screen of `size` whose luma is `luma` and whose changed region is
  // `dirty`.
  BitmapBuffer Capture(CaptureCompositor& capture, Size size, uint8_t luma, Rect dirty) {
    auto screen = std::make_shared<HeapPlanarStorage>(PixelFormat::I420, size, size.width);
    screen->Fill(luma, 128, 128);
    capture.Ingest(std::make_shared<test::TestScreenBuffer>("1", size, std::vector<Rect>{dirty},
                                                            BitmapBuffer(screen)));
    return capture.MakeComposedFrame().frame;
  }

  std::vector<SharedMemoryCPUCompositor::ComposedFrame> WaitFor(size_t count) {
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (composed_.size() >= count) return composed_;
      }
      if (!composedEvent_.Wait(kWait, true)) return composed_;
    }
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  CaptureCompositorCPU cpu_{log_};
  CaptureCompositor desktop_{log_};
  bool holdFirst_ = false;
  Event started_;
  Event release_;
  std::mutex lock_;
  std::vector<SharedMemoryCPUCompositor::ComposedFrame> composed_;
  Event composedEvent_;
  SharedMemoryCPUCompositor compositor_{
      log_, [this](const auto& captured, BitmapBuffer& output, BitmapStorageFactory& factory) {
        return Compose(captured, output, factory);
      }};
  signals::connection connection_ =
      compositor_.ComposedFrameSignal.connect([this](const auto& frame) {
        std::lock_guard<std::mutex> hold(lock_);
        composed_.push_back(frame);
        composedEvent_.Set();
      });
};

TEST_F(SharedMemoryCPUCompositorTest, OnlyTheLatestFramePushedDuringASlowCompositionIsComposed) {
  holdFirst_ = true;
  compositor_.Push(Capture(desktop_, {64, 32}, 10, {0, 0, 64, 32}), 1);
  ASSERT_TRUE(started_.Wait(kWait, true));
  compositor_.Push(Capture(desktop_, {64, 32}, 20, {0, 0, 2, 2}), 2);
  compositor_.Push(Capture(desktop_, {64, 32}, 30, {4, 4, 2, 2}), 3);
  compositor_.Push(Capture(desktop_, {64, 32}, 40, {8, 8, 2, 2}), 4);
  release_.Set();
  const auto frames = WaitFor(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].captureTime, 1);
  EXPECT_EQ(frames[1].captureTime, 4);
  // Same size and format: the same block, each composition adding its rectangles: the whole
  // new frame, then the regions taken in since.
  EXPECT_EQ(frames[0].frame, frames[1].frame);
  EXPECT_EQ(frames[0].frame->Block()->Path(), frames[1].frame->Block()->Path());
  EXPECT_EQ(frames[1].frame->DrainDirtyRects(),
            (std::vector<Rect>{{0, 0, 64, 32}, {0, 0, 2, 2}, {4, 4, 2, 2}, {8, 8, 2, 2}}));
  const auto* planes = frames[1].frame->GetI420Access();
  ASSERT_NE(planes, nullptr);
  EXPECT_EQ(planes->dataY[8 * planes->strideY + 8], 40);
  EXPECT_EQ(planes->dataY[20 * planes->strideY + 20], 10);  // outside every changed region
}

TEST_F(SharedMemoryCPUCompositorTest, AFrameWithoutCompositedStorageIsDroppedAndTheNextComposed) {
  {
    // A frame over heap memory waits behind a slow composition; the same task then drops it.
    // Destroying the compositor lets the running task finish first.
    holdFirst_ = true;
    SharedMemoryCPUCompositor compositor(
        log_, [this](const auto& captured, BitmapBuffer& output, BitmapStorageFactory& factory) {
          return Compose(captured, output, factory);
        });
    compositor.Push(Capture(desktop_, {32, 16}, 10, {0, 0, 1, 1}), 1);
    ASSERT_TRUE(started_.Wait(kWait, true));
    compositor.Push(
        BitmapBuffer(std::make_shared<HeapPlanarStorage>(PixelFormat::I420, Size{8, 8}, 8)), 2);
    release_.Set();
  }
  EXPECT_TRUE(capture_->Contains("Did not get composited capture storage - dropping"));

  // The next frame is composed normally; a new size gets a new block.
  compositor_.Push(Capture(desktop_, {32, 16}, 10, {0, 0, 1, 1}), 3);
  const auto frames = WaitFor(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].captureTime, 3);
  compositor_.Push(Capture(desktop_, {48, 16}, 10, {0, 0, 1, 1}), 4);
  const auto more = WaitFor(2);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_NE(more[1].frame->Block()->Path(), more[0].frame->Block()->Path());
  EXPECT_EQ(more[1].frame->Width(), 48u);
}

}  // namespace
}  // namespace zarn
