/*
 * Feeds screen buffers into a compositor and checks what its composed frames give back. The
 * fixture wraps an id, an extent, dirty rectangles and an optional picture in a test buffer, then
 * reaches the compositor's state through the storage behind a composed frame. That state is shared
 * by the frames and emptied by taking from it, so the order of ingests, composed frames and takes
 * matters in these tests.
 */
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"

#include <gtest/gtest.h>

#include "zarn/base/Event.h"

#include "zarn/protocol/rtc/screencapture/testing/HeapPlanarStorage.h"
#include "zarn/protocol/rtc/screencapture/testing/TestScreenBuffer.h"

namespace zarn {
namespace {

using test::TestScreenBuffer;

class CaptureCompositorTest : public ::testing::Test {
 protected:
  void Ingest(const std::string& id, Size extent, std::vector<Rect> dirty = {},
              std::optional<BitmapBuffer> frame = std::nullopt) {
    compositor_.Ingest(std::make_shared<TestScreenBuffer>(id, extent, std::move(dirty), frame));
  }
  std::shared_ptr<CompositedScreenCaptureStorage> Storage(const BitmapBuffer& frame) {
    // The cast gives null when the frame has no composited storage, and the callers dereference
    // the result unchecked, so pass only frames made by the compositor.
    return std::dynamic_pointer_cast<CompositedScreenCaptureStorage>(
        BitmapStorageInterface::FindCompositedStorage(frame.GetStorage()));
  }
  // Not a plain getter: it makes a composed frame, which uses up the updated flag, and it empties
  // the held buffers. Keep the result if it is needed twice.
  std::map<std::string, CaptureCompositor::CaptureBufferInfo> Take() {
    return Storage(compositor_.MakeComposedFrame().frame)->TakeBuffers();
  }

