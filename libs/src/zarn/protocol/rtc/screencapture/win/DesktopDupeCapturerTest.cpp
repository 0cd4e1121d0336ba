/*
 * Runs DesktopDupeCapturer against simulated displays, graphics adapters, sessions and time, and
 * checks the buffers it emits, the lines it logs and the restarts it schedules. A typical capture
 * test sets up monitors through the fixture, connects a Received collector before Start, then
 * drives the simulators with paints, lost access, refused textures or failing calls. Images are
 * made by workers while the test goes on, so tests wait for a number of buffers or log lines
 * before they check. Restarts go through the fixture's runner, which a test moves on by draining
 * it and advancing its clock.
 */
#include "zarn/protocol/rtc/screencapture/win/DesktopDupeCapturer.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "dx/DxSim.h"
#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/SessionsSim.h"
#include "win32/SystemInfoSim.h"
#include "win32/TimeSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/graphics/dx/DXBitmapStorage.h"
#include "zarn/protocol/rtc/screencapture/win/testing/CaptureTestSupport.h"

namespace zarn {
namespace {

using test::CountOf;
using test::Received;
using test::SignallingRunner;

// Names the one adapter. UseMonitors and the later SetOutputs calls must use the same value, or
// outputs would be taken from or given to another adapter.
constexpr dx::LUID kLuid{0x2b, 0};

// The picture the tests paint: every pixel differs from its neighbours.
uint32_t Pattern(int32_t x, int32_t y) {
  // Green and blue carry the low bytes of x and y, so a turned or shifted image shows up; red
  // mixes both. Pattern(1, 2) is 0xFF210102, as 7 + 26 = 33 = 0x21. The picture repeats every 256
  // pixels in both directions.
  return 0xFF000000u | (uint32_t(x * 7 + y * 13) & 0xFF) << 16 | (uint32_t(x) & 0xFF) << 8 |
         (uint32_t(y) & 0xFF);
}

// Fills the whole monitor whatever dirty says; dirty is only what gets reported as changed. Its
// RECTs hold left, top, right and bottom edges, unlike the x, y, width and height of Rect.
void PaintPattern(size_t monitor, const std::vector<win32::RECT>& dirty) {
  win32::sim::PaintMonitor(
      monitor,
      [](const win32::sim::MonitorPixels& p) {
        for (int32_t y = 0; y < p.height; ++y) {
          auto* row = reinterpret_cast<uint32_t*>(p.data + y * p.stride);
          for (int32_t x = 0; x < p.width; ++x) row[x] = Pattern(x, y);
        }
      },
      dirty);
}

// The buffer's pixels read back through a CPU copy of its texture.
std::vector<uint32_t> PixelsOf(const Buffer& buffer) {
  // The result is empty when there is no CPU copy or no access to it. Otherwise it holds the
  // pixels row by row, with x, y at index y * width + x.
  const auto frame = buffer->GetFrame();
  auto cpu = frame->GetStorage()->CopyToCPUStorage();
  const auto* access = cpu ? cpu->GetARGB8Access() : nullptr;
  std::vector<uint32_t> out;
  if (!access) return out;
  const Size size = frame->GetSize();
  for (int32_t y = 0; y < size.height; ++y)
    for (int32_t x = 0; x < size.width; ++x)
      out.push_back(
          *reinterpret_cast<const uint32_t*>(access->Data() + y * access->Stride() + x * 4));
  // The mapping has to last until the last pixel is read, because access points into it.
  cpu->Unmap();
  return out;
}

// Gives 0 when the frame is not held in a DX storage, which no expected value here equals.
dx::UINT BindFlagsOf(const Buffer& buffer) {
  const auto storage = std::static_pointer_cast<DXBitmapStorage>(
      BitmapStorageInterface::GetDXBitmapStorage(buffer->GetFrame()->GetStorage()));
  return storage ? storage->Descriptions()[0].BindFlags : 0;
}

class DesktopDupeCapturerTest : public ::testing::Test {
 protected:
  DesktopDupeCapturerTest() {
    Logger::Instance()->SetFilter(nullptr);
    // Tests count lines logged at Debug, such as the repeats of a failing set-up, so this
    // component must let them through.
    Logger::Instance()->ApplyRegexRules({{std::regex("rtc_sc"), Logger::Debug}});
    // Workers see the quit flag within a few milliseconds.
    dx::sim::SetAcquireWaitCap(5);
  }
  ~DesktopDupeCapturerTest() override { Logger::Instance()->SetFilter(filter_); }

