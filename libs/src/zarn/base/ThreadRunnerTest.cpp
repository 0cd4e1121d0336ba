#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "zarn/base/DelayedTaskQueue.h"
#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

using test::ManualClock;
using test::ManualRunner;

TEST(TimeValTest, NormalisesComparesAndConverts) {
  EXPECT_EQ(TimeVal::FromMicroseconds(2500000), TimeVal(2, 500000));
  EXPECT_EQ(TimeVal(1, 600000) + TimeVal(0, 700000), TimeVal(2, 300000));
  EXPECT_LT(TimeVal(1, 999999), TimeVal(2, 0));
  EXPECT_EQ(TimeVal::Until(TimeVal(1, 0), TimeVal(2, 0)), TimeVal());
  EXPECT_EQ(TimeVal::Until(TimeVal(2, 0), TimeVal(1, 500000)), TimeVal(0, 500000));
  EXPECT_EQ(TimeVal::FromMicroseconds(1999).ToMilliseconds(), 1u);
  const TimeVal earlier = TimeVal::Now();
  const TimeVal later = TimeVal::Now();
  EXPECT_LE(earlier, later);
}

TEST(DelayedTaskQueueTest, DueTimeThenPostingOrder) {
  ManualClock clock;
  DelayedTaskQueue queue;
  std::vector<char> order;
  queue.Push([&] { order.push_back('A'); }, TimeVal::FromMilliseconds(50));
  queue.Push([&] { order.push_back('B'); }, TimeVal());
  queue.Push([&] { order.push_back('C'); }, TimeVal::FromMilliseconds(50));
  queue.Push([&] { order.push_back('D'); }, TimeVal::FromMilliseconds(10));
  EXPECT_TRUE(queue.RunNextIfDue());
  EXPECT_FALSE(queue.RunNextIfDue());
  EXPECT_EQ(queue.TimeUntilNext(), TimeVal::FromMilliseconds(10));
  clock.AdvanceMs(60);
  EXPECT_EQ(queue.TimeUntilNext(), TimeVal());  // overdue reads as zero
  while (queue.RunNextIfDue()) {
  }
  EXPECT_EQ(order, (std::vector<char>{'B', 'D', 'A', 'C'}));
  EXPECT_FALSE(queue.TimeUntilNext().has_value());
}

// A turn of the runner loop: the tasks posted without a delay first, then the timed ones due by
// then; a post without a delay falls in behind a timed task that is due already; a task that
// stops the loop leaves the rest queued, first in line, and tasks posted during the turn wait
// for the next one.
TEST(DelayedTaskQueueTest, RunDueRunsATurnInOrderAndStopsWhenAsked) {
  ManualClock clock;
  DelayedTaskQueue queue;
  std::vector<char> order;
  bool running = true;
  queue.Push([&] { order.push_back('T'); }, TimeVal::FromMilliseconds(10));
  queue.Push([&] { order.push_back('A'); }, TimeVal());  // before T: nothing is due yet
  clock.AdvanceMs(10);
  queue.Push([&] { order.push_back('B'); }, TimeVal());  // T is due: B falls in behind it
  queue.Push([&] { order.push_back('L'); }, TimeVal::FromMilliseconds(5));
  queue.Push(
      [&] {
        order.push_back('C');
        queue.Push([&] { order.push_back('N'); }, TimeVal());
      },
      TimeVal());
  EXPECT_EQ(queue.NextDue(), TimeVal());
  EXPECT_EQ(queue.RunDue(running), 4u);
  EXPECT_EQ(order, (std::vector<char>{'A', 'T', 'B', 'C'}));
  EXPECT_EQ(queue.RunDue(running), 1u);
  EXPECT_EQ(order.back(), 'N');
  EXPECT_EQ(queue.NextDue(), TimeVal::Now() + TimeVal::FromMilliseconds(5));

  order.clear();
  queue.Push([&] { order.push_back('X'); }, TimeVal());
  queue.Push(
      [&] {
        order.push_back('S');
        running = false;
      },
      TimeVal());
  queue.Push([&] { order.push_back('Y'); }, TimeVal());
  EXPECT_EQ(queue.RunDue(running), 2u);
  queue.Push([&] { order.push_back('Z'); }, TimeVal());
  running = true;
  clock.AdvanceMs(5);
  EXPECT_EQ(queue.RunDue(running), 3u);
  EXPECT_EQ(order, (std::vector<char>{'X', 'S', 'Y', 'Z', 'L'}));
  EXPECT_FALSE(queue.NextDue().has_value());
}

