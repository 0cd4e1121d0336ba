#include "zarn/protocol/rtc/screencapture/win/ScreenCaptureWin.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "dx/DxSim.h"
#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/SimCore.h"
#include "win32/SystemInfoSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/screencapture/win/testing/CaptureTestSupport.h"

namespace zarn {
namespace {

using test::SignallingRunner;

constexpr dx::LUID kLuid{0x2b, 0};

class ScreenCaptureWinTest : public ::testing::Test {
 protected:
  ScreenCaptureWinTest() {
    Logger::Instance()->SetFilter(nullptr);
    Logger::Instance()->ApplyRegexRules({{std::regex("rtc_sc|gdi_sc"), Logger::Debug}});
    dx::sim::SetAcquireWaitCap(5);
    win32::sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}});
    monitor_ = win32::sim::DisplaySystem()[0].handle;
    dx::sim::SetAdapters({{kLuid, 0x10de, u"Sim GPU", {monitor_}}});
    front_.capturerChanged.connect([this] { ++changes_; });
    // The front emits on its runner, the test's thread.
    front_.frame.connect([this](const Buffer& b) { forwarded_.push_back(b); });
    front_.SetMaxFrameRate(200);
  }
  ~ScreenCaptureWinTest() override {
    front_.Stop();
    Logger::Instance()->SetFilter(filter_);
  }

  size_t Lines(const std::string& text, const std::string& component = "rtc_sc") {
    const auto messages = logs_->Messages(component);
    return size_t(std::count(messages.begin(), messages.end(), text));
  }
  // Runs what the workers post until `done` holds (up to 20 s of real time).
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
      runner_.RunUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool PumpUntilLine(const std::string& text, size_t count = 1) {
    return PumpUntil([&] { return Lines(text) >= count; });
  }
  bool LastFromDuplication() {
    return !forwarded_.empty() &&
           BitmapStorageInterface::GetDXBitmapStorage(forwarded_.back()->GetFrame()->GetStorage());
  }

  std::shared_ptr<Logger::LogFilter> filter_ = Logger::Instance()->GetFilter();
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  SignallingRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  win32::HMONITOR monitor_ = nullptr;
  ScreenCaptureWin front_{log_, &runner_};
  int changes_ = 0;
  std::vector<Buffer> forwarded_;
};

TEST_F(ScreenCaptureWinTest, GdiBridgesDuplicationsStartsAndFailures) {
  // The first duplication run cannot duplicate the output: GDI delivers meanwhile.
  win32::sim::FailNext("IDXGIOutput5::DuplicateOutput1", static_cast<uint32_t>(win32::E_FAIL));
  win32::sim::FailNext("IDXGIOutput1::DuplicateOutput", static_cast<uint32_t>(win32::E_FAIL));
  ASSERT_TRUE(front_.Start("", false, PixelFormat::RGBA, {}));
  EXPECT_TRUE(front_.IsRunning());
  ASSERT_TRUE(PumpUntil(
      [&] { return Lines("Capturer changed: GDI") == 1 && Lines("Scheduling DX restart") == 1; }));
  EXPECT_EQ(changes_, 1);
  EXPECT_FALSE(LastFromDuplication());
  // GDI already runs for the same screens: the failure starts nothing more.
  EXPECT_EQ(Lines("DD failure, falling back"), 0u);

  // The restart after 100 ms duplicates; its first image takes over and stops GDI.
  runner_.AdvanceMs(100);
  ASSERT_TRUE(PumpUntilLine("Capturer changed: DD"));
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(Lines("Stopping GDI capturer"), 1u);
  EXPECT_EQ(Lines("Worker thread exiting due to quit", "gdi_sc"), 1u);
  EXPECT_TRUE(LastFromDuplication());

  // Access lost: GDI comes back until the restart, 1 s later this time, delivers again.
  dx::sim::LoseAccess(monitor_);
  ASSERT_TRUE(PumpUntilLine("DD failure, falling back"));
  ASSERT_TRUE(PumpUntilLine("Capturer changed: GDI", 2));
  EXPECT_EQ(changes_, 3);
  EXPECT_TRUE(front_.IsRunning());
  runner_.AdvanceMs(999);
  EXPECT_EQ(Lines("Capturer changed: DD"), 1u);
  runner_.AdvanceMs(1);
  ASSERT_TRUE(PumpUntilLine("Capturer changed: DD", 2));
  EXPECT_EQ(changes_, 4);
  EXPECT_EQ(Lines("Stopping GDI capturer"), 2u);
  EXPECT_TRUE(LastFromDuplication());

  front_.Stop();
  EXPECT_FALSE(front_.IsRunning());
}