  // The display system's monitors, every one an output of the one adapter.
  std::vector<win32::HMONITOR> UseMonitors(const std::vector<win32::sim::MonitorSetup>& setups) {
    // The simulator hands out the monitor handles, so the monitors must be set before the adapter
    // can list them. The handles are then used by index, as monitors[0] for the first set-up.
    win32::sim::SetMonitors(setups);
    std::vector<win32::HMONITOR> handles;
    for (const auto& m : win32::sim::DisplaySystem()) handles.push_back(m.handle);
    dx::sim::SetAdapters({{kLuid, 0x10de, u"Sim GPU", handles}});
    return handles;
  }

  // Counts whole messages that equal the text, formatted values included, and only those of the
  // capturer's own component.
  size_t Lines(const std::string& text) {
    const auto messages = logs_->Messages("rtc_sc");
    return size_t(std::count(messages.begin(), messages.end(), text));
  }
  // Polls up to 4000 times with 5 ms between, so it gives up after about 20 seconds. The count
  // includes earlier lines since the last Clear, so a second occurrence is awaited with 2.
  bool WaitForLine(const std::string& text, size_t count = 1) {
    for (int i = 0; i < 4000; ++i) {
      if (Lines(text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Declared first so that it holds the old filter before the constructor body replaces it; the
  // destructor puts it back.
  std::shared_ptr<Logger::LogFilter> filter_ = Logger::Instance()->GetFilter();
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  // Takes clock_, which must therefore be declared before it. Restart delays run on this clock and
  // pass only when a test advances it.
  SignallingRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
};

TEST_F(DesktopDupeCapturerTest, ScreensArePlacedInTheUnionOfTheCapturedOnes) {
  struct Case {
    std::vector<win32::sim::MonitorSetup> monitors;
    std::vector<std::pair<int32_t, int32_t>> origins;  // of screens "0", "1"
  };
  // Both unions are 3200 wide (1920 + 1280) and 1080 high, the larger of the two heights. In the
  // second case the union begins at x -1280, so the primary moves to 0 + 1280 = 1280.
  const Case cases[] = {
      {{{0, 0, 1920, 1080, true, 60, {}}, {1920, 0, 1280, 1024, false, 60, {}}},
       {{0, 0}, {1920, 0}}},
      // Left of the primary: the left-most screen gets x 0.
      {{{0, 0, 1920, 1080, true, 60, {}}, {-1280, 0, 1280, 1024, false, 60, {}}},
       {{1280, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    UseMonitors(c.monitors);
    DesktopDupeCapturer capture(log_, &runner_);
    Received received;
    received.Watch(capture);
    ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
    // Two screens are captured, so two one-millisecond timer requests are in force. The check
    // after Stop makes sure that both were given back.
    EXPECT_EQ(win32::sim::TimerPeriods(), (std::vector<win32::UINT>{1, 1}));
    ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "0") && CountOf(b, "1"); }));
    for (int i = 0; i < 2; ++i) {
      const auto b = received.Of(std::to_string(i))[0];
      EXPECT_EQ(b->GetOrigin(), c.origins[i]);
      EXPECT_EQ(b->GetExtent(), (Size{3200, 1080}));
      EXPECT_EQ(b->GetSize(), (Size{c.monitors[i].width, c.monitors[i].height}));
      EXPECT_EQ(b->GetFrame()->GetPixelFormat(), PixelFormat::RGBA);
      // 0xA8 is shader resource (0x08), render target (0x20) and unordered access (0x80) together.
      EXPECT_EQ(BindFlagsOf(b), 0xA8u);
      // The first image of a run is the whole screen.
      EXPECT_EQ(b->GetDirtyRects(),
                (std::vector<Rect>{{0, 0, c.monitors[i].width, c.monitors[i].height}}));
      // Nothing advances the manual clock during the run, so the times can be compared exactly.
      EXPECT_EQ(b->GetCaptureTime(), clock_.Now());
    }
    capture.Stop();
    EXPECT_FALSE(capture.IsRunning());
    EXPECT_TRUE(win32::sim::TimerPeriods().empty());
    EXPECT_EQ(dx::sim::LiveDuplications(), 0);
  }
  // The log is not cleared between cases: two screens in each of two cases make four.
  EXPECT_EQ(Lines("Worker thread exiting due to quit"), 4u);
  EXPECT_EQ(Lines("SDR white level for monitor: 1.00 (80 nits)"), 4u);
}

TEST_F(DesktopDupeCapturerTest, PaintsArriveWithTheirPixelsAndRectanglesPointerMovesDoNot) {
  const auto monitors = UseMonitors({{0, 0, 320, 200, true, 60, {}}});
  DesktopDupeCapturer capture(log_, &runner_);
  Received received;
  received.Watch(capture);
  ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
  ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() == 1; }));

