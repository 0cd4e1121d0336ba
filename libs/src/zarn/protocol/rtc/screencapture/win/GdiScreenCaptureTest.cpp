/*
 * Runs the GDI capturer against simulated monitors, desktops and GDI calls, checking the images,
 * the log lines and the system resources it leaves behind. The workers are real threads that run
 * in real time, while the runner and its clock are moved by hand. Tests therefore wait for images
 * with WaitFor, but reach a scheduled restart only through RunUntilIdle and AdvanceMs. Received is
 * connected before Start, so the first whole-screen image is not missed. The last two tests cover
 * the display change notifier and the DIB storage by themselves.
 */
#include "zarn/protocol/rtc/screencapture/win/GdiScreenCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>

#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/GdiSim.h"
#include "win32/SessionsSim.h"
#include "win32/TimeSim.h"
#include "zarn/base/Event.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/platform/win/core/ScreenChangeNotify.h"
#include "zarn/protocol/rtc/screencapture/win/GdiDibStorage.h"
#include "zarn/protocol/rtc/screencapture/win/testing/CaptureTestSupport.h"

namespace zarn {
namespace {

using test::CountOf;
using test::Received;
using test::SignallingRunner;

// Coordinates are relative to the buffer's own image, not to the union of the screens. The stride
// is in bytes, so pixel (105, 75) lies at 75 * stride + 420. The buffer must carry a frame with
// ARGB8 access, since neither is checked.
uint32_t PixelOf(const Buffer& buffer, int32_t x, int32_t y) {
  const auto frame = buffer->GetFrame();
  const auto* access = frame->GetStorage()->GetARGB8Access();
  return *reinterpret_cast<const uint32_t*>(access->Data() + y * access->Stride() + x * 4);
}

class GdiScreenCaptureTest : public ::testing::Test {
 protected:
  // Every line counted, the debug lines included.
  GdiScreenCaptureTest() {
    // filter_ has been initialised before this body runs, so it holds the filter from before the
    // test, which the destructor puts back.
    Logger::Instance()->SetFilter(nullptr);
    Logger::Instance()->ApplyRegexRules({{std::regex("gdi_sc"), Logger::Debug}});
  }
  ~GdiScreenCaptureTest() override { Logger::Instance()->SetFilter(filter_); }

  // Counts messages equal to the whole text, so a line with anything added to it does not count.
  size_t Lines(const std::string& text) {
    const auto messages = logs_->Messages("gdi_sc");
    return size_t(std::count(messages.begin(), messages.end(), text));
  }

  std::shared_ptr<Logger::LogFilter> filter_ = Logger::Instance()->GetFilter();
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  // Declared after clock_ because it is built on it; members are also destroyed in reverse, so the
  // clock outlasts the runner.
  SignallingRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
};

TEST_F(GdiScreenCaptureTest, CapturesEveryDisplayAndReportsOnlyChangedTiles) {
  win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}, {1920, 0, 1280, 1024, false, 60, {}}});
  win32::sim::FillMonitor(0, {0, 0, 1920, 1080}, 0xFF102030);
  win32::sim::FillMonitor(1, {0, 0, 1280, 1024}, 0xFF405060);
  GdiScreenCapture capture(log_, &runner_);
  // 1,000,000 / 500 gives 2,000 us between captures, which keeps the waits below short.
  capture.SetMaxFrameRate(500);
  Received received;
  received.Watch(capture);
  ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
  // Each of the two workers holds one timer period.
  EXPECT_EQ(win32::sim::TimerPeriods(), (std::vector<win32::UINT>{1, 1}));
  ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "0") && CountOf(b, "1"); }));

  const auto first = received.Of("0")[0];
  const auto second = received.Of("1")[0];
  EXPECT_EQ(first->GetOrigin(), std::make_pair(0, 0));
  EXPECT_EQ(second->GetOrigin(), std::make_pair(1920, 0));
  // The union is 1920 + 1280 = 3200 wide and max(1080, 1024) = 1080 high, and both displays report
  // it.
  EXPECT_EQ(first->GetExtent(), (Size{3200, 1080}));
  EXPECT_EQ(second->GetExtent(), (Size{3200, 1080}));
  EXPECT_EQ(second->GetSize(), (Size{1280, 1024}));
  // The first capture has nothing to compare with, so it reports one whole-screen rectangle and
  // not a list of tiles.
  EXPECT_EQ(first->GetDirtyRects(), (std::vector<Rect>{{0, 0, 1920, 1080}}));
  EXPECT_EQ(PixelOf(first, 1919, 1079), 0xFF102030u);
  EXPECT_EQ(PixelOf(second, 0, 0), 0xFF405060u);
  EXPECT_EQ(first->GetFrame()->GetPixelFormat(), PixelFormat::RGBA);
  EXPECT_NE(BitmapStorageInterface::GetGdiDibStorage(first->GetFrame()->GetStorage()), nullptr);
  // The manual clock has not moved since the start, so the times are exactly equal.
  EXPECT_EQ(first->GetCaptureTime(), clock_.Now());
  EXPECT_TRUE(first->GetCaptureDuration().IsZero());

  // A 10 x 10 paint is reported as its tile; the unchanged display sends nothing more.
  win32::sim::FillMonitor(0, {100, 70, 110, 80}, 0xFFFFFFFF);
  ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "0") >= 2; }));
  const auto painted = received.Of("0")[1];
  // FillMonitor takes left, top, right, bottom, while Rect is x, y, width, height. The paint
  // starts in column 100 / 64 = 1 and row 70 / 64 = 1 and ends before 128 both ways, so it touches
  // the single tile at (64, 64).
  EXPECT_EQ(painted->GetDirtyRects(), (std::vector<Rect>{{64, 64, 64, 64}}));
  EXPECT_EQ(PixelOf(painted, 105, 75), 0xFFFFFFFFu);
  EXPECT_EQ(received.Of("1").size(), 1u);
  EXPECT_TRUE(capture.IsRunning());

  // A switch of the input desktop makes new device contexts: the whole screen again.
  win32::sim::SetInputDesktop(1, "Screen-saver");
  // Display 0 has sent at least two images by now, so the search starts at index 2 or later and
  // passes over its first whole-screen image, which stands at index 0 or 1.
  const size_t beforeSwitch = received.Of("0").size();
  ASSERT_TRUE(received.WaitFor([&](auto& b) {
    for (size_t i = beforeSwitch; i < b.size(); ++i)
      if (b[i]->GetScreenId() == "0" &&
          b[i]->GetDirtyRects() == std::vector<Rect>{{0, 0, 1920, 1080}})
        return true;
    return false;
  }));

  capture.Stop();
  EXPECT_FALSE(capture.IsRunning());
  // Checked without waiting, so Stop may return only after the workers have given back their timer
  // periods.
  EXPECT_TRUE(win32::sim::TimerPeriods().empty());
  EXPECT_TRUE(logs_->Contains("Worker thread exiting due to quit", "gdi_sc"));
}

