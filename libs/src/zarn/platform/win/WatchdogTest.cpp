/*
 * Tests the watchdog's miss counting, late-wake rule, restart and refusal of tiny intervals. Most
 * cases run a ManualWatchdog on a manual clock, stepping time and heartbeats from the test thread
 * while the check loop runs on its own; two use the real wait. Results are read from the
 * FailureDetected count and from the captured log lines. Since the signal is emitted on the check
 * thread, the counters are atomic and are declared before the watchdog that uses them.
 */
#include "zarn/platform/win/Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/platform/win/testing/ManualWatchdog.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

using test::ManualWatchdog;

class WatchdogTest : public ::testing::Test {
 protected:
  // Keeps only the watchdog's own component and drops its Debug lines, which are written at every
  // heartbeat and check.
  std::vector<std::string> WarningsAndErrors() {
    std::vector<std::string> out;
    for (const auto& line : capture_->Lines()) {
      if (line.component == "watchdog" && line.level >= Logger::Warn) out.push_back(line.message);
    }
    return out;
  }

  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  test::ManualClock clock_;
};

constexpr const char* kMissed = "Missed heartbeat";
constexpr const char* kFailure = "Watchdog detected failure";
constexpr const char* kSkipped = "Skipping heartbeat check due to jitter or sleep";

struct Scenario {
  const char* name;
  // "hb": a heartbeat; a number: advance the clock by that many seconds.
  std::vector<std::string> steps;
  // Expected FailureDetected emissions: each miss from the second in a row adds one, so four
  // silent checks give 3.
  int failures;
  std::vector<std::string> lines;  // WARN and ERROR lines, in order
};

TEST_F(WatchdogTest, ChecksOnTheIntervalAsTheServiceUsesIt) {
  std::vector<std::string> steadyBeats;
  // 40 steps of 15 s make 600 s, or 20 checks, each with a heartbeat since the one before.
  for (int i = 0; i < 40; ++i) steadyBeats.insert(steadyBeats.end(), {"15", "hb"});

  // With a 30 s interval, 15 + 10 + 4 = 29 s reaches no check. A wake at 35 s still checks,
  // because the loop skips only when it is later than interval plus tolerance.
  const Scenario scenarios[] = {
      {"heartbeat every 15 s", steadyBeats, 0, {}},
      {"no heartbeats",
       {"30", "30", "30", "30"},
       3,
       {kMissed, kMissed, kFailure, kMissed, kFailure, kMissed, kFailure}},
      {"a heartbeat resets the misses",
       {"30", "hb", "30", "30", "hb", "30"},
       0,
       {kMissed, kMissed}},
      {"half an interval is no check", {"15", "10", "4"}, 0, {}},
      // 36 s after the wait began is more than 5 s late: no check, the miss already counted
      // stays and the heartbeat before it is seen by the next check.
      {"late wake keeps the misses", {"30", "36", "30"}, 1, {kMissed, kSkipped, kMissed, kFailure}},
      {"late wake leaves the heartbeat to the next check",
       {"30", "hb", "36", "30", "30"},
       0,
       {kMissed, kSkipped, kMissed}},
      {"exactly 5 s late still checks", {"35", "35"}, 1, {kMissed, kMissed, kFailure}},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The capture is shared by all scenarios, so lines of the previous one must go.
    capture_->Clear();
    std::atomic<int> failures{0};
    ManualWatchdog dog(log_, clock_);
    dog.FailureDetected.connect([&] { ++failures; });
    dog.Start(TimeVal::FromSeconds(30));
    // The loop reads its start time just before waiting; moving the clock earlier would shift the
    // first check.
    ASSERT_TRUE(dog.AwaitWaits(1));
    for (const std::string& step : s.steps) {
      if (step == "hb") {
        dog.Heartbeat();
      } else {
        dog.Advance(TimeVal::FromSeconds(std::stoul(step)));
      }
    }
    // Joins the check thread, so no count or log line can arrive after the comparisons below.
    dog.Stop();
    EXPECT_EQ(failures.load(), s.failures);
    EXPECT_EQ(WarningsAndErrors(), s.lines);
  }
}

TEST_F(WatchdogTest, RestartBeginsAFreshCount) {
  std::atomic<int> failures{0};
  ManualWatchdog dog(log_, clock_);
  dog.FailureDetected.connect([&] { ++failures; });
  dog.Start(TimeVal::FromSeconds(30));
  ASSERT_TRUE(dog.AwaitWaits(1));
  dog.Advance(TimeVal::FromSeconds(30));  // one miss
  dog.Start(TimeVal::FromSeconds(30));    // misses start again from zero
  // Waits are counted across the restart: the first, the one after the miss, and the new thread's
  // first.
  ASSERT_TRUE(dog.AwaitWaits(3));
  dog.Advance(TimeVal::FromSeconds(30));
  // Had the earlier miss carried over, this check would have been the second in a row and reported
  // a failure.
  EXPECT_EQ(failures.load(), 0);
  dog.Advance(TimeVal::FromSeconds(30));
  EXPECT_EQ(failures.load(), 1);
}

// The real wait: a long interval does not hold up Stop, a short one reports on its own.
TEST_F(WatchdogTest, RealClockStopsPromptlyAndReports) {
  Watchdog idle(log_);
  idle.Start(TimeVal::FromSeconds(3600));
  idle.Stop();
  // With the thread already joined, a second Stop returns at once.
  idle.Stop();

  // Declared before dog, so that dog's destructor joins the check thread before the event goes
  // away.
  Event failed;
  Watchdog dog(log_);
  dog.FailureDetected.connect([&] { failed.Set(); });
  dog.Start(TimeVal::FromMilliseconds(1));
  EXPECT_TRUE(failed.Wait(TimeVal::FromSeconds(30), false));
}

TEST_F(WatchdogTest, IntervalBelowOneMillisecondIsRefused) {
  std::atomic<int> failures{0};
  Watchdog dog(log_);
  dog.FailureDetected.connect([&] { ++failures; });
  // 999 microseconds come to 0 whole milliseconds, so Start logs the error and creates no thread.
  dog.Start(TimeVal(0, 999));
  dog.Stop();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(WarningsAndErrors(),
            std::vector<std::string>{"Watchdog interval must be at least 1 ms"});
}

}  // namespace
}  // namespace zarn