  // Queued ahead of the paint, so the capturer has to get past an image without a picture change
  // before the second buffer can come.
  dx::sim::QueueDuplicationFrame(monitors[0], {true, {}});
  PaintPattern(0, {{10, 20, 30, 25}});
  ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() == 2; }));
  const auto painted = received.All()[1];
  // The RECT edges 10, 20, 30, 25 become x 10, y 20, width 30 - 10 = 20 and height 25 - 20 = 5.
  EXPECT_EQ(painted->GetDirtyRects(), (std::vector<Rect>{{10, 20, 20, 5}}));
  const auto pixels = PixelsOf(painted);
  ASSERT_EQ(pixels.size(), 320u * 200u);
  // The whole picture is compared, not just the reported rectangle, because a buffer carries a
  // full frame.
  for (int32_t y = 0; y < 200; ++y)
    for (int32_t x = 0; x < 320; ++x) ASSERT_EQ(pixels[size_t(y * 320 + x)], Pattern(x, y));
  capture.Stop();
  // The pointer-only image came and went without a buffer.
  EXPECT_EQ(received.All().size(), 2u);
  // One release each for the first image, the pointer-only one and the paint. More are allowed,
  // hence no exact count.
  EXPECT_GE(win32::sim::Calls("IDXGIOutputDuplication::ReleaseFrame").size(), 3u);
}

TEST_F(DesktopDupeCapturerTest, RotatedDesktopsGiveTurnedImagesAndRectangles) {
  struct Case {
    dx::DXGI_MODE_ROTATION rotation;
    // Size of the emitted image: quarter turns swap the painted width and height, a half turn
    // keeps them.
    Size size;
    Rect rect;  // of the RECT {0, 0, 100, 50}
  };
  // The quarter turn at full size; the others on a small screen (the rectangles follow the
  // mode's width and height).
  const Case cases[] = {
      {dx::DXGI_MODE_ROTATION_ROTATE90, {1080, 1920}, {1870, 0, 50, 100}},
      {dx::DXGI_MODE_ROTATION_ROTATE180, {192, 108}, {92, 58, 100, 50}},
      {dx::DXGI_MODE_ROTATION_ROTATE270, {108, 192}, {0, 8, 50, 100}},
  };
  for (const auto& c : cases) {
    const bool full = c.rotation == dx::DXGI_MODE_ROTATION_ROTATE90;
    const auto monitors = UseMonitors({{0, 0, full ? 1920 : 192, full ? 1080 : 108, true, 60, {}}});
    dx::sim::SetOutput(monitors[0], {c.rotation, false});
    PaintPattern(0, {});
    DesktopDupeCapturer capture(log_, &runner_);
    Received received;
    received.Watch(capture);
    ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
    // The first image of a run is reported as the whole screen, so it has to be out of the way
    // before the paint whose rectangle is checked.
    ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() == 1; }));
    PaintPattern(0, {{0, 0, 100, 50}});
    ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() == 2; }));
    const auto b = received.All()[1];
    EXPECT_EQ(b->GetSize(), c.size);
    EXPECT_EQ(b->GetDirtyRects(), (std::vector<Rect>{c.rect}));
    if (full) {
      // Turned a quarter clockwise: the painted picture's bottom-left corner is the top-left.
      const auto pixels = PixelsOf(b);
      ASSERT_EQ(pixels.size(), 1080u * 1920u);
      // The pixel at x, y comes from y, 1079 - x of the painted picture: 0, 0 from 0, 1079 and
      // 1079, 0 from 0, 0. ASSERT stops at the first mismatch instead of reporting up to two
      // million.
      for (int32_t y = 0; y < 1920; ++y)
        for (int32_t x = 0; x < 1080; ++x)
          ASSERT_EQ(pixels[size_t(y) * 1080 + size_t(x)], Pattern(y, 1079 - x)) << x << "," << y;
    }
    capture.Stop();
  }
}