  // Must stay declared before compositor_, whose initializer reads it; members are initialized in
  // declaration order.
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  CaptureCompositor compositor_{log_};
};

TEST_F(CaptureCompositorTest, ABufferOfAnotherExtentLeavesOnlyItsOwnScreen) {
  Ingest("0", {3840, 1080}, {{0, 0, 4, 4}});
  Ingest("1", {3840, 1080}, {{0, 0, 4, 4}});
  // The width changes from 3840 to 1920, which drops screen "0" as well as the earlier buffer of
  // "1".
  Ingest("1", {1920, 1080}, {{8, 8, 2, 2}});
  const auto held = Take();
  // Asserted rather than expected, because begin() is dereferenced next and an empty map would
  // make that undefined.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.begin()->first, "1");
  // The rectangles of the previous layout went with it.
  EXPECT_EQ(held.begin()->second.dirtyRects, (std::vector<Rect>{{8, 8, 2, 2}}));
}

TEST_F(CaptureCompositorTest, NewRectanglesAreDroppedOnlyWhenOneOfTheLatestSixteenHoldsThem) {
  // Seventeen disjoint rectangles: the oldest falls outside the window of sixteen.
  std::vector<Rect> stored;
  // Rectangle i spans x from i * 10 to i * 10 + 5, so neighbours leave a gap of 5 and none
  // contains another. The last one starts at 160.
  for (int32_t i = 0; i < 17; ++i) stored.push_back({i * 10, 0, 5, 5});
  Ingest("0", {400, 100}, stored);

  // The first case lies only in rectangle 0, which is outside the window, so it is added. {161, 1,
  // 2, 2} lies in {160, 0, 5, 5} and is dropped. {52, 2, 5, 5} reaches x = 57, past the end of
  // {50, 0, 5, 5} at 55, and overlap alone does not drop it.
  struct Case {
    const char* what;
    Rect rect;
    bool added;
  } cases[] = {
      {"inside the 17th from the end only", {1, 1, 2, 2}, true},
      {"inside the latest", {161, 1, 2, 2}, false},
      {"equal to one in the window", {50, 0, 5, 5}, false},
      {"overlapping one in the window", {52, 2, 5, 5}, true},
      {"inside one added in the same call", {53, 3, 1, 1}, false},
  };
  std::vector<Rect> incoming;
  std::vector<Rect> expected = stored;
  for (const Case& c : cases) {
    incoming.push_back(c.rect);
    if (c.added) expected.push_back(c.rect);
  }
  // All cases go in with one call, so the expected list is the 17 stored rectangles followed by
  // the 2 added ones, in arrival order.
  Ingest("0", {400, 100}, incoming);
  EXPECT_EQ(Take().at("0").dirtyRects, expected);
}

TEST_F(CaptureCompositorTest, ComposedFramesReportUpdatesOnceAndShareTheLiveState) {
  // Before any buffer the frame has nothing to show.
  auto empty = compositor_.MakeComposedFrame();
  EXPECT_EQ(empty.frame.GetSize(), (Size{0, 0}));
  EXPECT_FALSE(empty.updated);

  Ingest("0", {64, 32}, {{0, 0, 1, 1}});
  auto first = compositor_.MakeComposedFrame();
  // No buffer arrives between the two calls, so the first frame has already used up the update.
  auto second = compositor_.MakeComposedFrame();
  EXPECT_TRUE(first.updated);
  EXPECT_FALSE(second.updated);
  EXPECT_EQ(first.frame.GetVisibleRect(), (Rect{0, 0, 64, 32}));
  EXPECT_EQ(first.frame.GetColorSpace(), colorspace::ColorSpaceInfo{});
  EXPECT_EQ(first.frame.GetPixelFormat(), PixelFormat::I420);
  // Both frames read the same context: a take through one empties the other.
  EXPECT_EQ(Storage(first.frame)->TakeBuffers().size(), 1u);
  EXPECT_FALSE(Storage(second.frame)->GetFirstScreenExtent());

  const auto storage = first.frame.GetStorage();
  EXPECT_EQ(storage->GetStorageType(), kCompositedCaptureStorageType);
  EXPECT_FALSE(storage->HasPlaneAccess());
  EXPECT_EQ(storage->CopyToCPUStorage(), storage);
  EXPECT_EQ(storage->GetBackingStorage(), storage);

  // The output format applies to the frames made afterwards.
  colorspace::ColorSpaceInfo bt709;
  bt709.matrix = 1;
  compositor_.SetOutputFormat(PixelFormat::I444, bt709);
  auto later = compositor_.MakeComposedFrame();
  EXPECT_EQ(later.frame.GetPixelFormat(), PixelFormat::I444);
  EXPECT_EQ(Storage(later.frame)->GetColorSpace(), bt709);
  // Unlike the held buffers, the format is fixed when a frame is made: the earlier frame stays
  // I420 after the switch to I444.
  EXPECT_EQ(Storage(first.frame)->GetPixelFormat(), PixelFormat::I420);
  EXPECT_FALSE(compositor_.QueryOptional());
}

TEST_F(CaptureCompositorTest, ClearDropsTheScreensButKeepsTheExtentAndTheUpdatedFlag) {
  Ingest("0", {64, 32});
  Ingest("1", {64, 32});
  // No frame is composed before the clear, so the update is still unreported when the clear
  // happens.
  Ingest("1", {64, 32});
  compositor_.Clear();
  auto frame = compositor_.MakeComposedFrame();
  EXPECT_TRUE(frame.updated);
  EXPECT_EQ(frame.frame.GetSize(), (Size{64, 32}));
  auto storage = Storage(frame.frame);
  // Counts ingested buffers, not screens: two screens got three buffers. Taking the count resets
  // it to 0.
  EXPECT_EQ(storage->TakeIngestCount(), 3u);
  EXPECT_EQ(storage->TakeIngestCount(), 0u);

  // A buffer of the same extent after the clear drops nothing.
  Ingest("1", {64, 32});
  Ingest("0", {64, 32});
  // This storage was obtained before the last two ingests and still sees both, since it reads the
  // live state.
  EXPECT_EQ(storage->TakeBuffers().size(), 2u);
}

TEST_F(CaptureCompositorTest, ScreenFramesAreListedInScreenIdOrder) {
  auto image = [](uint8_t luma) {
    auto storage = std::make_shared<test::HeapPlanarStorage>(PixelFormat::I420, Size{4, 4}, 4);
    storage->Fill(luma, 0, 0);
    return BitmapBuffer(storage);
  };
  // Each luma equals its screen id, so a pixel read back later proves which screen a listed frame
  // belongs to.
  Ingest("9", {8, 4}, {}, image(9));
  Ingest("10", {8, 4}, {}, image(10));
  Ingest("2", {8, 4});  // no frame: not listed
  auto storage = Storage(compositor_.MakeComposedFrame().frame);
  const auto frames = storage->GetScreenFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, "10");  // byte-wise order
  EXPECT_EQ(frames[1].first, "9");
  // The downcast holds because the frame listed for "9" still carries the heap storage ingested
  // with it.
  EXPECT_EQ(static_cast<const test::HeapPlanarStorage&>(*frames[1].second.GetStorage()).Y(0, 0), 9);
  EXPECT_EQ(storage->GetFirstScreenExtent(), (Size{8, 4}));
  EXPECT_EQ(storage->TakeBuffers().size(), 3u);  // listing changes nothing
}

TEST_F(CaptureCompositorTest, TheTracerNamesEachScreenOfAComposedFrameAndNotTheFrame) {
  // Guards its lists with a mutex and signals an event, so that OnFrame may run on another thread
  // than the test. The event is set at the second entry, one for each screen.
  struct Sink : FrameTraceSink {
    void OnFrame(const FrameTraceEntry& entry) override {
      std::lock_guard<std::mutex> hold(mutex);
      names.push_back(entry.name);
      lumas.push_back(
          entry.frame.IsEmpty() ? -1 : entry.frame.GetStorage()->GetPlanarAccess()->DataY()[0]);
      if (names.size() == 2) arrived.Set();
    }
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<int> lumas;
    Event arrived;
  };
  auto image = [](uint8_t luma) {
    auto storage = std::make_shared<test::HeapPlanarStorage>(PixelFormat::I420, Size{4, 4}, 4);
    storage->Fill(luma, 0, 0);
    return BitmapBuffer(storage);
  };
  // Ingested in reverse, so the expected order 0, 1 comes from the screen ids and not from
  // arrival.
  Ingest("1", {8, 4}, {}, image(21));
  Ingest("0", {8, 4}, {}, image(20));
  auto sink = std::make_shared<Sink>();
  FrameTracer::Instance().AddSink(sink);
  FrameTracer::Instance().Trace(FrameTraceStage::CompositorOutput,
                                compositor_.MakeComposedFrame().frame, {"cpu"});
  // Removed before the wait: the test also requires that frames traced before the removal reach
  // the sink.
  FrameTracer::Instance().RemoveSink(sink);
  ASSERT_TRUE(sink->arrived.Wait(TimeVal::FromSeconds(10), false));
  // The event is set while OnFrame still holds the mutex, so taking it here waits for that call to
  // finish before the lists are read.
  std::lock_guard<std::mutex> hold(sink->mutex);
  EXPECT_EQ(sink->names,
            (std::vector<std::string>{"compositor_output-cpu-0", "compositor_output-cpu-1"}));
  EXPECT_EQ(sink->lumas, (std::vector<int>{20, 21}));
}

}  // namespace
}  // namespace zarn
