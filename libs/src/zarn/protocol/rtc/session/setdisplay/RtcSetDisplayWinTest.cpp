/*
 * Exercises the display changer against a simulated Windows display system, a real RtcControl and
 * a hand-driven clock. Requests and session signals enter through the control or the notifier, the
 * changer posts its work to its own real thread, and the tests call FlushDisplayChanges before
 * they look at sizes, DPI steps, recorded calls or log lines. Timed retries and queued signals
 * move only when the test advances runner_. Together the cases cover choosing a mode, restoring
 * it, sharing the lock, retrying failures and replugged or virtual monitors.
 */
#include "zarn/protocol/rtc/session/setdisplay/RtcSetDisplayWin.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "win32/DisplaySim.h"
#include "win32/TimeSim.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/display/tools/DisplayTopology.h"
#include "zarn/platform/win/SessionChangeNotify.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

using win32::sim::DisplayModeSetup;
using win32::sim::MonitorSetup;

// Changers made with this one name compete for the same lock, which the test with two proxies
// depends on.
constexpr char kLock[] = "dp_setdisp_instance";

// Qt allows one application object per process and keeps referring to argc and argv, so all of
// them are static and the object is created on the first call only.
void EnsureApp() {
  static int argc = 1;
  static char name[] = "zarn_rtc_session_setdisplay_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  (void)app;
}

// A monitor at `width` x `height` offering `modes` (its own size among them).
MonitorSetup Monitor(win32::LONG x, win32::LONG width, win32::LONG height,
                     std::vector<DisplayModeSetup> modes, win32::sim::DpiSetup dpi = {}) {
  MonitorSetup m;
  m.x = x;
  m.width = width;
  m.height = height;
  m.modes = std::move(modes);
  m.dpi = dpi;
  return m;
}

// The order matters, since equal matches go to the earlier entry: 1920x1080 at 60 Hz stands before
// the 144 Hz one. The 16-bit 2560x1440 and the 799x600 entries are there to be filtered out, so a
// viewer of 2560x1440 ends up with 1920x1080.
const std::vector<DisplayModeSetup> kModes = {{1280, 1024, 32, 60, 0}, {1920, 1080, 32, 60, 0},
                                              {2560, 1440, 16, 60, 0}, {800, 600, 32, 60, 0},
                                              {799, 600, 32, 60, 0},   {1920, 1080, 32, 144, 0}};

rtcproto::SetDisplayMesg Request(
    std::vector<std::tuple<std::string, int32_t, int32_t, float>> displays, bool restore = false) {
  rtcproto::SetDisplayMesg request;
  for (const auto& [id, width, height, scale] : displays) {
    auto* d = request.add_displays();
    d->set_id(id);
    d->mutable_pixel_size()->set_width(width);
    d->mutable_pixel_size()->set_height(height);
    // A scale of 0 leaves the field unset, which asks for no DPI change.
    if (scale != 0) d->set_scale_factor(scale);
  }
  if (restore) request.set_restore(true);
  return request;
}