TEST_F(DesktopDupeCapturerTest, LostAccessEndsTheRunAndRestartsAfter100msThenOneSecond) {
  struct Case {
    const char* name;
    std::function<void(win32::HMONITOR)> lose;
  };
  const Case cases[] = {
      {"scripted", [](win32::HMONITOR m) { dx::sim::LoseAccess(m); }},
      {"desktop switch",
       [](win32::HMONITOR) {
         // Switches to whichever desktop is not the current one, so that the second loss is a real
         // change too: first to Screen-saver, then back to Default.
         const bool onDefault = win32::sim::Sessions()[1].inputDesktop == "Default";
         win32::sim::SetInputDesktop(1, onDefault ? "Screen-saver" : "Default");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win32::sim::SetInputDesktop(1, "Default");
    // The counts below start from zero for each case.
    logs_->Clear();
    const auto monitors = UseMonitors({{0, 0, 64, 32, true, 60, {}}});
    DesktopDupeCapturer capture(log_, &runner_);
    int failures = 0;
    capture.failed.connect([&] { ++failures; });
    Received received;
    received.Watch(capture);
    ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
    ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() == 1; }));

    for (int run = 0; run < 2; ++run) {
      c.lose(monitors[0]);
      // The worker's failure only reaches the capturer through the runner. This waits until it is
      // posted, and RunUntilIdle below delivers it, which is why failures is checked after that.
      ASSERT_TRUE(runner_.posted.Wait(TimeVal::FromSeconds(20), true));
      EXPECT_EQ(Lines("Could not acquire next texture - access lost"), size_t(run + 1));
      EXPECT_EQ(Lines("Unexpect quit - restarting dxg"), size_t(run + 1));
      EXPECT_TRUE(capture.IsRunning());  // the failed worker stays until the restart
      runner_.RunUntilIdle();
      EXPECT_EQ(failures, run + 1);
      EXPECT_EQ(Lines("Scheduling DX restart"), size_t(run + 1));
      // The second loss comes only 100 ms of manual time after the first, which is soon enough to
      // get the longer delay.
      const uint64_t delayMs = run == 0 ? 100 : 1000;
      // One millisecond short of the delay no new image may have come: 99 ms in the first run, 999
      // ms in the second.
      runner_.AdvanceMs(delayMs - 1);
      EXPECT_EQ(received.All().size(), size_t(run + 1));
      // The new run joins the input desktop of now and captures again.
      runner_.AdvanceMs(1);
      ASSERT_TRUE(received.WaitFor([&](auto& b) { return b.size() == size_t(run + 2); }));
    }
    capture.Stop();
    // Longer than either delay, so a restart left behind by Stop would show.
    runner_.AdvanceMs(5000);
    EXPECT_EQ(failures, 2);
    // Two of the three workers ended through lost access, so only the last one logs a quit.
    EXPECT_EQ(Lines("Worker thread exiting due to quit"), 1u);
  }
}

