/*
 * Runs the DPI functions against a simulated display system and checks their results, log lines,
 * requested steps and sleeps. The fixture owns the simulation and a captured logger, and its sleep
 * hook lets a test change the displays or inject a failure in the middle of ApplyDpiScale. Tests
 * set up the monitors first, then take handles or paths from them, since both come from the
 * simulated list. The table lookup needs none of this and is tested without the fixture.
 */
#include "zarn/display/tools/DisplayDpi.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/TimeSim.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/display/tools/DisplayTopology.h"

namespace zarn::DisplayTools {
namespace {

using win32::sim::DpiSetup;
using win32::sim::MonitorSetup;

// The DpiSetup values used below are, in order, the scale in percent and the lowest, current and
// highest relative step.
MonitorSetup Monitor(win32::LONG x, DpiSetup dpi) {
  MonitorSetup m;
  m.x = x;
  m.dpi = dpi;
  return m;
}

class DisplayDpiTest : public ::testing::Test {
 protected:
  DisplayDpiTest() {
    // The duration is recorded before onSleep_ runs, so a callback that looks at sleeps_.size()
    // already counts the sleep it is called from.
    win32::sim::SetSleepHook([this](win32::DWORD ms) {
      sleeps_.push_back(ms);
      if (onSleep_) onSleep_();
    });
  }

  std::vector<std::string> Lines(int32_t level) {
    std::vector<std::string> out;
    for (const auto& line : capture_->Lines())
      if (line.level == level && line.component == "dpitest") out.push_back(line.message);
    return out;
  }

  // Gives an empty path when no active source has the name, so call it while the monitor is still
  // listed.
  std::u16string PathOf(const std::u16string& gdiName) {
    const auto source = FindActiveSourceByGdiName(gdiName, log_);
    return source ? source->targetDevicePath : std::u16string();
  }

  win32::HMONITOR Handle(size_t index) { return win32::sim::DisplaySystem().at(index).handle; }

  // Holds the steps in the order they were requested, including those of a set that was refused.
  std::vector<int32_t> Steps() {
    std::vector<int32_t> out;
    for (const auto& change : win32::sim::DpiScaleChanges()) out.push_back(change.step);
    return out;
  }

  // Lowered to Trace because ApplyDpiScale reports an unchanged scale at that level. It is static
  // since it runs while the fixture's members are still being initialized.
  static std::shared_ptr<Logger> TraceLogger() {
    auto logger = Logger::Create();
    logger->ApplyRegexRules({{std::regex("dpitest"), Logger::Trace}});
    return logger;
  }