class RtcSetDisplayWinTest : public ::testing::Test {
 protected:
  RtcSetDisplayWinTest() {
    EnsureApp();
    // Has to come before Make, because SetControl takes the runner from the control.
    control_->SetRunner(&runner_);
    // The hook is called on the changer's display thread while the test reads the list on its own,
    // hence the mutex.
    win32::sim::SetSleepHook([this](win32::DWORD ms) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(ms);
    });
    // Lets the component's Debug lines through, which several tests compare.
    Logger::Instance()->ApplyRegexRules({{std::regex("rtc_setdisp"), Logger::Trace}});
  }
  // The logger is shared by the whole process, so the rule is removed for the next test.
  ~RtcSetDisplayWinTest() override { Logger::Instance()->ApplyRegexRules({}); }

  // The changer keeps a plain pointer to notifier_, so it must be destroyed before the fixture;
  // the tests hold it in a local variable.
  std::unique_ptr<RtcSetDisplayWin> Make(bool physical = true, bool virtualDisplays = false) {
    auto changer =
        std::make_unique<RtcSetDisplayWin>(log_, kLock, &notifier_, physical, virtualDisplays);
    changer->SetControl(control_);
    return changer;
  }

  // Sends the request the way the viewer's display commands reach the desktop.
  void Send(const rtcproto::SetDisplayMesg& request) {
    rtcproto::ControlEvent_DisplayCaptureControllerCommands commands;
    *commands.mutable_set_display()->mutable_set_display() = request;
    control_->OnDisplayCaptureControllerCommands(commands);
  }

  std::vector<std::string> Sizes() {
    std::vector<std::string> out;
    for (const auto& m : win32::sim::DisplaySystem())
      out.push_back(std::to_string(m.setup.width) + "x" + std::to_string(m.setup.height) + "@" +
                    std::to_string(m.setup.refreshHz));
    return out;
  }

  std::vector<int32_t> DpiSteps() {
    std::vector<int32_t> out;
    for (const auto& c : win32::sim::DpiScaleChanges()) out.push_back(c.step);
    return out;
  }

  // The mode changes made (device and size; "reset" for a return to the registry mode).
  std::vector<std::string> ModeChanges() {
    std::vector<std::string> out;
    // substr(4) cuts the four-character prefix of a Windows device name, leaving DISPLAY1. An
    // entry without a mode comes from a call with a null DEVMODE.
    for (const auto& c : win32::sim::DisplaySettingsChanges())
      out.push_back(WideToUtf8(c.device).substr(4) + " " +
                    (c.mode ? std::to_string(c.width) + "x" + std::to_string(c.height) : "reset"));
    return out;
  }

  // Filtering by component keeps lines of the control and other parts out of the exact
  // comparisons.
  std::vector<std::string> Lines(int32_t level) {
    std::vector<std::string> out;
    for (const auto& line : capture_->Lines())
      if (line.level == level && line.component == "rtc_setdisp") out.push_back(line.message);
    return out;
  }

  std::vector<win32::DWORD> Sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  std::string PathOf(const char16_t* device) {
    const auto source = DisplayTools::FindActiveSourceByGdiName(device, log_);
    return source ? WideToUtf8(source->targetDevicePath) : std::string();
  }

  // Declared first and therefore destroyed last, after the members that may still use the
  // simulation.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  SessionChangeNotify notifier_{log_};
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "c1");
  std::mutex mutex_;
  std::vector<win32::DWORD> sleeps_;
};

TEST_F(RtcSetDisplayWinTest, ModesBelow800By600OrAtAnotherDepthAreLeftOut) {
  // The list holds a rotated mode, one that is too short on each side, one at 16 bits and a
  // duplicate. The duplicate is kept, since the enumeration only filters.
  win32::sim::SetMonitors({Monitor(0, 1280, 1024,
                                   {{1280, 1024, 32, 60, 0},
                                    {799, 600, 32, 60, 0},
                                    {800, 600, 32, 60, 0},
                                    {600, 800, 32, 60, 90},
                                    {800, 599, 32, 60, 0},
                                    {1920, 1080, 16, 60, 0},
                                    {1280, 1024, 32, 60, 0}})});
  // The static method logs to whatever it is given, so this name is needed for Lines to find the
  // output.
  const auto log = Logger::Instance()->CreateComponent("rtc_setdisp", {});
  std::vector<std::string> kept;
  for (const auto& c : RtcSetDisplayWin::EnumerateDisplayModes(u"\\\\.\\DISPLAY1", log))
    kept.push_back(RtcSetDisplayWin::Describe(c));
  EXPECT_EQ(kept, (std::vector<std::string>{"1280x1024 ar:1.2 rot:0 freq:60 dev:\\\\.\\DISPLAY1",
                                            "800x600 ar:1.3 rot:0 freq:60 dev:\\\\.\\DISPLAY1",
                                            "600x800 ar:0.75 rot:90 freq:60 dev:\\\\.\\DISPLAY1",
                                            "1280x1024 ar:1.2 rot:0 freq:60 dev:\\\\.\\DISPLAY1"}));
  // The 16-bit mode is missing here because a wrong depth is dropped without a log line.
  EXPECT_EQ(Lines(Logger::Debug),
            (std::vector<std::string>{"Removing mode thats too small: (w:799, h:600)",
                                      "Removing mode thats too small: (w:800, h:599)"}));
  // No such device exists, so reading its registry mode fails and the list is empty.
  EXPECT_TRUE(RtcSetDisplayWin::EnumerateDisplayModes(u"\\\\.\\DISPLAY7", log).empty());
  EXPECT_EQ(Lines(Logger::Error).back().rfind("Could not current dev mode: ", 0), 0u);
}