// No graphics device drives the monitor (an X11 desktop): every set-up fails, and the restart
// cycle repeats it each second. Only the first failure of a streak is an error.
TEST_F(DesktopDupeCapturerTest, ASetUpThatKeepsFailingLogsErrorsOncePerStreak) {
  const auto monitors = UseMonitors({{0, 0, 64, 32, true, 60, {}}});
  // The adapter stays but drives no monitor, so the look-up of the monitor's adapter fails.
  dx::sim::SetOutputs(kLuid, {});
  // The lines of one failed set-up in the order they are logged; the look-up line comes twice.
  // Whole lists are compared, so an extra or reordered error fails the test.
  const std::vector<std::string> failure = {"GetAdapterLuidForHmonitor failed",
                                            "GetAdapterLuidForHmonitor failed",
                                            "Could not create dx devce", "Could not initialize dx"};
  // Of every component: the adapter look-up logs as "dxfac".
  const auto linesAt = [&](int32_t level) {
    std::vector<std::string> out;
    for (const auto& line : logs_->Lines())
      if (line.level == level) out.push_back(line.message);
    return out;
  };
  // Counts only the repeats, as the first failure of a streak is logged at Error and not at Debug.
  const auto failedSetUps = [&] {
    const auto debug = linesAt(Logger::Debug);
    return size_t(std::count(debug.begin(), debug.end(), "Could not initialize dx"));
  };
  DesktopDupeCapturer capture(log_, &runner_);
  int failures = 0;
  capture.failed.connect([&] { ++failures; });
  Received received;
  received.Watch(capture);
  // The worker of a (re)start ended: the capturer schedules its restart.
  const auto waitForFailure = [&] {
    ASSERT_TRUE(runner_.posted.Wait(TimeVal::FromSeconds(20), true));
    runner_.RunUntilIdle();
  };
  // Long enough for both delays, the 100 ms after a first failure and the second after a quick
  // repeat.
  const auto restart = [&] { runner_.AdvanceMs(1000); };

  ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
  waitForFailure();
  EXPECT_EQ(linesAt(Logger::Error), failure);
  // The repeats keep the cycle going with the same lines, at DEBUG.
  for (int repeat = 1; repeat <= 3; ++repeat) {
    restart();
    waitForFailure();
    EXPECT_EQ(linesAt(Logger::Error), failure) << repeat;
    EXPECT_EQ(failedSetUps(), size_t(repeat));
  }
  // One failure from Start and one from each of the three restarts.
  EXPECT_EQ(failures, 4);
  EXPECT_TRUE(capture.IsRunning());

  // The device comes: the set-up succeeds and ends the streak.
  dx::sim::SetOutputs(kLuid, monitors);
  restart();
  ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() == 1; }));
  // Drops the lines of the first streak, so that the errors below belong to the second one alone.
  logs_->Clear();

  // It goes again: the run ends (access lost) and the next failing set-up is an error again.
  dx::sim::SetOutputs(kLuid, {});
  dx::sim::LoseAccess(monitors[0]);
  waitForFailure();
  restart();
  waitForFailure();
  auto expected = failure;
  // The running worker logs the lost access before the restart tries the set-up that fails.
  expected.insert(expected.begin(), "Could not acquire next texture - access lost");
  EXPECT_EQ(linesAt(Logger::Error), expected);
  restart();
  waitForFailure();
  EXPECT_EQ(linesAt(Logger::Error), expected);
  // The first failing set-up of this streak went to Error and only the second to Debug.
  EXPECT_EQ(failedSetUps(), 1u);
  capture.Stop();
}

TEST_F(DesktopDupeCapturerTest, StopDuringAnAcquireEndsQuietly) {
  UseMonitors({{0, 0, 64, 32, true, 60, {}}});
  // Lifts the fixture's 5 ms cap, so that Stop meets a worker that is still waiting and not one
  // between two short waits.
  dx::sim::SetAcquireWaitCap(0);  // the whole second of the platform's wait
  DesktopDupeCapturer capture(log_, &runner_);
  int failures = 0;
  capture.failed.connect([&] { ++failures; });
  Received received;
  received.Watch(capture);
  ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
  ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() == 1; }));
  // Wait until the worker is inside its next acquisition.
  while (win32::sim::Calls("IDXGIOutputDuplication::AcquireNextFrame").size() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  capture.Stop();
  runner_.RunUntilIdle();
  EXPECT_EQ(Lines("Worker thread exiting due to quit"), 1u);
  EXPECT_EQ(Lines("Unexpect quit - restarting dxg"), 0u);
  EXPECT_EQ(failures, 0);
  // Neither a posted failure nor a restart timer may be left after a requested stop.
  EXPECT_FALSE(runner_.HasPending());
}

