#include "zarn/protocol/rtc/screencapture/CaptureCompositorCPU.h"

#include <gtest/gtest.h>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/screencapture/testing/HeapPlanarStorage.h"

namespace zarn {
namespace {

using test::HeapPlanarStorage;

// Makes heap frames, or none while `fail` is set.
class TestFactory : public BitmapStorageFactory {
 public:
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                 Align align) override {
    ++created;
    lastAlign = align;
    if (fail) return nullptr;
    return std::make_shared<HeapPlanarStorage>(format, size, (size.width + 127) / 128 * 128);
  }
  bool fail = false;
  int created = 0;
  Align lastAlign;
};

std::shared_ptr<HeapPlanarStorage> Screen(Size size, uint8_t luma) {
  auto screen = std::make_shared<HeapPlanarStorage>(PixelFormat::I420, size, size.width);
  screen->Fill(luma, 100, 200);
  return screen;
}

class CaptureCompositorCPUTest : public ::testing::Test {
 protected:
  ScreenCaptureEntry Entry(const std::shared_ptr<HeapPlanarStorage>& screen, int32_t x,
                           std::vector<Rect> dirty) {
    ScreenCaptureEntry entry;
    entry.frame = BitmapBuffer(screen);
    entry.extent = {16, 6};
    entry.originX = x;
    entry.dirtyRects = std::move(dirty);
    entry.captureDuration = TimeVal::FromMilliseconds(3);
    return entry;
  }
  CompositorFrame Compose() {
    auto storage = std::dynamic_pointer_cast<CompositedScreenCaptureStorage>(
        BitmapStorageInterface::FindCompositedStorage(capture_.MakeFrame().GetStorage()));
    return cpu_.Compose(storage, output_, factory_, stats_);
  }
  const HeapPlanarStorage& Output() const {
    return static_cast<const HeapPlanarStorage&>(*output_.GetStorage());
  }