TEST_F(RtcSetDisplayWinTest, TheMatcherPicksTheModeAndTheEarlierOneWinsATie) {
  std::vector<RtcSetDisplayWin::DisplayConfig> modes(4);
  const std::vector<std::tuple<int, int, int>> sizes = {
      {1280, 1024, 60}, {1920, 1080, 60}, {1920, 1080, 144}, {800, 600, 60}};
  for (size_t i = 0; i < sizes.size(); ++i) {
    modes[i].mode.dmPelsWidth = std::get<0>(sizes[i]);
    modes[i].mode.dmPelsHeight = std::get<1>(sizes[i]);
    modes[i].mode.dmDisplayFrequency = std::get<2>(sizes[i]);
  }
  struct Case {
    int32_t width, height, refresh;
    float scale;
    size_t chosen;
  };
  // The second and third case differ only in the scale: with 1.0 the 144 Hz mode wins, without one
  // the 60 Hz mode.
  for (const Case& c : std::vector<Case>{{2560, 1440, 60, 2.0f, 1},
                                         {1920, 1080, 144, 1.0f, 2},
                                         {1920, 1080, 144, 0.0f, 1},  // no scale: earlier mode
                                         {0, 0, 60, 1.0f, 0},         // no size: the first
                                         {640, 480, 60, 1.0f, 3}}) {
    rtcproto::DisplayInfo info;
    info.mutable_pixel_size()->set_width(c.width);
    info.mutable_pixel_size()->set_height(c.height);
    info.set_scale_factor(c.scale);
    info.set_refresh_rate(c.refresh);
    const auto best = RtcSetDisplayWin::FindBestMode(info, modes, log_);
    ASSERT_TRUE(best);
    // Width and refresh rate together tell the four modes apart; the two at 1920x1080 differ in
    // the rate alone.
    EXPECT_EQ(best->mode.dmPelsWidth, modes[c.chosen].mode.dmPelsWidth) << c.width;
    EXPECT_EQ(best->mode.dmDisplayFrequency, modes[c.chosen].mode.dmDisplayFrequency) << c.width;
  }
  EXPECT_FALSE(RtcSetDisplayWin::FindBestMode(rtcproto::DisplayInfo(), {}, log_));
}

TEST_F(RtcSetDisplayWinTest, AViewersDisplayGetsTheClosestModeAndAScaledDownDpi) {
  win32::sim::SetMonitors({Monitor(0, 1280, 1024, kModes, {100, 0, 0, 8}),
                           Monitor(1280, 1280, 1024, {{1280, 1024, 32, 60, 0}})});
  auto changer = Make();
  // The second monitor offers only 1280x1024, so it stays there whatever is asked.
  Send(Request({{"0", 2560, 1440, 2.0f}, {"1", 1920, 1080, 0}}));
  changer->FlushDisplayChanges();
  EXPECT_EQ(Sizes(), (std::vector<std::string>{"1920x1080@60", "1280x1024@60"}));
  EXPECT_EQ(Lines(Logger::Info),
            std::vector<std::string>{
                "Scaling DPI down: requested 2560x1440@200%, got 1920x1080 — applying 150%"});
  // 1920/2560 is 0.75, and 0.75 of 200 % is 150 %, which is index 2. The second display sent no
  // scale and adds no entry.
  EXPECT_EQ(DpiSteps(), std::vector<int32_t>{2});
  EXPECT_TRUE(Lines(Logger::Error).empty());

  // The session closes: both come back, the first with its 100 %.
  control_->OnSessionClosing();
  changer->FlushDisplayChanges();
  EXPECT_EQ(Sizes(), (std::vector<std::string>{"1280x1024@60", "1280x1024@60"}));
  // The 0 is the index of the 100 % saved before the first change.
  EXPECT_EQ(DpiSteps(), (std::vector<int32_t>{2, 0}));
  // A later request changes again, and the restore still goes back to the first saved state.
  Send(Request({{"0", 800, 600, 1.0f}}));
  changer->FlushDisplayChanges();
  EXPECT_EQ(Sizes(), (std::vector<std::string>{"800x600@60", "1280x1024@60"}));
  // No flush is needed here: the destructor posts the restore, and the thread runs it before it
  // ends.
  changer.reset();
  EXPECT_EQ(Sizes(), (std::vector<std::string>{"1280x1024@60", "1280x1024@60"}));
}

