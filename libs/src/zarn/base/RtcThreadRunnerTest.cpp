/*
 * Tests the runner against real rtc threads and against idle ones that are never started, whose
 * queues stay put for inspection. Blocker parks the target thread inside a closure, which lets a
 * test destroy the runner at a known moment. What destruction does then depends on the thread it
 * happens on, so some tests destroy the runner from the test's own thread and others from the
 * second rtc thread.
 */
#include "zarn/base/RtcThreadRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "zarn/base/Event.h"

namespace {

// Spent in full only when a test fails; it keeps a missing event from hanging the run.
const zarn::TimeVal kGenerous = zarn::TimeVal::FromSeconds(10);

// Holds the target thread inside one of a runner's closures until released.
struct Blocker {
  // Returns once the target is inside the closure, so whatever is posted next has to queue behind
  // it.
  void Hold(RtcThreadRunner& runner) {
    runner.RunAsync([this] {
      blocked.Set();
      release.Wait(false);
      // Set before done, so a test that has waited for done sees it as true.
      finished = true;
      done.Set();
    });
    ASSERT_TRUE(blocked.Wait(kGenerous, false));
  }
  zarn::Event blocked, release, done;
  std::atomic<bool> finished{false};
};

class RtcThreadRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(target.Start());
    ASSERT_TRUE(caller.Start());
  }
  // Runs a function on `thread` and returns after it.
  static void OnThread(rtc::Thread& thread, std::function<void()> fn) {
    RtcThreadRunner(&thread).RunSync(std::move(fn));
  }

  rtc::Thread target, caller;
};

TEST_F(RtcThreadRunnerTest, PostedIdsCountUpFromOneAndSendUsesZero) {
  rtc::Thread idle;  // never started: messages stay queued
  RtcThreadRunner runner(&idle);
  runner.RunAsync([] {});
  runner.RunAsyncDelayed([] {}, 1000);
  runner.RunAsync([] {});
  EXPECT_EQ(runner.InFlight(), 3);
  rtc::MessageList removed;
  // With a list passed in, the messages are handed over instead of deleted, so the loop below must
  // free their data.
  idle.Clear(&runner, rtc::MQID_ANY, &removed);
  std::vector<uint32_t> ids;
  for (rtc::Message& msg : removed) {
    ids.push_back(msg.message_id);
    delete msg.pdata;
  }
  // The delayed message, id 2, is listed after the two immediate ones.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 2}));
  EXPECT_EQ(runner.InFlight(), 0);

  uint32_t sent_id = 99;
  struct Probe : RtcThreadRunner {
    using RtcThreadRunner::RtcThreadRunner;
    void OnMessage(rtc::Message* msg) override {
      *id = msg->message_id;
      // Forwarding is what runs the closure and frees its data.
      RtcThreadRunner::OnMessage(msg);
    }
    uint32_t* id = nullptr;
  } probe(&target);
  probe.id = &sent_id;
  bool ran = false;
  probe.RunSync([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(sent_id, 0u);
}

TEST_F(RtcThreadRunnerTest, ClosuresRunOnTheTargetAndRunSyncThereIsInline) {
  RtcThreadRunner runner(&target);
  zarn::Event done;
  std::vector<int> order;
  runner.RunAsyncDelayed(
      [&] {
        order.push_back(3);
        done.Set();
      },
      20);
  runner.RunAsync([&] {
    EXPECT_TRUE(target.IsCurrent());
    // Inline execution puts 1 ahead of 2.
    runner.RunSync([&] { order.push_back(1); });
    order.push_back(2);
  });
  ASSERT_TRUE(done.Wait(kGenerous, false));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(RtcThreadRunnerTest, DestructionWithdrawsClosuresNotYetRun) {
  auto runner = std::make_unique<RtcThreadRunner>(&target);
  Blocker blocker;
  blocker.Hold(*runner);
  std::atomic<int> ran{0};
  runner->RunAsync([&] { ++ran; });
  runner->RunAsyncDelayed([&] { ++ran; }, 10);
  runner.reset();  // from a thread that is not an rtc thread: no waiting
  blocker.release.Set();
  // Gets its turn only after the held closure has returned, so both checks below see the final
  // state.
  OnThread(target, [] {});
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(blocker.finished);
}

TEST_F(RtcThreadRunnerTest, DestructionOnAnRtcThreadWaitsForAClosureInFlight) {
  auto runner = std::make_unique<RtcThreadRunner>(&target);
  Blocker blocker;
  blocker.Hold(*runner);
  bool finished_when_destroyed = false;
  zarn::Event destroyed;
  RtcThreadRunner on_caller(&caller);
  on_caller.RunAsync([&] {
    runner.reset();  // waits, processing the caller's messages, among them the release below
    finished_when_destroyed = blocker.finished;
    destroyed.Set();
  });
  // Runs inside the destructor's wait. If that wait did not process messages, the release would
  // come too late and finished would still be false.
  on_caller.RunAsync([&] { blocker.release.Set(); });
  ASSERT_TRUE(destroyed.Wait(kGenerous, false));
  EXPECT_TRUE(finished_when_destroyed);
}

TEST_F(RtcThreadRunnerTest, WaitingEndsAfterTheLastStepOrWhenTheTargetIsQuitting) {
  auto runner = std::make_unique<RtcThreadRunner>(&target);
  Blocker first;
  first.Hold(*runner);
  // Bounded: the closure is still running when the last 5 ms step has passed.
  bool finished_when_destroyed = true;
  // Nothing releases the closure here, so the destructor uses up all its steps.
  OnThread(caller, [&] {
    runner.reset();
    finished_when_destroyed = first.finished;
  });
  EXPECT_FALSE(finished_when_destroyed);
  first.release.Set();
  ASSERT_TRUE(first.done.Wait(kGenerous, false));

  // Quitting: no wait at all.
  auto second = std::make_unique<RtcThreadRunner>(&target);
  Blocker blocker;
  blocker.Hold(*second);
  // The target is still held, so finished staying false shows that the wait broke off early.
  target.Quit();
  finished_when_destroyed = true;
  OnThread(caller, [&] {
    second.reset();
    finished_when_destroyed = blocker.finished;
  });
  EXPECT_FALSE(finished_when_destroyed);
  blocker.release.Set();
  // The closure uses blocker, which must not go out of scope before it is done.
  ASSERT_TRUE(blocker.done.Wait(kGenerous, false));
}

TEST_F(RtcThreadRunnerTest, RebindingWithdrawsWhatWasQueuedOnTheOldThread) {
  rtc::Thread idle;
  RtcThreadRunner runner(&idle);
  std::atomic<int> ran{0};
  runner.RunAsync([&] { ++ran; });
  runner.SetThread(&target);
  EXPECT_EQ(idle.size(), 0u);
  runner.RunSync([&] { ran += 10; });
  // 11 would mean that the closure queued on the old thread had run too.
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(runner.thread(), &target);
}

}  // namespace