TEST_F(DesktopDupeCapturerTest,
       WithoutSharedUnorderedTexturesTheRenderTargetPathRotatesAndHdrIsDropped) {
  // The 2500 of the second monitor is its SDR white level in thousandths: 2.50 times 80 nits gives
  // the 200 nits in the log.
  const auto monitors =
      UseMonitors({{0, 0, 64, 32, true, 60, {}}, {64, 0, 64, 32, false, 60, {}, 2500}});
  dx::sim::SetOutput(monitors[0], {dx::DXGI_MODE_ROTATION_ROTATE90, false});
  dx::sim::SetOutput(monitors[1], {dx::DXGI_MODE_ROTATION_IDENTITY, true});
  // Refuses textures that are both shared and open to unordered access, which pushes the workers
  // onto the render-target path.
  dx::sim::RefuseTextures(dx::D3D11_BIND_UNORDERED_ACCESS, dx::D3D11_RESOURCE_MISC_SHARED);
  PaintPattern(0, {});
  DesktopDupeCapturer capture(log_, &runner_);
  Received received;
  received.Watch(capture);
  ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
  ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "0") == 1; }));
  ASSERT_TRUE(WaitForLine("HDR frame on RT-fallback GPU — dropping frame"));
  // A second image shows that dropping goes on for each HDR frame and does not end the worker.
  PaintPattern(1, {{0, 0, 8, 8}});
  ASSERT_TRUE(WaitForLine("HDR frame on RT-fallback GPU — dropping frame", 2));
  capture.Stop();

  // Each of the two workers finds out about the fallback for itself.
  EXPECT_EQ(Lines("GPU does not support UAV+SHARED textures, using render-target fallback for "
                  "rotation"),
            2u);
  EXPECT_EQ(Lines("SDR white level for monitor: 2.50 (200 nits)"), 1u);
  // Checked after Stop, when no late buffer can arrive any more.
  EXPECT_EQ(CountOf(received.All(), "1"), 0u);
  const auto b = received.Of("0")[0];
  // 0x28 is shader resource (0x08) and render target (0x20), without the unordered access bit
  // 0x80.
  EXPECT_EQ(BindFlagsOf(b), 0x28u);
  EXPECT_EQ(b->GetSize(), (Size{32, 64}));
  const auto pixels = PixelsOf(b);
  ASSERT_EQ(pixels.size(), 32u * 64u);
  // The 64 by 32 picture is now 32 wide and 64 high; x, y comes from y, 31 - x, so the top-left
  // pixel is the painted 0, 31.
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 32; ++x) ASSERT_EQ(pixels[size_t(y * 32 + x)], Pattern(y, 31 - x));
}

TEST_F(DesktopDupeCapturerTest, AnImageThatCouldNotBeWrittenIsNotEmitted) {
  struct Case {
    const char* api;
    const char* line;
  };
  // One failure for each stage of writing an image: making the texture, opening it and converting
  // into it. Each has its own log line and must cost one image, not the run.
  const Case cases[] = {
      {"ID3D11Device::CreateTexture2D", "Did not get post processing texture"},
      {"ID3D11Device::OpenSharedResource", "Could not open post processing texture"},
      {"ID3D11Device3::CreateShaderResourceView1", "Pixel convert failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    logs_->Clear();
    const auto monitors = UseMonitors({{0, 0, 64, 32, true, 60, {}}});
    dx::sim::SetOutput(monitors[0], {dx::DXGI_MODE_ROTATION_ROTATE90, false});
    DesktopDupeCapturer capture(log_, &runner_);
    Received received;
    received.Watch(capture);
    ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
    ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() == 1; }));
    // The first buffer is still held: the next image needs a texture of its own.
    win32::sim::FailNext(c.api, static_cast<uint32_t>(win32::E_FAIL));
    PaintPattern(0, {{0, 0, 4, 4}});
    ASSERT_TRUE(WaitForLine(c.line));
    // The fault hits one call only, so this paint must get through.
    PaintPattern(0, {{8, 8, 12, 12}});
    ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() == 2; }));
    capture.Stop();
    const auto all = received.All();
    ASSERT_EQ(all.size(), 2u);
    // Only the next image's own rectangle, on a texture that holds it.
    EXPECT_EQ(all[1]->GetDirtyRects(), (std::vector<Rect>{{52, 8, 4, 4}}));
    EXPECT_EQ(PixelsOf(all[1])[0], Pattern(0, 31));
  }
}