TEST_F(ScreenCaptureWinTest, WithoutDuplicationGdiRunsAloneAndDropsImagesAfterItsStop) {
  win32::sim::SetOsVersion({6, 1, 7601, 0, 1, 0, win32::VER_NT_WORKSTATION});
  ASSERT_TRUE(front_.Start("", true, PixelFormat::RGBA, {}));
  EXPECT_EQ(Lines("Falling back to slow capturer"), 1u);
  ASSERT_TRUE(PumpUntilLine("Capturer changed: GDI"));
  EXPECT_EQ(dx::sim::LiveDuplications(), 0);
  const size_t before = forwarded_.size();

  // An image posted before the stop and handled after it goes nowhere.
  win32::sim::FillMonitor(0, {0, 0, 8, 8}, 0xFFFF0000);
  for (int i = 0; i < 10000 && runner_.TimeUntilNext() != TimeVal(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(runner_.TimeUntilNext(), TimeVal());
  front_.Stop();
  runner_.RunUntilIdle();
  EXPECT_EQ(forwarded_.size(), before);
  EXPECT_EQ(changes_, 1);
  EXPECT_FALSE(front_.IsRunning());
}

TEST_F(ScreenCaptureWinTest, StrictSelectionReachesBothCapturers) {
  front_.SetStrictSelection(true);
  // With duplication the front answers true; neither capturer runs for an unknown id.
  EXPECT_TRUE(front_.Start("vd.3", false, PixelFormat::RGBA, {}));
  EXPECT_FALSE(front_.IsRunning());
  EXPECT_EQ(Lines("No displays to capture"), 1u);
  EXPECT_EQ(Lines("No displays to capture", "gdi_sc"), 1u);
  EXPECT_EQ(Lines("Could not find any displays to capture - falling back to all displays"), 0u);
  // Without duplication the answer is GDI's.
  win32::sim::SetOsVersion({6, 1, 7601, 0, 1, 0, win32::VER_NT_WORKSTATION});
  EXPECT_FALSE(front_.Start("vd.3", false, PixelFormat::RGBA, {}));
  EXPECT_TRUE(front_.Start("0", false, PixelFormat::RGBA, {}));
  EXPECT_TRUE(front_.IsRunning());
}

// The front's runner is busy while duplication delivers image after image: only the newest waits
// for it, and it brings every change of the images it replaced.
TEST_F(ScreenCaptureWinTest, ABusyRunnerGetsTheNewestImageWithEveryChange) {
  ASSERT_TRUE(front_.Start("", false, PixelFormat::RGBA, {}));
  ASSERT_TRUE(PumpUntil([&] { return LastFromDuplication(); }));
  runner_.RunUntilIdle();
  const size_t before = forwarded_.size();
  const auto released = [] {
    return win32::sim::Calls("IDXGIOutputDuplication::ReleaseFrame").size();
  };
  const size_t releasedBefore = released();

  const std::vector<Rect> painted = {
      {0, 0, 4, 4}, {10, 2, 4, 4}, {20, 8, 6, 2}, {40, 20, 8, 8}, {60, 28, 4, 4}};
  for (const Rect& r : painted)
    dx::sim::QueueDuplicationFrame(monitor_, {false, {{r.x, r.y, r.x + r.width, r.y + r.height}}});
  for (int i = 0; i < 10000 && released() < releasedBefore + painted.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(released(), releasedBefore + painted.size());
  EXPECT_EQ(forwarded_.size(), before);  // nothing reached the adapter while the runner was busy

  runner_.RunUntilIdle();
  ASSERT_EQ(forwarded_.size(), before + 1);
  ASSERT_TRUE(LastFromDuplication());
  const std::vector<Rect> dirty = forwarded_.back()->GetDirtyRects();
  for (const Rect& r : painted)
    EXPECT_NE(std::find(dirty.begin(), dirty.end(), r), dirty.end()) << r.x << "," << r.y;
  EXPECT_EQ(dirty.back(), painted.back());
}

}  // namespace
}  // namespace zarn
