/*
 * Runs UpdateChecker on a simulated Windows process layer and judges it by the updater command
 * lines it launched, its log lines and the time it stored. The fixture registers a fake updater
 * and gives the checker a time source driven by a manual clock, so intervals pass without waiting.
 * Tests write the shared values first, then act on a checker and compare its launches in order.
 * They cover the channel table, the URL query, the timer, the gates of the silent check and the
 * interactive starts that ignore those gates.
 */
#include "zarn/connect/app/UpdateChecker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "win32/ProcessesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/config/SharedValues.h"
#include "zarn/config/testing/ScopedQtSettingsPath.h"
#include "zarn/platform/win/core/OSVersion.h"

namespace zarn {
namespace {

using Args = std::vector<std::string>;

// Qt allows one application object per process, so the first fixture creates it and later ones
// find it. The arguments are static because QCoreApplication refers to them for as long as it
// lives.
void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "zarn_connect_app_tests";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);  // lives for the test program
}

// Builds the expected query without the Url class: absent parts are skipped and the rest joined in
// key order. For example, "999", "1.2" and true give g=999&m=1&v=1.2.
std::string Query(const std::string& group, const std::string& version, bool manual) {
  std::vector<std::string> items;
  if (!group.empty()) items.push_back("g=" + group);
  if (manual) items.push_back("m=1");
  if (!version.empty()) items.push_back("v=" + version);
  std::string q;
  for (const auto& item : items) q += (q.empty() ? "" : "&") + item;
  return q;
}

class UpdateCheckerTest : public ::testing::Test {
 protected:
  UpdateCheckerTest() {
    EnsureApplication();
    // The fake updater just ends with exit code 0; the tests look only at how it was started.
    win32::sim::SetSystemProgram("ZarnUpdater.exe", [](const Args&) { return 0u; });
  }

  // Each call gives a new checker over the same stored settings. The division by 1000 turns the
  // clock's microseconds into the milliseconds Qt expects.
  std::unique_ptr<UpdateChecker> MakeChecker() {
    return std::make_unique<UpdateChecker>(Logger::Instance()->CreateComponent("test", {}), [] {
      return QDateTime::fromMSecsSinceEpoch(
          static_cast<qint64>(TimeVal::Now().TotalMicroseconds() / 1000), Qt::UTC);
    });
  }
  // The arguments of each updater start, in order.
  std::vector<Args> Starts() {
    // Launches of other programs are skipped. The path in the first argument is checked here and
    // dropped, so tests compare only the switches.
    std::vector<Args> starts;
    for (const auto& launch : win32::sim::LaunchedProcesses())
      if (launch.program.ends_with("ZarnUpdater.exe")) {
        // The child's own argv: its path first, beside the host executable.
        EXPECT_EQ(launch.arguments.at(0),
                  (QCoreApplication::applicationDirPath() + "/ZarnUpdater.exe").toStdString());
        starts.emplace_back(launch.arguments.begin() + 1, launch.arguments.end());
      }
    return starts;
  }
  // Expects no rollout group, so it fits only tests that leave UpdateRolloutGroup unset.
  std::string Url(const char* channel, bool manual = false) {
    return "https://downloads.example.com/downloads/connect/connect-win-" + std::string(channel) +
           "-relmgr.txt?" + Query("", GetAppVersionString(), manual);
  }
  // Reads through a separate QSettings object, which also checks the organization and application
  // names the checker writes under. The result is invalid while no check has been stored.
  QVariant Stored() {
    return QSettings(QSettings::UserScope, "Zarn Desktop", "Connect")
        .value("LastAutoUpdateCheckTime");
  }

