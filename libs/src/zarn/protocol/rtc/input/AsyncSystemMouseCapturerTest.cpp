/*
 * Tests the pointer sampling against a simulated cursor. The id tests compare a packed and a
 * padded picture with one golden hash. The fixture drives the capturer by a manual clock and
 * runner, so captures run on the test's own thread only when the runner is advanced, and the
 * reports collect in a plain vector that needs no lock. One last test uses a real thread and
 * therefore waits on a condition variable.
 */
#include "zarn/protocol/rtc/input/AsyncSystemMouseCapturer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/CursorsSim.h"
#include "win32/DisplaySim.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/graphics/BitmapStorage.h"

namespace zarn {
namespace {

using Picture = MousePointerCapturerInterface::PointerImage;
using Info = AsyncSystemMouseCapturer::AsyncSystemMouseCaptureInfo;

// A 2 x 2 picture holding the bytes 0 to 15, its rows `stride` bytes apart (the padding is
// filled with 0xAB, as memory that was never cleared might hold).
Picture TwoByTwo(int32_t rowAlign, float scale) {
  // The alignment counts pixels: 16 of them at 4 bytes each give a stride of 64, while 1 leaves
  // the rows packed at 8.
  auto storage = AllocatedMemoryBackedFrame::Create(PixelFormat::RGBA, {2, 2}, {rowAlign, 1});
  std::memset(const_cast<uint8_t*>(storage->Block()), 0xAB, storage->BlockSize());
  const auto* access = storage->GetARGB8Access();
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 8; ++i) access->Data()[y * access->Stride() + i] = uint8_t(y * 8 + i);
  Picture picture;
  picture.hotspotX = 1;
  picture.hotspotY = 0;
  picture.scale = scale;
  picture.image = BitmapBuffer(storage);
  return picture;
}

TEST(PointerImageIdTest, GoldenIdAndPaddedRowsAndScale) {
  const Picture packed = TwoByTwo(1, 1.0f);
  // Two pixels of 4 bytes make 8, so this picture takes the path that hashes in place.
  ASSERT_EQ(packed.image.GetStorage()->GetARGB8Access()->Stride(), 8);
  // XXH32, seed 0, over 01 00 00 00, 00 00 00 00, 64 00 00 00, 02 00 00 00, 02 00 00 00 and the
  // bytes 00 to 0F, worked out by hand from the algorithm's definition.
  EXPECT_EQ(ComputePointerImageId(packed), "26676e7e");

  // Rows padded to 16 pixels: the same id and bytes as the packed picture, no padding byte.
  const Picture padded = TwoByTwo(16, 1.0f);
  // A stride of 64 against 8 bytes of pixels forces the copying path, which must reach the same
  // golden id.
  ASSERT_EQ(padded.image.GetStorage()->GetARGB8Access()->Stride(), 64);
  EXPECT_EQ(ComputePointerImageId(padded), "26676e7e");
  std::vector<uint8_t> expected(16);
  std::iota(expected.begin(), expected.end(), uint8_t{0});
  EXPECT_EQ(PackedPointerPixels(padded.image), expected);

  // The same pixels at another pointer size are another picture.
  EXPECT_NE(ComputePointerImageId(TwoByTwo(1, 1.5f)), "26676e7e");
}

class AsyncSystemMouseCapturerTest : public ::testing::Test {
 protected:
  AsyncSystemMouseCapturerTest() {
    win32::sim::SetIdentity(win32::sim::LocalSystem(1));
    win32::sim::CursorShape shape;
    shape.width = shape.height = 2;
    shape.argb = {0xFF0000FF, 0x80808080, 0, 0xFFFFFFFF};
    shape.position = {10, 20};
    win32::sim::SetCursor(shape);
    // The pollers are still stopped at this point, so no report can be missed before the listener
    // is connected.
    poller_.CaptureInfoReady.connect([this](const Info& info) { infos_.push_back(info); });
  }