TEST_F(RtcSetDisplayWinTest, ARestoreFlagRestoresBeforeTheNewModesAreSet) {
  win32::sim::SetMonitors({Monitor(0, 1280, 1024, kModes)});
  auto changer = Make();
  Send(Request({{"0", 1920, 1080, 0}}));
  changer->FlushDisplayChanges();
  win32::sim::ClearCalls();
  // The comparison below starts from this count, so only calls made by the second request are
  // looked at.
  const size_t before = ModeChanges().size();
  Send(Request({{"0", 800, 600, 0}}, true));
  changer->FlushDisplayChanges();
  const auto changes = ModeChanges();
  // A restore makes two calls, the saved size and then the return to the registry mode; the new
  // mode follows them.
  EXPECT_EQ(std::vector<std::string>(changes.begin() + static_cast<long>(before), changes.end()),
            (std::vector<std::string>{"DISPLAY1 1280x1024", "DISPLAY1 reset", "DISPLAY1 800x600"}));
  // This line belongs to the first request. It sent no refresh rate, so 60 is logged in its place.
  EXPECT_TRUE(
      capture_->Contains("Got mode for \\\\.\\DISPLAY1: Remote display: 1920x1080 "
                         "scale:0 ar:1.8 hz:60, Mode:1920x1080 ar:1.8 rot:0 "
                         "freq:60 dev:\\\\.\\DISPLAY1",
                         "rtc_setdisp"));
  EXPECT_TRUE(capture_->Contains("Restoring displays", "rtc_setdisp"));

  // A restore alone changes nothing else.
  Send(Request({}, true));
  // With no displays in it, the request ends after the restore is posted.
  changer->FlushDisplayChanges();
  EXPECT_EQ(Sizes(), std::vector<std::string>{"1280x1024@60"});
}