  // Declared first, so the simulated system is set up before the other members and torn down after
  // them.
  win32::sim::ScopedSimRoot root_;
  test::ScopedQtSettingsPath settings_;
  test::ScopedLogCapture log_;
  // Seconds since the epoch at the start of each test; the expected stored times count from here.
  test::ManualClock clock_{TimeVal(1'800'000'000, 0)};
};

TEST_F(UpdateCheckerTest, ChannelTable) {
  struct Case {
    const char* updateType;
    const char* name;
    int64_t periodMs;
    int64_t intervalS;
  };
  // The period is the interval times 2000, as in 32400 to 64800000. The rows "7" and "x" show that
  // a number past the table and a value that is no number both fall back to prod.
  for (const Case& c : {Case{"0", "prod", 64800000, 32400}, Case{"1", "beta", 21600000, 10800},
                        Case{"2", "alpha", 3600000, 1800}, Case{"3", "canary", 180000, 90},
                        Case{"7", "prod", 64800000, 32400}, Case{"x", "prod", 64800000, 32400}}) {
    SCOPED_TRACE(c.updateType);
    ASSERT_TRUE(WriteSharedValue("UpdateType", c.updateType));
    const uint32_t channel = UpdateChecker::CurrentChannel();
    EXPECT_STREQ(UpdateChecker::ChannelName(channel), c.name);
    EXPECT_EQ(UpdateChecker::TimerPeriodMs(channel), c.periodMs);
    EXPECT_EQ(UpdateChecker::MinimumIntervalSeconds(channel), c.intervalS);
    EXPECT_EQ(MakeChecker()->GetUpdateCheckUrl(false).toStdString(), Url(c.name));
  }
}

TEST_F(UpdateCheckerTest, UrlQueryKeepsGroupsBelowAThousandInKeyOrder) {
  EXPECT_EQ(UpdateChecker::BuildUpdateCheckUrl(1, 999, "1.2.3.4", true).ToString(),
            "https://downloads.example.com/downloads/connect/connect-win-beta-relmgr.txt"
            "?g=999&m=1&v=1.2.3.4");
  // Group 0 must stay in the query, while an empty version and an automatic check drop v and m.
  EXPECT_EQ(UpdateChecker::BuildUpdateCheckUrl(0, 0, "", false).ToString(),
            "https://downloads.example.com/downloads/connect/connect-win-prod-relmgr.txt?g=0");
  const std::string version = GetAppVersionString();
  // Pairs a stored value with the group expected in the query: 999 is the last that counts, and an
  // empty group means g is left out.
  const std::initializer_list<std::pair<const char*, const char*>> groups = {
      {"999", "999"}, {"1000", ""}, {"-1", ""}, {"abc", ""}};
  for (auto [stored, group] : groups) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(WriteSharedValue("UpdateRolloutGroup", stored));
    const std::string url = MakeChecker()->GetUpdateCheckUrl(true).toStdString();
    EXPECT_EQ(url.substr(url.find('?') + 1), Query(group, version, true));
  }
}

TEST_F(UpdateCheckerTest, StartWhenDueStartsTheUpdaterTwiceAndTheChannelsTimer) {
  ASSERT_TRUE(WriteSharedValue("SilentUpdateInstall", "1"));
  ASSERT_TRUE(WriteSharedValue("UpdateType", "3"));
  auto checker = MakeChecker();
  checker->Start();
  // The retry setting must come first. The silent check follows in the same call because no time
  // is stored yet, which makes it due.
  EXPECT_EQ(Starts(),
            (std::vector<Args>{{"/set", "retryattempts", "8"},
                               {"/silentall", "-nogui", "-nofreqcheck", "-url", Url("canary")}}));
  EXPECT_TRUE(checker->timer().isActive());
  EXPECT_FALSE(checker->timer().isSingleShot());
  EXPECT_EQ(checker->timer().interval(), 180000);
  EXPECT_EQ(checker->timer().timerType(), Qt::VeryCoarseTimer);
}

TEST_F(UpdateCheckerTest, MinimumIntervalMeasuredInUtcExactlyAtTheIntervalIsSkipped) {
  ASSERT_TRUE(WriteSharedValue("SilentUpdateInstall", "1"));
  ASSERT_TRUE(WriteSharedValue("UpdateType", "3"));
  auto checker = MakeChecker();
  checker->CheckAndInstallSilentUpdate();
  ASSERT_EQ(Starts().size(), 1u);
  const QDateTime first = Stored().toDateTime();
  EXPECT_EQ(first.timeSpec(), Qt::UTC);
  EXPECT_EQ(first.toSecsSinceEpoch(), 1'800'000'000);

  // Exactly 90 s after the first check equals canary's minimum, which is still too early.
  clock_.AdvanceMs(90'000);
  checker->CheckAndInstallSilentUpdate();
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_TRUE(log_->Contains("Skipping update check, minimum interval has not expired."));
  // A skipped check must not move the stored time, or frequent calls could keep postponing the
  // next real check.
  EXPECT_EQ(Stored().toDateTime(), first);

  // Now 91 s have passed since the first check, so this one runs and stores its own time.
  clock_.AdvanceMs(1'000);
  MakeChecker()->CheckAndInstallSilentUpdate();  // the stored time outlives the checker
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_EQ(Stored().toDateTime().toSecsSinceEpoch(), 1'800'000'091);
}

TEST_F(UpdateCheckerTest, DisabledOrSuppressedChecksStartNothingAndKeepTheStoredTime) {
  // SilentUpdateInstall is not written yet, so this check stops at the first gate.
  auto checker = MakeChecker();
  checker->CheckAndInstallSilentUpdate();
  EXPECT_TRUE(log_->Contains("Skipping update check, silent installs are disabled"));

  ASSERT_TRUE(WriteSharedValue("SilentUpdateInstall", "1"));
  checker->suppressed = true;
  checker->CheckAndInstallSilentUpdate();
  EXPECT_TRUE(log_->Contains("Silent install is temporarily suppressed - delaying checking"));
  EXPECT_TRUE(Starts().empty());
  EXPECT_FALSE(Stored().isValid());

  // Neither skipped check stored a time, so this one is due without advancing the clock.
  checker->suppressed = false;
  checker->CheckAndInstallSilentUpdate();
  EXPECT_TRUE(log_->Contains("Checking for updates"));
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(UpdateCheckerTest, InteractiveStartsIgnoreTheSilentRules) {
  auto checker = MakeChecker();
  // With the flag set and SilentUpdateInstall unset, a silent check would be stopped twice over.
  checker->suppressed = true;
  checker->CheckForUpdateWithUIInstaller();
  checker->ManualUpdateCheckWithUI();
  EXPECT_EQ(Starts(), (std::vector<Args>{{"/silent", "-url", Url("prod")},
                                         {"/checknow", "-url", Url("prod", true)}}));
  // An interactive start does not count as a check, so it does not delay the next silent one.
  EXPECT_FALSE(Stored().isValid());
}

}  // namespace
}  // namespace zarn
