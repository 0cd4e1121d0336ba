#include "zarn/base/ThreadRunnerRtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zarn/base/Event.h"

namespace zarn {
namespace {

const TimeVal kGenerous = TimeVal::FromSeconds(10);

// Runs a function on an rtc thread and returns after it (the thread's blocking send).
void OnThread(rtc::Thread& thread, std::function<void()> fn) {
  struct Call : rtc::MessageHandler {
    void OnMessage(rtc::Message*) override { fn(); }
    std::function<void()> fn;
  } call;
  call.fn = std::move(fn);
  thread.Send(&call);
}

TEST(ThreadRunnerRtcTest, RunnerForFindsTheThreadsRunnerFromAnywhere) {
  rtc::Thread thread;
  ASSERT_TRUE(thread.Start());
  ThreadRunnerRtc* runner = ThreadRunnerRtc::RunnerFor(&thread);
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->thread(), &thread);
  EXPECT_FALSE(runner->IsCurrent());
  OnThread(thread, [&] {
    EXPECT_EQ(ThreadRunnerRtc::Current(), runner);
    EXPECT_EQ(ThreadRunnerRtc::RunnerFor(&thread), runner);  // inline on its own thread
    EXPECT_TRUE(runner->IsCurrent());
  });
  EXPECT_EQ(ThreadRunnerRtc::RunnerFor(&thread), runner);
  // A thread that is not an rtc thread gets a runner without a thread.
  EXPECT_EQ(ThreadRunnerRtc::Current()->thread(), nullptr);
  EXPECT_NE(ThreadRunnerRtc::Current(), runner);
}

TEST(ThreadRunnerRtcTest, TasksRunInDueOrderAndADelayFiresFromItsMessageAlone) {
  rtc::Thread thread;
  ASSERT_TRUE(thread.Start());
  ThreadRunnerRtc* runner = ThreadRunnerRtc::RunnerFor(&thread);
  std::vector<int> order;
  Event done;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration();
  runner->RunAsync(
      [&] {
        order.push_back(11);
        elapsed = std::chrono::steady_clock::now() - start;
        done.Set();
      },
      TimeVal::FromMilliseconds(300));
  for (int i = 0; i < 10; ++i) runner->RunAsync([&order, i] { order.push_back(i); });
  ASSERT_TRUE(done.Wait(kGenerous, false));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST(ThreadRunnerRtcTest, ABurstLeavesAtMostOneDelayedMessage) {
  rtc::Thread thread;
  ASSERT_TRUE(thread.Start());
  ThreadRunnerRtc* runner = ThreadRunnerRtc::RunnerFor(&thread);
  Event blocked, release, burst_done;
  runner->RunAsync([&] {
    blocked.Set();
    release.Wait(false);
  });
  ASSERT_TRUE(blocked.Wait(kGenerous, false));
  for (int i = 0; i < 50; ++i) runner->RunAsync([] {});
  runner->RunAsync([&] { burst_done.Set(); });
  runner->RunAsync([] {}, TimeVal::FromSeconds(60));
  // The running turn's wake-up covers the burst: the posts queue no message of their own.
  EXPECT_EQ(thread.size(), 0u);
  release.Set();
  ASSERT_TRUE(burst_done.Wait(kGenerous, false));
  size_t left = 0;
  OnThread(thread, [&] { left = thread.size(); });  // served between messages
  EXPECT_EQ(left, 1u);
}

TEST(ThreadRunnerRtcTest, AnEarlierTimedTaskReArmsTheDelayedMessage) {
  rtc::Thread thread;
  ASSERT_TRUE(thread.Start());
  ThreadRunnerRtc* runner = ThreadRunnerRtc::RunnerFor(&thread);
  Event ran_first, done;
  bool late_ran = false;
  runner->RunAsync([&] { late_ran = true; }, TimeVal::FromSeconds(60));
  runner->RunAsync([&] { ran_first.Set(); });
  ASSERT_TRUE(ran_first.Wait(kGenerous, false));
  size_t armed = 0;
  // Served after the turn that ran the task, which armed the delayed message for the minute.
  OnThread(thread, [&] { armed = thread.size(); });
  EXPECT_EQ(armed, 1u);
  runner->RunAsync([&] { done.Set(); }, TimeVal::FromMilliseconds(1));
  ASSERT_TRUE(done.Wait(kGenerous, false));
  size_t left = 0;
  OnThread(thread, [&] { left = thread.size(); });
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(left, 1u);  // the minute's delayed message alone
}

TEST(ThreadRunnerRtcTest, PostsFromTasksAndOtherThreadsAllRun) {
  rtc::Thread thread;
  ASSERT_TRUE(thread.Start());
  ThreadRunnerRtc* runner = ThreadRunnerRtc::RunnerFor(&thread);
  constexpr int kPosters = 4, kEach = 2000;
  std::atomic<int> ran{0};
  Event done;
  const auto count = [&] {
    if (ran.fetch_add(1) + 1 == 2 * kPosters * kEach) done.Set();
  };
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      // Each task posts one more from the thread itself, racing the other threads' posts.
      for (int i = 0; i < kEach; ++i)
        runner->RunAsync([&] {
          count();
          runner->RunAsync(count);
        });
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(done.Wait(kGenerous, false));
  EXPECT_EQ(ran.load(), 2 * kPosters * kEach);
}

TEST(ThreadRunnerRtcTest, RunSyncFromAnotherThreadWaitsForTheTask) {
  rtc::Thread thread;
  ASSERT_TRUE(thread.Start());
  ThreadRunnerRtc* runner = ThreadRunnerRtc::RunnerFor(&thread);
  rtc::Thread* ran_on = nullptr;
  runner->RunSync([&] { ran_on = rtc::Thread::Current(); });
  EXPECT_EQ(ran_on, &thread);
}

}  // namespace
}  // namespace zarn
