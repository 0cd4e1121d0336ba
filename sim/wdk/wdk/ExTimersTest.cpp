#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "wdk/WdkSim.h"

// Stand-in time: timers fire only when a test advances it, in due order, each seeing the
// counter at its own due time.
namespace {

using namespace wdk;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct Firing {
  std::vector<std::string>* log;
  const char* name;
  PEX_TIMER cancelOnFire = nullptr;  // cancelled from inside the callback
};

LONGLONG Now() { return KeQueryPerformanceCounter(nullptr).QuadPart; }

void Record(PEX_TIMER, PVOID context) {
  auto* firing = static_cast<Firing*>(context);
  firing->log->push_back(std::string(firing->name) + "@" + std::to_string(Now() % 1'000'000));
  if (firing->cancelOnFire) ExCancelTimer(firing->cancelOnFire, nullptr);
}

TEST(ExTimers, FireInDueOrderOnStandInTime) {
  std::vector<std::string> log;
  Firing periodic{&log, "p"};
  Firing once{&log, "o"};
  PEX_TIMER p = ExAllocateTimer(&Record, &periodic, EX_TIMER_HIGH_RESOLUTION);
  PEX_TIMER o = ExAllocateTimer(&Record, &once, EX_TIMER_HIGH_RESOLUTION);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(o, nullptr);
  LARGE_INTEGER frequency{};
  const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  const auto at = [&](LONGLONG offset) { return std::to_string((start + offset) % 1'000'000); };
  EXPECT_FALSE(ExSetTimer(p, -10000, 10000, nullptr));  // every 1 ms from 1 ms on
  EXPECT_FALSE(ExSetTimer(o, -25000, 0, nullptr));      // once at 2.5 ms
  sim::AdvanceTime(sim::KernelTime(9999));
  EXPECT_TRUE(log.empty());  // nothing is due yet, and nothing runs by itself
  sim::AdvanceTime(3ms);
  EXPECT_THAT(log, ElementsAre("p@" + at(10000), "p@" + at(20000), "o@" + at(25000),
                               "p@" + at(30000)));
  EXPECT_EQ(Now(), start + 39999);
  // The periodic timer cancels itself as it fires: it fires once more, then never.
  log.clear();
  periodic.cancelOnFire = p;
  sim::AdvanceTime(5ms);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_FALSE(ExCancelTimer(p, nullptr));
  EXPECT_EQ(sim::LiveTimers(), 2u);
  EXPECT_FALSE(ExDeleteTimer(p, TRUE, TRUE, nullptr));
  EXPECT_FALSE(ExDeleteTimer(o, TRUE, TRUE, nullptr));
  EXPECT_EQ(sim::LiveTimers(), 0u);
}

TEST(ExTimers, ALockTakenTwiceIsRecordedNotHung) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  KeAcquireSpinLock(&lock, &irql);
  KeReleaseSpinLock(&lock, irql);
  sim::DriverHost host(+[](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, "root\\x");
  // A new host starts with clean checks; the violation happened before it.
  EXPECT_TRUE(host.LockOrderViolations().empty());
  KeAcquireSpinLock(&lock, &irql);
  KeAcquireSpinLock(&lock, &irql);
  KeReleaseSpinLock(&lock, irql);
  EXPECT_THAT(host.LockOrderViolations(),
              ElementsAre("spin lock acquired by the thread that holds it"));
}

// A callback that says when it runs and returns only when let go.
struct Blocking {
  std::promise<void> entered;
  std::shared_future<void> release;
  int runs = 0;
};

void Block(PEX_TIMER, PVOID context) {
  auto* blocking = static_cast<Blocking*>(context);
  if (blocking->runs++ == 0) blocking->entered.set_value();
  blocking->release.wait();
}

// The one that deletes a timer (with wait) or flushes while another thread runs its callback
// may free what the callback uses once it returns: it returns only after the callback.
TEST(ExTimers, DeleteWithWaitAndFlushWaitForACallbackInFlight) {
  struct Case {
    const char* name;
    void (*call)(PEX_TIMER);
  };
  for (const Case& c : {Case{"delete with wait", [](PEX_TIMER t) {
                               EXPECT_FALSE(ExDeleteTimer(t, TRUE, TRUE, nullptr));
                             }},
                        Case{"flush", [](PEX_TIMER) { KeFlushQueuedDpcs(); }}}) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    Blocking blocking{{}, release.get_future().share()};
    PEX_TIMER timer = ExAllocateTimer(&Block, &blocking, EX_TIMER_HIGH_RESOLUTION);
    ASSERT_NE(timer, nullptr);
    ExSetTimer(timer, -10000, 0, nullptr);
    std::thread mover([] { sim::AdvanceTime(2ms); });
    blocking.entered.get_future().wait();
    auto done = std::async(std::launch::async, [&] { c.call(timer); });
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    done.get();
    mover.join();
    ExDeleteTimer(timer, TRUE, TRUE, nullptr);  // the flush case's; a second delete is refused
    EXPECT_EQ(sim::LiveTimers(), 0u);
  }
}

