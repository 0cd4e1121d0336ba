/*
 * Drives a RunnerPoller with a manual clock and runner, so that seconds of polling pass at once
 * and start times can be compared exactly. The fixture's callback notes its start time, advances
 * the clock by work_ms_ to imitate slow work, then calls on_run_ if it is set. A test sets those
 * two, starts the poller, advances the runner and compares runs_ with the expected schedule.
 */
#include "zarn/base/RunnerPoller.h"

#include <gtest/gtest.h>

#include <vector>

#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

using test::ManualClock;
using test::ManualRunner;

// A poller with a 1 s interval on the manual runner that notes the start time (ms since the
// fixture began) of every run; `work_ms` is how long each callback takes.
class RunnerPollerTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(); }
  void Configure() {
    poller_.Configure(&runner_, TimeVal::FromSeconds(1), [this] {
      runs_.push_back(ElapsedMs());
      clock_.AdvanceMs(work_ms_);
      if (on_run_) on_run_();
    });
  }
  uint64_t ElapsedMs() const { return (clock_.Now().TotalMicroseconds() - start_) / 1000; }

  ManualClock clock_;
  ManualRunner runner_{clock_};
  // Read from clock_, so it has to stay declared after it.
  const uint64_t start_ = clock_.Now().TotalMicroseconds();
  // Declared after runner_, so it is destroyed while its runner still exists.
  RunnerPoller poller_;
  std::vector<uint64_t> runs_;
  uint64_t work_ms_ = 0;
  std::function<void()> on_run_;
};

TEST_F(RunnerPollerTest, FixedRateUnaffectedByCallbackDuration) {
  work_ms_ = 300;
  poller_.StartWithInitialDelay(TimeVal::FromSeconds(1));
  poller_.StartWithInitialDelay(TimeVal::FromMilliseconds(10));  // already running: ignored
  runner_.AdvanceMs(3500);
  // A schedule counted from the end of each 300 ms callback would give 1000, 2300 and so on.
  EXPECT_EQ(runs_, (std::vector<uint64_t>{1000, 2000, 3000}));
  EXPECT_TRUE(poller_.IsRunning());
}

TEST_F(RunnerPollerTest, LongCallbackDropsMissedPeriods) {
  work_ms_ = 3500;
  poller_.StartWithInitialDelay(TimeVal::FromSeconds(1));
  runner_.AdvanceMs(1000);  // first run, returning at 4500
  work_ms_ = 0;
  runner_.AdvanceMs(2000);
  // The next run is counted from the return at 4500, hence 5500 and 6500; the due times 2000, 3000
  // and 4000 get no run.
  EXPECT_EQ(runs_, (std::vector<uint64_t>{1000, 5500, 6500}));
}

TEST_F(RunnerPollerTest, StopThenStartRunsOnlyTheNewSchedule) {
  poller_.StartWithInitialDelay(TimeVal::FromSeconds(1));
  runner_.AdvanceMs(500);
  poller_.Stop();
  EXPECT_FALSE(poller_.IsRunning());
  poller_.StartWithInitialDelay(TimeVal::FromMilliseconds(800));
  runner_.AdvanceMs(2500);
  // 500 + 800 = 1300, then one interval more. The dropped schedule would have shown up at 1000.
  EXPECT_EQ(runs_, (std::vector<uint64_t>{1300, 2300}));
}

TEST_F(RunnerPollerTest, StopOrRestartFromInsideTheCallback) {
  on_run_ = [this] { poller_.Stop(); };
  poller_.StartWithInitialDelay(TimeVal::FromSeconds(1));
  runner_.AdvanceMs(5000);
  EXPECT_EQ(runs_, (std::vector<uint64_t>{1000}));
  EXPECT_FALSE(runner_.HasPending());

  // Restarting from the callback keeps exactly one schedule: the new one.
  runs_.clear();
  bool restarted = false;
  on_run_ = [this, &restarted] {
    // Without this every run would restart the poller, and runs would follow 200 ms apart.
    if (restarted) return;
    restarted = true;
    poller_.Stop();
    poller_.StartWithInitialDelay(TimeVal::FromMilliseconds(200));
  };
  poller_.StartWithInitialDelay(TimeVal::FromSeconds(1));
  runner_.AdvanceMs(2500);
  // The clock stood at 5000: 6000 is the first run, 6200 the restart's, 7200 one interval on. A
  // surviving old schedule would add 7000.
  EXPECT_EQ(runs_, (std::vector<uint64_t>{6000, 6200, 7200}));
}

TEST_F(RunnerPollerTest, DestructionAndReconfigureDropPostedRuns) {
  {
    RunnerPoller scoped;
    int calls = 0;
    scoped.Configure(&runner_, TimeVal::FromSeconds(1), [&] { ++calls; });
    scoped.StartWithInitialDelay(TimeVal::FromSeconds(1));
  }
  runner_.AdvanceMs(2000);  // the destroyed poller's run is skipped (ASan would flag a call)

  poller_.StartWithInitialDelay(TimeVal::FromSeconds(1));
  Configure();  // stops
  EXPECT_FALSE(poller_.IsRunning());
  runner_.AdvanceMs(2000);
  EXPECT_TRUE(runs_.empty());
}

TEST_F(RunnerPollerTest, JitterDelaysEachLaterRunByUpToItsAmount) {
  poller_.Configure(
      &runner_, TimeVal::FromSeconds(1), [this] { runs_.push_back(ElapsedMs()); },
      TimeVal::FromMilliseconds(500));
  poller_.StartWithInitialDelay(TimeVal::FromSeconds(1));
  runner_.AdvanceMs(40000);
  // The 39000 ms after the first run hold at least 26 gaps of 1500.
  ASSERT_GE(runs_.size(), 26u);  // at most 1.5 s apart
  EXPECT_EQ(runs_[0], 1000u);
  bool spread = false;
  for (size_t i = 1; i < runs_.size(); ++i) {
    const uint64_t gap = runs_[i] - runs_[i - 1];
    // Jitter laid over a fixed grid would fail here: runs at 2400 and 3100 are only 700 apart.
    EXPECT_GE(gap, 1000u);
    EXPECT_LE(gap, 1500u);
    spread = spread || gap != runs_[1] - runs_[0];
  }
  EXPECT_TRUE(spread);
}

}  // namespace
}  // namespace zarn