TEST(DelayedTaskQueueTest, SubMillisecondRemainderNeverRunsEarly) {
  ManualClock clock;
  DelayedTaskQueue queue;
  bool ran = false;
  queue.Push([&] { ran = true; }, TimeVal::FromMicroseconds(1999));
  // A timer in whole milliseconds wakes after 1 ms: nothing may run yet.
  clock.AdvanceMs(queue.TimeUntilNext()->ToMilliseconds());
  EXPECT_FALSE(queue.RunNextIfDue());
  EXPECT_EQ(queue.TimeUntilNext(), TimeVal::FromMicroseconds(999));
  EXPECT_EQ(queue.TimeUntilNext()->ToMilliseconds(), 0u);
  clock.AdvanceUs(999);
  EXPECT_TRUE(queue.RunNextIfDue());
  EXPECT_TRUE(ran);
}

TEST(DelayedTaskQueueTest, DestructionDestroysPendingTasksUnrun) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    DelayedTaskQueue queue;
    for (int i = 0; i < 10; ++i) queue.Push([token, &ran] { ++ran; }, TimeVal::FromSeconds(60));
    EXPECT_EQ(token.use_count(), 11);
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(ran, 0);
}

TEST(ManualRunnerTest, AdvanceRunsTasksAtTheirDueTimes) {
  ManualClock clock;
  ManualRunner runner(clock);
  std::vector<std::pair<char, uint64_t>> seen;
  const uint64_t start = clock.Now().TotalMicroseconds();
  auto note = [&](char c) { seen.emplace_back(c, clock.Now().TotalMicroseconds() - start); };
  runner.RunAsync([&] { note('A'); }, TimeVal::FromMilliseconds(50));
  runner.RunAsync([&] { note('B'); });
  runner.RunAsync([&] { note('C'); }, TimeVal::FromMilliseconds(50));
  runner.RunAsyncAt([&] { note('P'); }, clock.Now());  // due already: runs when free
  EXPECT_EQ(runner.RunUntilIdle(), 2u);
  runner.AdvanceMs(49);
  EXPECT_EQ(seen.size(), 2u);
  runner.AdvanceMs(1);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair('B', uint64_t{0}));
  EXPECT_EQ(seen[1], std::make_pair('P', uint64_t{0}));
  EXPECT_EQ(seen[2], std::make_pair('A', uint64_t{50000}));
  EXPECT_EQ(seen[3], std::make_pair('C', uint64_t{50000}));
}

TEST(ManualRunnerTest, TaskPostedFromATaskRunsAfterItNeverInline) {
  ManualClock clock;
  ManualRunner runner(clock);
  std::vector<int> order;
  runner.RunAsync([&] {
    runner.RunAsync([&] { order.push_back(2); });
    order.push_back(1);
  });
  runner.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TrackedRunnerTest, CancelAndDestructionDropPendingTasks) {
  ManualClock clock;
  ManualRunner runner(clock);
  int ran = 0;
  {
    TrackedRunner tracked(&runner);
    tracked.RunAsync([&] { ++ran; });
    tracked.Cancel();
    tracked.RunAsync([&] { ran += 10; });  // a fresh token after Cancel
    runner.RunUntilIdle();
    EXPECT_EQ(ran, 10);
    tracked.RunAsync([&] { ran += 100; });
  }
  runner.RunUntilIdle();  // already due, but its holder is gone
  EXPECT_EQ(ran, 10);
}

TEST(TrackedRunnerTest, RunSyncTrackedSkipsExpiredTokenButReturns) {
  auto runner = ThreadRunnerStdThread::Create("test", ThreadPriority::Normal);
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> weak = token;
  bool ran = false;
  token.reset();
  runner->RunSyncTracked<int>([&] { ran = true; }, weak);
  EXPECT_FALSE(ran);
}

TEST(EventTest, ZeroTimeoutTestsAndResetClears) {
  Event event;
  EXPECT_FALSE(event.Wait(TimeVal(), false));
  event.Set();
  EXPECT_TRUE(event.Wait(TimeVal(), true));
  EXPECT_FALSE(event.Wait(TimeVal(), false));
  event.Set();
  EXPECT_TRUE(event.Wait(TimeVal::FromSeconds(1), false));
  EXPECT_TRUE(event.Wait(TimeVal(), false));  // not reset
  // A huge time-out saturates instead of overflowing.
  EXPECT_TRUE(event.Wait(TimeVal(INT64_MAX / 2000000, 0), true));
}

