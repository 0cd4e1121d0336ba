/*
 * Drives the debouncer with a manual clock and runner, so each delay is stepped to the exact
 * millisecond and the order of runs is read from a list of numbers.
 */
#include "zarn/base/DebouncedCancelableRunner.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

using test::ManualClock;
using test::ManualRunner;

class DebouncedCancelableRunnerTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  ManualRunner runner_{clock_};
  // Optional so that a test can destroy it while the runner still holds its task.
  std::optional<DebouncedCancelableRunner> debounced_{std::in_place, &runner_};
  std::vector<int> ran_;
};

TEST_F(DebouncedCancelableRunnerTest, KeepsTheFirstOfABurstAtItsOwnDelay) {
  EXPECT_TRUE(debounced_->RunAsync([&] { ran_.push_back(1); }, TimeVal::FromSeconds(5)));
  runner_.AdvanceMs(1000);
  // Were this request taken, it would run at 1010 ms, and the check at 4999 ms would find it.
  EXPECT_FALSE(debounced_->RunAsync([&] { ran_.push_back(2); }, TimeVal::FromMilliseconds(10)));
  runner_.AdvanceMs(3999);
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(debounced_->IsPending());
  runner_.AdvanceMs(1);
  EXPECT_EQ(ran_, std::vector<int>{1});
  EXPECT_FALSE(debounced_->IsPending());
  runner_.AdvanceMs(10'000);
  EXPECT_EQ(ran_, std::vector<int>{1});
  // Once it has run, the next request is taken again.
  EXPECT_TRUE(debounced_->RunAsync([&] { ran_.push_back(3); }, TimeVal::FromSeconds(1)));
  runner_.AdvanceMs(1000);
  EXPECT_EQ(ran_, (std::vector<int>{1, 3}));
}

TEST_F(DebouncedCancelableRunnerTest, CancelDropsThePendingTaskAndFreesTheSlot) {
  debounced_->RunAsync([&] { ran_.push_back(1); }, TimeVal::FromSeconds(5));
  debounced_->Cancel();
  EXPECT_FALSE(debounced_->IsPending());
  // A new task after the cancel runs at its own delay; the cancelled one never does.
  EXPECT_TRUE(debounced_->RunAsync([&] { ran_.push_back(2); }, TimeVal::FromSeconds(7)));
  // At 5 s the cancelled task comes due while the new one is pending; it must neither run nor free
  // the slot.
  runner_.AdvanceMs(5000);
  EXPECT_TRUE(ran_.empty());
  runner_.AdvanceMs(2000);
  EXPECT_EQ(ran_, std::vector<int>{2});
  debounced_->Cancel();  // nothing pending: harmless
  runner_.AdvanceMs(10'000);
  EXPECT_EQ(ran_, std::vector<int>{2});
}

TEST_F(DebouncedCancelableRunnerTest, ATaskMayScheduleTheNextAndDestructionDropsIt) {
  std::function<void()> again = [&] {
    ran_.push_back(static_cast<int>(ran_.size()));
    // Accepted from inside the running task because the slot is freed before the task is called.
    // Runs at 1, 2 and 3 s record 0, 1 and 2.
    debounced_->RunAsync(again, TimeVal::FromSeconds(1));
  };
  debounced_->RunAsync(again, TimeVal::FromSeconds(1));
  runner_.AdvanceMs(3000);
  EXPECT_EQ(ran_, (std::vector<int>{0, 1, 2}));
  debounced_.reset();
  // The runner still holds the task due at 4 s, but its weak reference finds no state, so nothing
  // is added.
  EXPECT_TRUE(runner_.HasPending());
  runner_.AdvanceMs(5000);
  EXPECT_EQ(ran_.size(), 3u);
}

}  // namespace
}  // namespace zarn