  // Members are built in this order and destroyed in reverse: the simulation comes first and
  // outlives the rest, and logger_ must exist before capture_ and log_ use it.
  win32::sim::ScopedSimRoot root_;
  std::shared_ptr<Logger> logger_ = TraceLogger();
  test::ScopedLogCapture capture_{logger_};
  LogComponentPtr log_ = logger_->CreateComponent("dpitest", {});
  std::vector<win32::DWORD> sleeps_;
  std::function<void()> onSleep_;
};

TEST(DpiScaleTable, NearestIndexPrefersTheLowerEntryOnATie) {
  struct Case {
    uint32_t percent;
    int32_t index;
    int64_t distance;
  };
  // 112 and 113 lie on either side of the midpoint between 100 and 125: 112 is 12 from 100, and
  // 113 is 12 from 125. The last case needs the 64-bit distance, as 4000000000 - 500 does not fit
  // in 32 bits.
  for (const Case& c : std::vector<Case>{{275, 6, 25},
                                         {113, 1, 12},
                                         {100, 0, 0},
                                         {175, 3, 0},
                                         {500, 11, 0},
                                         {0, 0, 100},
                                         {112, 0, 12},
                                         {4000000000u, 11, 3999999500}}) {
    const auto match = NearestDpiScaleIndex(c.percent);
    EXPECT_EQ(match.index, c.index) << c.percent;
    EXPECT_EQ(match.distance, c.distance) << c.percent;
  }
}

TEST_F(DisplayDpiTest, ReadsTheEffectiveScaleAndPlacesTheRecommendedOne) {
  // All three start at current step 0, so the recommended index equals the nearest one for each.
  win32::sim::SetMonitors(
      {Monitor(0, {100, 0, 0, 3}), Monitor(1920, {175, -3, 0, 4}), Monitor(3840, {150, -2, 0, 5})});
  struct Case {
    size_t monitor;
    uint32_t percent;
    int32_t nearest;
    int32_t recommended;
  };
  for (const Case& c : std::vector<Case>{{0, 100, 0, 0}, {1, 175, 3, 3}, {2, 150, 2, 2}}) {
    const auto info = GetDpiScaleForMonitor(Handle(c.monitor), log_);
    ASSERT_TRUE(info) << c.monitor;
    EXPECT_EQ(info->effectivePercent, c.percent);
    EXPECT_EQ(info->nearestIdx, c.nearest);
    EXPECT_EQ(info->currentIdx, c.nearest);
    EXPECT_EQ(info->recommendedIdx, c.recommended);
    EXPECT_EQ(info->sourceId, c.monitor);
    EXPECT_FALSE(info->targetDevicePath.empty());
    // The read switched the thread to per-monitor awareness and back.
    EXPECT_EQ(win32::sim::ThreadDpiAwarenessContext(), win32::DPI_AWARENESS_CONTEXT_UNAWARE);
  }
  // 168 DPI is 175 %.
  EXPECT_EQ(win32::sim::Calls("GetDpiForMonitor").size(), 3u);

  // Moving one step up from the recommended scale: the effective DPI decides the index.
  ASSERT_TRUE(SetDpiScale(win32::sim::kDisplayAdapterLuid, 2, 1, log_));
  // The display now reads 175 %, index 3, with curRel 1, so the recommended index is still 3 - 1 =
  // 2.
  const auto raised = GetDpiScaleForMonitor(Handle(2), log_);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->effectivePercent, 175u);
  EXPECT_EQ(raised->currentIdx, 3);
  EXPECT_EQ(raised->curRel, 1);
  EXPECT_EQ(raised->recommendedIdx, 2);
}

TEST_F(DisplayDpiTest, UnreadableOrImplausibleAnswersGiveNothing) {
  // The first range spans exactly 32 and is the widest accepted. The others each break one rule: a
  // span of 33, a current step of 33, and a lowest step above the highest.
  win32::sim::SetMonitors({Monitor(0, {100, -1, 0, 31}), Monitor(1920, {100, -2, 0, 31}),
                           Monitor(3840, {100, 0, 33, 40}), Monitor(5760, {100, 3, 0, 1})});
  EXPECT_TRUE(GetDpiScaleForMonitor(Handle(0), log_));
  EXPECT_TRUE(Lines(Logger::Error).empty());
  for (size_t i : {1u, 2u, 3u}) EXPECT_FALSE(GetDpiScaleForMonitor(Handle(i), log_)) << i;
  EXPECT_EQ(Lines(Logger::Error),
            (std::vector<std::string>{
                "DPI GET returned implausible range (min=-2, cur=0, max=31) — disabling DPI on "
                "this source",
                "DPI GET returned implausible range (min=0, cur=33, max=40) — disabling DPI on "
                "this source",
                "DPI GET returned implausible range (min=3, cur=0, max=1) — disabling DPI on "
                "this source"}));

  // Drops the three range errors, so the next check sees only the line of the failing call.
  capture_->Clear();
  win32::sim::FailNext("DisplayConfigGetDeviceInfo", win32::ERROR_INVALID_PARAMETER);
  // The path can be arbitrary here: GetDpiScale addresses the source by adapter and id and only
  // copies the path into its result.
  EXPECT_FALSE(GetDpiScale(win32::sim::kDisplayAdapterLuid, 0, u"p", Handle(0), log_));
  EXPECT_EQ(Lines(Logger::Error),
            std::vector<std::string>{"DisplayConfigGetDeviceInfo(GET_DPI_SCALE) failed: 87"});
  // No monitor handle, or a failing effective DPI: unavailable, and the awareness set back.
  EXPECT_FALSE(GetDpiScale(win32::sim::kDisplayAdapterLuid, 0, u"p", nullptr, log_));
  win32::sim::FailNext("GetDpiForMonitor", 0x80070057);
  EXPECT_FALSE(GetDpiScale(win32::sim::kDisplayAdapterLuid, 0, u"p", Handle(0), log_));
  // One line comes from the null handle and one from the failing call, as both take the same
  // branch.
  EXPECT_EQ(Lines(Logger::Info),
            std::vector<std::string>(2, "GetDpiForMonitor failed — DPI read unavailable"));
  EXPECT_EQ(win32::sim::ThreadDpiAwarenessContext(), win32::DPI_AWARENESS_CONTEXT_UNAWARE);
  EXPECT_FALSE(GetDpiScaleForMonitor(nullptr, log_));
}

TEST_F(DisplayDpiTest, ApplyClampsToTheRangeAndVerifiesByReadingBack) {
  win32::sim::SetMonitors({Monitor(0, {100, 0, 0, 0}), Monitor(1920, {150, -2, 0, 5})});
  // The second monitor starts at 150 %, index 2, with step 0, so its recommended index is 2 and
  // its range reaches from index 0 to 7.
  const auto path = PathOf(u"\\\\.\\DISPLAY2");
  // Index 9 (400 %) is past the range: step 5 gives index 7 (300 %), which counts as reached.
  EXPECT_TRUE(ApplyDpiScale(path, 9, log_));
  EXPECT_EQ(Steps(), std::vector<int32_t>{5});
  // A single verification wait shows that the first attempt succeeded.
  EXPECT_EQ(sleeps_, std::vector<win32::DWORD>{100});
  EXPECT_EQ(GetDpiScaleForMonitor(Handle(1), log_)->effectivePercent, 300u);

  // Already there: nothing is set.
  sleeps_.clear();
  EXPECT_TRUE(ApplyDpiScale(path, 7, log_));
  // Still only the step from the first call, so the second one sent no request.
  EXPECT_EQ(Steps(), std::vector<int32_t>{5});
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(Lines(Logger::Trace).back(),
            "DPI apply: " + WideToUtf8(path) + " already at target idx 7 (300%) - noop");

  // Back down below the range: step -2, index 0.
  EXPECT_TRUE(ApplyDpiScale(path, 0, log_));
  // The recommended index is found from the new reading as 7 - 5 = 2, so index 0 needs step 0 - 2
  // = -2, not a step counted from the current scale.
  EXPECT_EQ(Steps(), (std::vector<int32_t>{5, -2}));
  EXPECT_EQ(GetDpiScaleForMonitor(Handle(1), log_)->effectivePercent, 100u);
  EXPECT_TRUE(Lines(Logger::Error).empty());
}

TEST_F(DisplayDpiTest, AnIndexPastTheTableFailsWithoutTouchingTheDisplay) {
  win32::sim::SetMonitors({Monitor(0, {100, 0, 0, 5})});
  const auto path = PathOf(u"\\\\.\\DISPLAY1");
  // PathOf has already searched the topology; clearing the record leaves only what ApplyDpiScale
  // does to be checked below.
  win32::sim::ClearCalls();
  EXPECT_FALSE(ApplyDpiScale(path, 12, log_));
  // Becomes 4294967295 and is stopped by the unsigned range check, before the conversion to a
  // signed index.
  EXPECT_FALSE(ApplyDpiScale(path, static_cast<uint32_t>(-1), log_));
  EXPECT_EQ(Lines(Logger::Error),
            (std::vector<std::string>{"DPI apply: absoluteIdx 12 out of range [0,12)",
                                      "DPI apply: absoluteIdx 4294967295 out of range [0,12)"}));
  EXPECT_TRUE(win32::sim::Calls("QueryDisplayConfig").empty());
  EXPECT_TRUE(Steps().empty());
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(DisplayDpiTest, ASourceListedOnlyAtTheSecondAttemptIsFoundAfterOneWait) {
  win32::sim::SetMonitors({Monitor(0, {100, 0, 0, 5})});
  // Taken before the list is emptied, because the path cannot be looked up once the monitor is
  // gone.
  const auto path = PathOf(u"\\\\.\\DISPLAY1");
  win32::sim::SetMonitors({});
  // Brings the monitor back during the first sleep, between the failed lookup and the second
  // attempt.
  onSleep_ = [&] {
    win32::sim::SetMonitors({Monitor(0, {100, 0, 0, 5})});
    onSleep_ = nullptr;
  };
  EXPECT_TRUE(ApplyDpiScale(path, 2, log_));
  // 500 ms after the lookup that found nothing, then 100 ms before the second attempt's read back.
  EXPECT_EQ(sleeps_, (std::vector<win32::DWORD>{500, 100}));
  EXPECT_EQ(Lines(Logger::Info),
            std::vector<std::string>{"DPI apply: source not yet resolvable for " +
                                     WideToUtf8(path) + " (attempt 0)"});
  // The display starts at index 0 with step 0, so index 2 is two steps up from the recommended
  // scale.
  EXPECT_EQ(Steps(), std::vector<int32_t>{2});
}

TEST_F(DisplayDpiTest, TwoFailedAttemptsEndWithTheErrorLine) {
  win32::sim::SetMonitors({Monitor(0, {100, 0, 0, 5})});
  const auto path = PathOf(u"\\\\.\\DISPLAY1");
  const std::string name = WideToUtf8(path);
  // A refused set, then a read back that does not answer.
  win32::sim::FailNext("DisplayConfigSetDeviceInfo", win32::ERROR_GEN_FAILURE);
  // The first sleep follows the refused set; the second comes just before the read back. Injecting
  // the failure there spares the read at the start of the second attempt, which has to succeed for
  // the set to be reached.
  onSleep_ = [&] {
    if (sleeps_.size() == 2) win32::sim::FailNext("GetDpiForMonitor", 0x80070057);
  };
  EXPECT_FALSE(ApplyDpiScale(path, 3, log_));
  EXPECT_EQ(sleeps_, (std::vector<win32::DWORD>{500, 100}));
  // Both attempts ask for step 3, since the refused set left the display at index 0.
  EXPECT_EQ(Steps(), (std::vector<int32_t>{3, 3}));
  EXPECT_EQ(
      Lines(Logger::Error),
      (std::vector<std::string>{"DisplayConfigSetDeviceInfo(SET_DPI_SCALE) failed: 31",
                                "DPI apply: failed after retry for " + name + " (target idx 3)"}));
  // The -1 stands for a read back without an answer, so even an accepted set counts as failed when
  // it cannot be verified.
  EXPECT_EQ(Lines(Logger::Info).back(),
            "DPI apply: verify mismatch for " + name + " (want idx 3, got -1) - retry");
}

}  // namespace
}  // namespace zarn::DisplayTools