TEST_F(GdiScreenCaptureTest, OneDisplayByIdAndTheFallbackToAll) {
  win32::sim::SetMonitors({{0, 0, 640, 480, true, 60, {}}, {640, 0, 320, 240, false, 60, {}}});
  GdiScreenCapture capture(log_, &runner_);
  Received received;
  received.Watch(capture);
  ASSERT_TRUE(capture.Start("1", false, PixelFormat::RGBA, {}));
  EXPECT_EQ(capture.GetScreenId(), "1");
  ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "1") > 0; }));
  const auto only = received.Of("1")[0];
  // Only the selected screen forms the union, so its desktop position of x = 640 becomes 0 and the
  // extent is its own size.
  EXPECT_EQ(only->GetOrigin(), std::make_pair(0, 0));
  EXPECT_EQ(only->GetExtent(), (Size{320, 240}));

  // Starts again without a Stop between, so the new selection has to replace the running one.
  ASSERT_TRUE(capture.Start("7", false, PixelFormat::RGBA, {}));
  EXPECT_EQ(capture.GetScreenId(), "");
  EXPECT_EQ(Lines("Could not find any displays to capture - falling back to all displays"), 1u);
  ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "0") > 0; }));
  capture.Stop();
}

TEST_F(GdiScreenCaptureTest, StrictSelectionCapturesNothingForAnUnknownId) {
  win32::sim::SetMonitors({{0, 0, 640, 480, true, 60, {}}});
  GdiScreenCapture capture(log_, &runner_);
  capture.SetStrictSelection(true);
  EXPECT_FALSE(capture.Start("vd.3", false, PixelFormat::RGBA, {}));
  EXPECT_FALSE(capture.IsRunning());
  // Unlike the fallback, a strict start keeps the id it was asked for.
  EXPECT_EQ(capture.GetScreenId(), "vd.3");
  EXPECT_EQ(Lines("No displays to capture"), 1u);
  EXPECT_EQ(Lines("Could not find any displays to capture - falling back to all displays"), 0u);
  EXPECT_TRUE(win32::sim::GdiObjects().empty());
}