// Without wait the timer is gone at once for its owner and freed once its callback returns; a
// callback may delete its own timer, even with wait, and flush.
TEST(ExTimers, ATimerDeletedWithoutWaitOrByItsCallbackIsFreedAfterIt) {
  std::promise<void> release;
  Blocking blocking{{}, release.get_future().share()};
  PEX_TIMER timer = ExAllocateTimer(&Block, &blocking, EX_TIMER_HIGH_RESOLUTION);
  ExSetTimer(timer, -10000, 10000, nullptr);
  std::thread mover([] { sim::AdvanceTime(3ms); });
  blocking.entered.get_future().wait();
  EXPECT_TRUE(ExDeleteTimer(timer, TRUE, FALSE, nullptr));
  EXPECT_EQ(sim::LiveTimers(), 0u);
  release.set_value();
  mover.join();
  EXPECT_EQ(blocking.runs, 1);  // the periodic timer never fired again

  PEX_TIMER self = ExAllocateTimer(+[](PEX_TIMER t, PVOID) {
    KeFlushQueuedDpcs();
    EXPECT_TRUE(ExDeleteTimer(t, TRUE, TRUE, nullptr));  // periodic: still set as it runs
  }, nullptr, EX_TIMER_HIGH_RESOLUTION);
  ExSetTimer(self, -10000, 10000, nullptr);
  sim::AdvanceTime(5ms);
  EXPECT_EQ(sim::LiveTimers(), 0u);
}

// Kernel time following a clock moves on as the clock does, and asks to be moved again within a
// millisecond while a timer is set.
TEST(ExTimers, RealTimeFollowerMovesWithTheClockAndHurriesWhileATimerIsSet) {
  static sim::RealTimeFollower::Clock::time_point clock{};
  sim::RealTimeFollower follower(50ms, [] { return clock; });
  std::vector<std::string> log;
  Firing firing{&log, "t"};
  PEX_TIMER timer = ExAllocateTimer(&Record, &firing, EX_TIMER_HIGH_RESOLUTION);
  const LONGLONG start = Now();
  clock += 7ms;
  EXPECT_EQ(follower.Follow(), 50ms);
  EXPECT_EQ(Now(), start + 70000);
  ExSetTimer(timer, -10000, 10000, nullptr);
  clock += std::chrono::microseconds(2500);
  EXPECT_EQ(follower.Follow(), 1ms);
  EXPECT_EQ(Now(), start + 95000);
  EXPECT_EQ(log.size(), 2u);
  ExCancelTimer(timer, nullptr);
  EXPECT_EQ(follower.Follow(), 50ms);
  ExDeleteTimer(timer, TRUE, TRUE, nullptr);
}

}  // namespace