// A timed wait that finds or gets the event set clears it when asked to, whatever the time-out:
// a runner's loop waits with a time-out when a delayed task is queued, and an event left set
// would make that loop spin instead of sleeping.
TEST(EventTest, TimedWaitWithResetClears) {
  const TimeVal timeouts[] = {TimeVal::FromMilliseconds(1), TimeVal::FromSeconds(30),
                              TimeVal(INT64_MAX / 2000000, 0)};
  for (const TimeVal& timeout : timeouts) {
    SCOPED_TRACE(timeout.TotalMicroseconds());
    Event event;
    event.Set();
    EXPECT_TRUE(event.Wait(timeout, true));
    EXPECT_FALSE(event.Wait(TimeVal(), false));

    // Set by another thread while the wait is under way (or just before it), with the waiters
    // woken under the lock or after it.
    for (const bool outside : {false, true}) {
      std::thread setter([&event, outside] {
        if (outside)
          event.SetOutsideLock();
        else
          event.Set();
      });
      EXPECT_TRUE(event.Wait(TimeVal::FromSeconds(30), true));
      setter.join();
      EXPECT_FALSE(event.Wait(TimeVal(), false));
    }
  }
}

TEST(ThreadRunnerStdThreadTest, RunsInDueOrderOnItsOwnThread) {
  auto runner = ThreadRunnerStdThread::Create("test", ThreadPriority::Normal);
  std::mutex m;
  std::vector<char> order;
  Event done;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> lock(m);
    order.push_back(c);
  };
  runner->RunAsync([&] { note('A'); }, TimeVal::FromMilliseconds(50));
  runner->RunAsync([&] { note('B'); });
  runner->RunAsync(
      [&] {
        note('C');
        done.Set();
      },
      TimeVal::FromMilliseconds(50));
  ASSERT_TRUE(done.Wait(TimeVal::FromSeconds(10), false));
  EXPECT_EQ(order, (std::vector<char>{'B', 'A', 'C'}));
}

// The sleep after a task is measured from when the task ended: a task that ran long (here it
// moves the clock past the next due time) must not delay the next one by its own duration.
TEST(ThreadRunnerStdThreadTest, LongTaskDoesNotPushBackTheNextDueTask) {
  ManualClock clock;
  auto runner = ThreadRunnerStdThread::Create("test", ThreadPriority::Normal);
  Event done;
  runner->RunAsyncAt([&] { done.Set(); }, clock.Now() + TimeVal::FromSeconds(30));
  runner->RunAsync([&] { clock.Advance(TimeVal::FromSeconds(60)); });
  EXPECT_TRUE(done.Wait(TimeVal::FromSeconds(10), false));
}

TEST(ThreadRunnerStdThreadTest, RunSyncInlineOnOwnThreadAndWaitsFromOthers) {
  auto runner = ThreadRunnerStdThread::Create("test", ThreadPriority::Normal);
  EXPECT_FALSE(runner->IsCurrent());
  std::vector<int> order;
  std::vector<int> inside;
  runner->RunSync([&] {
    EXPECT_TRUE(runner->IsCurrent());
    runner->RunAsync([&] { order.push_back(3); });
    runner->RunSync([&] { order.push_back(1); });  // nested: inline
    order.push_back(2);
    inside = order;  // the posted task cannot have run yet: it waits for this one
  });
  EXPECT_EQ(inside, (std::vector<int>{1, 2}));
  runner->RunSync([] {});  // returns after the earlier post ran
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadRunnerStdThreadTest, DestroyedWithTenPendingTasksRunsNoneAndDestroysAll) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  auto runner = ThreadRunnerStdThread::Create("test", ThreadPriority::Normal);
  for (int i = 0; i < 10; ++i) runner->RunAsync([token, &ran] { ++ran; }, TimeVal::FromSeconds(1));
  runner.reset();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ThreadRunnerStdThreadTest, QuitInsideOwnTaskFinishesItAndRunsNothingMore) {
  auto runner = ThreadRunnerStdThread::Create("test", ThreadPriority::Normal);
  std::atomic<int> after{0};
  Event finished;
  runner->RunAsync([&] {
    runner->RunAsync([&] { ++after; });
    runner->Quit();  // must not block
    finished.Set();
  });
  ASSERT_TRUE(finished.Wait(TimeVal::FromSeconds(10), false));
  runner.reset();
  EXPECT_EQ(after, 0);
}

TEST(ThreadRunnerStdThreadTest, QuitFromAnotherThreadRunsDueTasksAndDropsLaterOnes) {
  auto runner = ThreadRunnerStdThread::Create("test", ThreadPriority::Normal);
  std::atomic<int> due{0}, later{0};
  runner->RunAsync([&] { ++due; });
  runner->RunAsync([&] { ++later; }, TimeVal::FromSeconds(1));
  runner->Quit();
  EXPECT_EQ(due, 1);
  EXPECT_EQ(later, 0);
}

}  // namespace
}  // namespace zarn