TEST_F(DesktopDupeCapturerTest, SelectionFallbackStrictSelectionAndAvailability) {
  UseMonitors({{0, 0, 64, 32, true, 60, {}}, {64, 0, 64, 32, false, 60, {}}});
  {
    DesktopDupeCapturer capture(log_, &runner_);
    Received received;
    received.Watch(capture);
    ASSERT_TRUE(capture.Start("vd.3", false, PixelFormat::RGBA, {}));
    EXPECT_EQ(capture.GetScreenId(), "");
    EXPECT_EQ(Lines("Could not find any displays to capture - falling back to all displays"), 1u);
    ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "0") && CountOf(b, "1"); }));
    // Starts again without a Stop in between; the count of 2 is one image from the old run and one
    // from the new.
    ASSERT_TRUE(capture.Start("1", false, PixelFormat::RGBA, {}));
    EXPECT_EQ(capture.GetScreenId(), "1");
    ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "1") == 2; }));
    // The union now holds screen "1" alone, so its extent is 64 by 32 and its origin 0, 0 instead
    // of 64, 0.
    EXPECT_EQ(received.Of("1")[1]->GetExtent(), (Size{64, 32}));
    EXPECT_EQ(received.Of("1")[1]->GetOrigin(), std::make_pair(0, 0));
  }
  {
    DesktopDupeCapturer capture(log_, &runner_);
    capture.SetStrictSelection(true);
    EXPECT_FALSE(capture.Start("vd.3", false, PixelFormat::RGBA, {}));
    EXPECT_FALSE(capture.IsRunning());
    // A refused strict start keeps the id that was asked for, where the fallback above left an
    // empty one.
    EXPECT_EQ(capture.GetScreenId(), "vd.3");
    EXPECT_EQ(Lines("No displays to capture"), 1u);
    // Still the one line of the first block: strict selection does not fall back.
    EXPECT_EQ(Lines("Could not find any displays to capture - falling back to all displays"), 1u);
  }
  {
    // Windows 7: nothing starts.
    win32::sim::SetOsVersion({6, 1, 7601, 0, 1, 0, win32::VER_NT_WORKSTATION});
    EXPECT_FALSE(IsDesktopDuplicationAvailable());
    DesktopDupeCapturer capture(log_, &runner_);
    EXPECT_FALSE(capture.Start("", false, PixelFormat::RGBA, {}));
    EXPECT_FALSE(capture.IsRunning());
    // Version 6.2 is Windows 8, the first with desktop duplication. The answer changes within one
    // process, so it must not be remembered.
    win32::sim::SetOsVersion({6, 2, 9200, 0, 0, 0, win32::VER_NT_WORKSTATION});
    EXPECT_TRUE(IsDesktopDuplicationAvailable());
  }
}

TEST_F(DesktopDupeCapturerTest, SdrWhiteLevelOfTheMonitor) {
  const auto monitors = UseMonitors({{0, 0, 64, 32, true, 60, {}, 1500}});
  // The level is given in thousandths: 1500 / 1000 = 1.5.
  EXPECT_FLOAT_EQ(GetSdrWhiteLevelForMonitor(monitors[0]), 1.5f);
  const char* failing[] = {"GetMonitorInfoW", "GetDisplayConfigBufferSizes", "QueryDisplayConfig",
                           "DisplayConfigGetDeviceInfo"};
  for (const char* api : failing) {
    // Each call on the way to the level fails once in turn, and the answer must then be the
    // neutral 1.0.
    win32::sim::FailNext(api, win32::ERROR_INVALID_PARAMETER);
    EXPECT_FLOAT_EQ(GetSdrWhiteLevelForMonitor(monitors[0]), 1.0f) << api;
    // Removes a fault that was not used up, so that it cannot reach the next round.
    win32::sim::ClearFaults();
  }
  EXPECT_FLOAT_EQ(GetSdrWhiteLevelForMonitor(nullptr), 1.0f);
}

}  // namespace
}  // namespace zarn