  test::ScopedLogCapture log_;
  LogComponentPtr logger_ = Logger::Instance()->CreateComponent("test", {});
  colorspace::ColorSpaceInfo colorSpace_;
  CaptureCompositor capture_{PixelFormat::I420, colorSpace_};
  CaptureCompositorCPU cpu_{logger_};
  TestFactory factory_;
  BitmapBuffer output_;
  ComposeStats stats_;
};

TEST_F(CaptureCompositorCPUTest, ScreensAreDrawnAtTheirOriginsThenOnlyTheirChangedRegions) {
  auto left = Screen({8, 6}, 50);
  auto right = Screen({8, 6}, 60);
  capture_.Ingest(1, Entry(left, 0, {}));
  capture_.Ingest(2, Entry(right, 8, {}));
  CompositorFrame first = Compose();
  ASSERT_FALSE(first.frame.IsEmpty());
  EXPECT_EQ(first.frame.GetStorage(), output_.GetStorage());
  EXPECT_EQ(first.frame.GetSize(), (Size{16, 6}));
  EXPECT_EQ(first.frame.GetColorSpace(), colorSpace_);
  EXPECT_EQ(factory_.lastAlign.rowLength, 128);
  EXPECT_EQ(first.dirtyRects, (std::vector<Rect>{{0, 0, 16, 6}}));  // a new frame is all new
  EXPECT_EQ(Output().Y(7, 5), 50);
  EXPECT_EQ(Output().Y(8, 0), 60);
  EXPECT_EQ(Output().GetI420Access()->dataV[4], 200);
  EXPECT_EQ(stats_.ingestCount, 2u);
  EXPECT_EQ(stats_.captureTime, TimeVal::FromMilliseconds(6));

  // The right screen changes everywhere but reports one region: only that region is copied,
  // moved by the screen's origin.
  right->Fill(90, 100, 200);
  capture_.Ingest(2, Entry(right, 8, {{2, 2, 2, 2}}));
  capture_.Ingest(2, Entry(right, 8, {{0, 0, 1, 1}}));  // adds to the region not yet composed
  CompositorFrame second = Compose();
  EXPECT_EQ(second.frame.GetStorage(), first.frame.GetStorage());
  EXPECT_EQ(factory_.created, 1);
  EXPECT_EQ(second.dirtyRects, (std::vector<Rect>{{10, 2, 2, 2}, {8, 0, 1, 1}}));
  EXPECT_EQ(Output().Y(10, 2), 90);
  EXPECT_EQ(Output().Y(11, 3), 90);
  EXPECT_EQ(Output().Y(8, 0), 90);
  EXPECT_EQ(Output().Y(12, 2), 60);
  EXPECT_EQ(Output().Y(1, 1), 50);  // the left screen was not taken in again
  EXPECT_EQ(stats_.ingestCount, 2u);

  // Nothing taken in since: the same frame, nothing changed.
  CompositorFrame third = Compose();
  EXPECT_EQ(third.frame.GetStorage(), first.frame.GetStorage());
  EXPECT_TRUE(third.dirtyRects.empty());
  EXPECT_EQ(stats_.ingestCount, 0u);
}

TEST_F(CaptureCompositorCPUTest, AFailedAllocationLeavesNoFrameAndTheNextCallTriesAgain) {
  auto screen = Screen({16, 6}, 40);
  factory_.fail = true;
  capture_.Ingest(1, Entry(screen, 0, {}));
  EXPECT_TRUE(Compose().frame.IsEmpty());
  EXPECT_TRUE(log_->Contains("Could not allocate frame"));
  factory_.fail = false;
  capture_.Ingest(1, Entry(screen, 0, {{0, 0, 1, 1}}));
  CompositorFrame frame = Compose();
  ASSERT_FALSE(frame.frame.IsEmpty());
  EXPECT_EQ(frame.dirtyRects, (std::vector<Rect>{{0, 0, 16, 6}}));
  EXPECT_EQ(Output().Y(15, 5), 40);
}

TEST_F(CaptureCompositorCPUTest, ScreensThatDoNotFitAreLeftOut) {
  auto screen = Screen({16, 6}, 40);
  capture_.Ingest(1, Entry(screen, 0, {}));
  const auto first = Compose().frame.GetStorage();

  // Screens that disagree on the desktop's extent: nothing is composed.
  auto other = Entry(Screen({8, 6}, 70), 0, {{0, 0, 8, 6}});
  other.extent = {8, 6};
  capture_.Ingest(1, Entry(screen, 0, {{0, 0, 4, 4}}));
  capture_.Ingest(2, std::move(other));
  CompositorFrame skipped = Compose();
  EXPECT_TRUE(skipped.dirtyRects.empty());
  EXPECT_EQ(skipped.frame.GetStorage(), first);

  // A screen in another layout is not converted; its region is still reported.
  auto i444 = std::make_shared<HeapPlanarStorage>(PixelFormat::I444, Size{16, 6}, 16);
  i444->Fill(99, 1, 2);
  ScreenCaptureEntry entry = Entry(screen, 0, {{0, 0, 2, 2}});
  entry.frame = BitmapBuffer(i444);
  capture_.Ingest(1, std::move(entry));
  EXPECT_EQ(Compose().dirtyRects, (std::vector<Rect>{{0, 0, 2, 2}}));
  EXPECT_TRUE(log_->Contains("Dropping incompatible format"));
  EXPECT_EQ(Output().Y(0, 0), 40);

  // A screen that reaches past the output is clipped to it.
  auto wide = Screen({16, 6}, 33);
  capture_.Ingest(1, Entry(wide, 12, {{0, 0, 16, 6}}));
  Compose();
  EXPECT_EQ(Output().Y(15, 5), 33);
  EXPECT_EQ(Output().Y(11, 5), 40);
}

}  // namespace
}  // namespace zarn