  size_t WithImage() const {
    size_t count = 0;
    for (const auto& info : infos_) count += info.image ? 1 : 0;
    return count;
  }

  win32::sim::ScopedSimRoot root_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  // Built from the clock, runner and log above, so it has to stay below them. That order also
  // destroys it before the runner, which its destructor still uses.
  AsyncSystemMouseCapturer poller_{log_, CreateMousePointerCapturer(log_), &runner_};
  std::vector<Info> infos_;
};

TEST_F(AsyncSystemMouseCapturerTest, SingleCapturesGiveOneIdPerPictureAndScale) {
  poller_.RequestPointerImageAndPositionCapture();
  poller_.RequestPointerImageAndPositionCapture();
  // Nothing is captured until the runner runs. The two requests are not merged: each gives its own
  // report, with the same id.
  runner_.RunUntilIdle();
  ASSERT_EQ(infos_.size(), 2u);
  ASSERT_TRUE(infos_[0].image);
  EXPECT_FALSE(infos_[0].id.empty());
  EXPECT_EQ(infos_[0].id, infos_[1].id);
  EXPECT_EQ(infos_[0].id, ComputePointerImageId(*infos_[0].image));
  ASSERT_TRUE(infos_[0].position);
  EXPECT_EQ(infos_[0].position->x, 10.0);
  EXPECT_EQ(infos_[0].position->y, 20.0);
  EXPECT_TRUE(infos_[0].position->visible);

  // The shape stays as it was and only the pointer size changes, which is enough for a new id.
  win32::sim::SetCursorSize(48);
  poller_.RequestPointerImageAndPositionCapture();
  runner_.RunUntilIdle();
  ASSERT_EQ(infos_.size(), 3u);
  EXPECT_NE(infos_[2].id, infos_[0].id);

  // One pixel changed, same size and hotspot: captured anew, never a kept picture; the first
  // picture again gives its first id.
  win32::sim::SetCursorSize(32);
  win32::sim::CursorShape shape;
  shape.width = shape.height = 2;
  // Only the lowest bit of the last pixel differs from the fixture's shape.
  shape.argb = {0xFF0000FF, 0x80808080, 0, 0xFFFFFFFE};
  win32::sim::SetCursor(shape);
  poller_.RequestPointerImageAndPositionCapture();
  // Changes the local shape alone. The queued capture still sees the pixel ending in FE, and the
  // first picture returns with the SetCursor call after the run.
  shape.argb[3] = 0xFFFFFFFF;
  runner_.RunUntilIdle();
  win32::sim::SetCursor(shape);
  poller_.RequestPointerImageAndPositionCapture();
  runner_.RunUntilIdle();
  ASSERT_EQ(infos_.size(), 5u);
  EXPECT_NE(infos_[3].id, infos_[0].id);
  EXPECT_EQ(infos_[4].id, infos_[0].id);
}

TEST_F(AsyncSystemMouseCapturerTest, PollersRunAtTheirPeriodsAndSwitchOnlyWhenTheyChange) {
  poller_.PollCursorPosition(true);
  runner_.RunUntilIdle();
  ASSERT_EQ(infos_.size(), 1u);      // the first run at once
  poller_.PollCursorPosition(true);  // running already: no extra run, no new schedule
  // The second switch-on came at time 0 as well. The runs stay at 0 and 100 ms, so 99 ms adds
  // nothing and one more adds the second report.
  runner_.AdvanceMs(99);
  EXPECT_EQ(infos_.size(), 1u);
  runner_.AdvanceMs(1);
  EXPECT_EQ(infos_.size(), 2u);
  // From 100 to 400 ms there are runs at 200, 300 and 400, which makes five reports.
  runner_.AdvanceMs(300);
  EXPECT_EQ(infos_.size(), 5u);
  // The position poller leaves picture and id empty, so a listener must not read an empty id as a
  // change of picture.
  for (const auto& info : infos_) {
    EXPECT_FALSE(info.image);
    EXPECT_TRUE(info.id.empty());
    EXPECT_TRUE(info.position);
  }
  poller_.PollCursorPosition(false);
  poller_.PollCursorPosition(false);
  runner_.AdvanceMs(1000);
  EXPECT_EQ(infos_.size(), 5u);

  infos_.clear();
  poller_.PollPointerImageAndPosition(true);
  runner_.RunUntilIdle();
  // The first run comes at 0 and the next at 200 ms. After 199 + 401 = 600 ms there have been runs
  // at 0, 200, 400 and 600, four in all.
  runner_.AdvanceMs(199);
  EXPECT_EQ(infos_.size(), 1u);
  runner_.AdvanceMs(401);
  ASSERT_EQ(infos_.size(), 4u);
  EXPECT_EQ(WithImage(), 4u);
  for (const auto& info : infos_) EXPECT_EQ(info.id, infos_[0].id);
  poller_.PollPointerImageAndPosition(false);
  runner_.AdvanceMs(1000);
  EXPECT_EQ(infos_.size(), 4u);
}

TEST_F(AsyncSystemMouseCapturerTest, OnTheSecureDesktopRecordsCarryNeitherPictureNorPosition) {
  win32::sim::SetInputDesktop(1, "Winlogon");
  poller_.PollPointerImageAndPosition(true);
  runner_.AdvanceMs(200);
  // Two runs, at 0 and 200 ms: captures that obtain nothing are still reported, with their fields
  // empty.
  ASSERT_EQ(infos_.size(), 2u);
  for (const auto& info : infos_) {
    EXPECT_FALSE(info.image);
    EXPECT_TRUE(info.id.empty());
    EXPECT_FALSE(info.position);
  }
}

TEST_F(AsyncSystemMouseCapturerTest, WorkLeftOnTheRunnerAfterDestructionDoesNothing) {
  auto poller =
      std::make_unique<AsyncSystemMouseCapturer>(log_, CreateMousePointerCapturer(log_), &runner_);
  size_t reports = 0;
  poller->CaptureInfoReady.connect([&reports](const Info&) { ++reports; });
  poller->RequestPointerImageAndPositionCapture();
  poller->PollCursorPosition(true);
  // Both calls are still queued here. Their weak pointers expire with the object, so advancing the
  // runner finds nothing to run.
  poller.reset();
  runner_.AdvanceMs(500);
  EXPECT_EQ(reports, 0u);
}

TEST(AsyncSystemMouseCapturerThreadTest, CapturesOnAThreadOfItsOwn) {
  win32::sim::ScopedSimRoot root;
  win32::sim::CursorShape shape;
  shape.width = shape.height = 1;
  shape.argb = {0xFF000000};
  win32::sim::SetCursor(shape);
  const auto log = Logger::Instance()->CreateComponent("test", {});
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::thread::id> thread;
  bool hadImage = false;
  {
    // The inner scope ends the capture thread before the mutex, the condition variable and the
    // results its callback refers to are gone.
    AsyncSystemMouseCapturer poller(log, CreateMousePointerCapturer(log));
    poller.CaptureInfoReady.connect([&](const Info& info) {
      std::lock_guard lock(mutex);
      thread = std::this_thread::get_id();
      hadImage = info.image != nullptr;
      arrived.notify_all();
    });
    poller.RequestPointerImageAndPositionCapture();
    // Taken after the request, which is harmless: if the report came first, the predicate already
    // finds the thread id set. The lock is declared after the capturer and so released before its
    // destructor, which may have to wait for a callback that needs the mutex.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return thread.has_value(); }));
  }
  // Read without the lock, since the capture thread has ended by now.
  EXPECT_NE(*thread, std::this_thread::get_id());
  EXPECT_TRUE(hadImage);
}

}  // namespace
}  // namespace zarn