TEST_F(GdiScreenCaptureTest, PersistentFailuresRestartAfter100msThenAfterOneSecond) {
  // A display without area makes the allocation of its DIB section fail on each capture. Start
  // still succeeds, because the failure shows only on the worker.
  win32::sim::SetMonitors({{0, 0, 0, 0, true, 60, {}}});
  GdiScreenCapture capture(log_, &runner_);
  ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));

  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(runner_.posted.Wait(TimeVal::FromSeconds(20), true));
    // The counts add up over the runs: 10 lines after the first worker gave up, 20 after the
    // second.
    EXPECT_EQ(Lines("Could not allocate capture buffer"), size_t(10 * (run + 1)));
    EXPECT_EQ(Lines("Capture failing persistently - restarting"), size_t(run + 1));
    EXPECT_TRUE(capture.IsRunning());  // the worker that gave up stays until the restart
    // Handles the worker's report, which only schedules the restart; the clock stands still.
    runner_.RunUntilIdle();
    EXPECT_EQ(Lines("Scheduling capture restart"), size_t(run + 1));
    // The first restart has none before it and waits 100 ms. The second failure follows with no
    // time passed on the manual clock, under the 2 s limit, so it waits 1 s.
    const uint64_t delayMs = run == 0 ? 100 : 1000;
    runner_.AdvanceMs(delayMs - 1);
    EXPECT_EQ(Lines("Worker thread exiting due to quit"), 0u);
    EXPECT_EQ(Lines("Could not allocate capture buffer"), size_t(10 * (run + 1)));
    runner_.AdvanceMs(1);
    EXPECT_TRUE(capture.IsRunning());
  }
  // A stop cancels what a failing worker may have scheduled meanwhile.
  capture.Stop();
  // Well past the 1 s delay, so a restart left pending would have brought workers back.
  runner_.AdvanceMs(5000);
  EXPECT_FALSE(capture.IsRunning());
}

TEST_F(GdiScreenCaptureTest, FrameRateStopDuringAWaitAndAnUnjoinableDesktop) {
  GdiScreenCapture capture(log_, &runner_);
  // Fractions are cut off: 1,000,000 / 60 = 16,666.67 gives 16666. Zero and negative rates take
  // the 30 frames a second default.
  const std::pair<float, int64_t> rates[] = {{0, 33333}, {-4, 33333}, {60, 16666}, {7, 142857}};
  for (const auto& [fps, us] : rates) {
    capture.SetMaxFrameRate(fps);
    EXPECT_EQ(capture.GetCaptureIntervalUs(), us) << fps;
  }

  win32::sim::SetMonitors({{0, 0, 128, 128, true, 60, {}}});
  win32::sim::FailAlways("SetThreadDesktop", win32::ERROR_ACCESS_DENIED);
  capture.SetMaxFrameRate(1000);
  Received received;
  received.Watch(capture);
  ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
  // Every capture re-creates the contexts and reports the whole screen, but says so once.
  ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() >= 3; }));
  for (const auto& b : received.Of("0"))
    EXPECT_EQ(b->GetDirtyRects(), (std::vector<Rect>{{0, 0, 128, 128}}));
  EXPECT_EQ(Lines("SetThreadDesktop failed: 0x5"), 1u);

  // A worker waiting out a 100 s interval leaves at once.
  capture.Stop();
  capture.SetMaxFrameRate(0.01f);
  // Received still holds the images of the run before, so the wait below asks for one more than
  // these.
  const size_t seen = received.Of("0").size();
  ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
  ASSERT_TRUE(received.WaitFor([&](auto& b) { return b.size() > seen; }));
  const auto before = std::chrono::steady_clock::now();
  capture.Stop();
  // The bound is far above a normal join and far below the 100 s interval, so it fails only if
  // Stop sits out the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

TEST_F(GdiScreenCaptureTest, DisplayChangesReachTheScreenChangeNotifier) {
  ScreenChangeNotifyWin notify(log_);
  int changes = 0;
  notify.DisplayChanged.connect([&] { ++changes; });
  notify.Start();
  win32::sim::SetMonitors({{0, 0, 800, 600, true, 60, {}}});
  // Read right after SetMonitors, so the signal has to arrive within that call, and only once.
  EXPECT_EQ(changes, 1);
  notify.Stop();
}

TEST(GdiDibStorageTest, TopDownSectionsOfFormatTenOnly) {
  win32::sim::ScopedSimRoot root;
  GdiDibStorageFactory factory;
  // Of the two formats tried here, the factory accepts RGBA and answers null for BGRA.
  EXPECT_EQ(factory.Create(PixelFormat::BGRA, {4, 4}, {}), nullptr);
  EXPECT_EQ(GdiDibStorage::Create({0, 4}), nullptr);
  auto storage = factory.Create(PixelFormat::RGBA, {5, 3}, {});
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->GetStorageType(), kGdiDibStorageType);
  // 5 pixels of 4 bytes make 20 bytes a row.
  EXPECT_EQ(storage->GetARGB8Access()->Stride(), 20);
  EXPECT_EQ(storage->GetI420Access(), nullptr);
  EXPECT_EQ(storage->GetBackingStorage(), storage);
  const auto calls = win32::sim::Calls("CreateDIBSection");
  ASSERT_EQ(calls.size(), 1u);
  // The negative height asks GDI for a top-down section, whose first row in memory is the top one;
  // PixelOf relies on that order.
  EXPECT_EQ(calls[0].args, "5x-3");
  win32::sim::FailNext("CreateDIBSection", win32::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GdiDibStorage::Create({5, 3}), nullptr);
  storage.reset();
  // Neither the released storage nor the failed creation may leave a GDI object behind.
  EXPECT_TRUE(win32::sim::GdiObjects().empty());
}

}  // namespace
}  // namespace zarn