TEST_F(RtcSetDisplayWinTest, ASecondProxyWaitsForTheLockAndThenAppliesItsLastRequest) {
  win32::sim::SetMonitors({Monitor(0, 1280, 1024, kModes)});
  auto first = Make();
  Send(Request({{"0", 1920, 1080, 0}}));
  first->FlushDisplayChanges();
  auto second = Make();
  // Called directly, because both changers listen to the same control and a sent request would
  // reach the first as well.
  second->OnSetDisplay(Request({{"0", 800, 600, 0}}));
  // The retries at 1, 2 and 3 s fail. They log nothing, so the last Debug line is still the one
  // from the request.
  runner_.AdvanceMs(3'000);
  second->FlushDisplayChanges();
  EXPECT_EQ(Lines(Logger::Debug).back(), "Do not have single instance lock");
  EXPECT_EQ(Sizes(), std::vector<std::string>{"1920x1080@60"});

  first.reset();  // restores and lets go of the lock
  EXPECT_EQ(Sizes(), std::vector<std::string>{"1280x1024@60"});
  // The next retry is due at 4 s: this step stops 1 ms short of it and the following one reaches
  // it.
  runner_.AdvanceMs(999);
  runner_.AdvanceMs(1);
  second->FlushDisplayChanges();
  EXPECT_TRUE(capture_->Contains("Single instance lock acquired", "rtc_setdisp"));
  EXPECT_EQ(Sizes(), std::vector<std::string>{"800x600@60"});
}

TEST_F(RtcSetDisplayWinTest, AFailingModeChangeIsRetriedOnlyWhenItFailed) {
  win32::sim::SetMonitors({Monitor(0, 1280, 1024, kModes, {100, 0, 0, 8})});
  auto changer = Make();
  // -1 is DISP_CHANGE_FAILED, the one code that is retried, and five failures use up all attempts.
  win32::sim::FailNext("ChangeDisplaySettingsExW", static_cast<uint32_t>(-1), {5});
  Send(Request({{"0", 1920, 1080, 2.0f}}));
  changer->FlushDisplayChanges();
  EXPECT_EQ(Lines(Logger::Error),
            std::vector<std::string>(
                5,
                "ChangeDisplaySettingsEx failed: -1 for: 1920x1080 ar:1.8 rot:0 freq:60 "
                "dev:\\\\.\\DISPLAY1"));
  // Five sleeps for five attempts, since the last failure is followed by one too.
  EXPECT_EQ(Sleeps(), std::vector<win32::DWORD>(5, 1000));
  // The scale is touched only after a successful mode change.
  EXPECT_TRUE(DpiSteps().empty());
  EXPECT_EQ(Sizes(), std::vector<std::string>{"1280x1024@60"});

  capture_->Clear();
  // -2 is DISP_CHANGE_BADMODE, which ends the attempts at once: one error line, and the count of
  // sleeps stays at five.
  win32::sim::FailNext("ChangeDisplaySettingsExW", static_cast<uint32_t>(-2));
  Send(Request({{"0", 1920, 1080, 2.0f}}));
  changer->FlushDisplayChanges();
  EXPECT_EQ(Lines(Logger::Error).size(), 1u);
  EXPECT_EQ(Sleeps().size(), 5u);
}

TEST_F(RtcSetDisplayWinTest, AnUnpluggedMonitorIsSkippedAndAReplugggedOneRestoredUnderItsNewName) {
  win32::sim::SetMonitors(
      {Monitor(0, 1280, 1024, kModes), Monitor(1280, 1280, 1024, kModes, {100, 0, 0, 4})});
  // Noted while the monitor is attached, for the log line expected once it is gone.
  const std::string second = PathOf(u"\\\\.\\DISPLAY2");
  auto changer = Make();
  Send(Request({{"0", 1920, 1080, 0}, {"1", 1920, 1080, 0}}));
  changer->FlushDisplayChanges();
  EXPECT_EQ(Sizes(), (std::vector<std::string>{"1920x1080@60", "1920x1080@60"}));

  // The second monitor is unplugged.
  auto one = win32::sim::DisplaySystem()[0].setup;
  win32::sim::SetMonitors({one});
  control_->OnSessionClosing();
  changer->FlushDisplayChanges();
  // The missing monitor is reported and passed over, and the first one is still restored.
  EXPECT_EQ(Lines(Logger::Info), std::vector<std::string>{"Skipping restore for " + second +
                                                          " - panel not currently attached"});
  EXPECT_EQ(Sizes(), std::vector<std::string>{"1280x1024@60"});

  // Plugged in again, its adapter now has another name.
  auto again = Monitor(1280, 1920, 1080, kModes, {100, 0, 0, 4});
  // It returns at 1920x1080 with 1280x1024 in the registry, so the size shows whether a restore
  // reached it.
  again.registryMode = DisplayModeSetup{1280, 1024, 32, 60, 0};
  again.adapter = 5;
  win32::sim::SetMonitors({win32::sim::DisplaySystem()[0].setup, again});
  // The name has changed but the device path has not, and the path is what the restore searches
  // by.
  ASSERT_EQ(PathOf(u"\\\\.\\DISPLAY5"), second);
  win32::sim::ClearCalls();
  // A second close restores again, because the saved state is kept after the first.
  control_->OnSessionClosing();
  changer->FlushDisplayChanges();
  EXPECT_EQ(Sizes(), (std::vector<std::string>{"1280x1024@60", "1280x1024@60"}));
  EXPECT_EQ(ModeChanges().back(), "DISPLAY5 reset");
}

TEST_F(RtcSetDisplayWinTest, NothingIsRestoredWhileAVirtualMonitorIsAttached) {
  win32::sim::SetMonitors({Monitor(0, 1280, 1024, kModes)});
  auto changer = Make();
  Send(Request({{"0", 1920, 1080, 0}}));
  changer->FlushDisplayChanges();
  auto physical = win32::sim::DisplaySystem()[0].setup;
  MonitorSetup virtualMonitor;
  virtualMonitor.x = 1920;
  // The index is what makes this monitor count as virtual.
  virtualMonitor.virtualIndex = 1;
  win32::sim::SetMonitors({physical, virtualMonitor});
  control_->OnSessionClosing();
  changer->FlushDisplayChanges();
  EXPECT_EQ(Lines(Logger::Info).back(),
            "Skipping physical display restore — virtual displays still active");
  EXPECT_EQ(Sizes()[0], "1920x1080@60");
  // The virtual monitor is left alone unless virtual displays may be changed.
  Send(Request({{"0", 800, 600, 0}}));
  // The physical monitor can still be changed while the virtual one blocks restores.
  changer->FlushDisplayChanges();
  EXPECT_EQ(Sizes()[0], "800x600@60");
  EXPECT_EQ(Lines(Logger::Info).back(), "Skipping setting displays for monitor");
  // With the virtual monitor gone, the restore in the destructor is no longer skipped.
  win32::sim::SetMonitors({win32::sim::DisplaySystem()[0].setup});
}

TEST_F(RtcSetDisplayWinTest, ASessionChangeAppliesTheLastRequestAgain) {
  win32::sim::SetMonitors({Monitor(0, 1280, 1024, kModes)});
  auto changer = Make();
  // Before any request a session change does nothing.
  notifier_.SessionChanged();
  // Runs the queued handler, which finds an empty last request and returns.
  runner_.RunUntilIdle();
  changer->FlushDisplayChanges();
  EXPECT_TRUE(ModeChanges().empty());

  Send(Request({{"0", 1920, 1080, 0}}));
  changer->FlushDisplayChanges();
  // Locking the session put the registry mode back.
  win32::ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(Sizes(), std::vector<std::string>{"1280x1024@60"});
  notifier_.SessionChanged();
  EXPECT_EQ(Sizes(), std::vector<std::string>{"1280x1024@60"});  // on the control's runner
  // Now the handler runs and replays the stored request, which sets 1920x1080 again.
  runner_.RunUntilIdle();
  changer->FlushDisplayChanges();
  EXPECT_EQ(Sizes(), std::vector<std::string>{"1920x1080@60"});
}

}  // namespace
}  // namespace zarn
