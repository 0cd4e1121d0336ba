/*
 * Checks how a holder's connections and the slot wrappers behave when emissions, delays and the
 * holder's destruction interleave. The fixture's tests drive a runner by advancing its clock by
 * hand, so the moment of a delivery can be compared to the millisecond. The two suites at the end
 * use real threads instead, for the delivery that blocks the emitter and for the disconnect that
 * waits for a running slot. Slots report through captured locals of the test.
 */
#include "zarn/base/SignalConnections.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

using test::ManualClock;
using test::ManualRunner;

// Upper bound on waiting for another thread to enter its slot; a passing run goes on as soon as
// the event is set.
const TimeVal kGenerous = TimeVal::FromSeconds(30);

// Member order matters: the runner takes the clock, start_ reads it, and the holder takes the
// runner's address. Destruction runs the other way, so the holder goes first.
class SignalConnectionsTest : public ::testing::Test {
 protected:
  uint64_t ElapsedMs() const { return (clock_.Now().TotalMicroseconds() - start_) / 1000; }

  ManualClock clock_;
  ManualRunner runner_{clock_};
  const uint64_t start_ = clock_.Now().TotalMicroseconds();
  // Optional so that a test can end the holder's life at a chosen moment with reset().
  std::optional<SignalConnections> holder_{std::in_place, &runner_, "test"};
};

TEST_F(SignalConnectionsTest, AddKeepsOnlyLiveConnections) {
  signals::signal<void()> signal;
  signals::connection live = signal.connect([] {});
  signals::signal<void()> other;
  signals::connection dead = other.connect([] {});
  // Disconnected before it reaches the holder, so Add returns early and never stores it.
  other.disconnect_all();
  holder_->Add(dead);
  holder_->Add(live);
  EXPECT_EQ(holder_->GetToken().lock()->connections.size(), 1u);
  EXPECT_EQ(holder_->Name(), "test");
  // The holder's destructor disconnects what it kept, while the signal itself lives on.
  holder_.reset();
  EXPECT_FALSE(live.connected());
}

// A long-lived holder of one-shot connections (promise continuations) does not grow with them.
TEST_F(SignalConnectionsTest, AddForgetsKeptConnectionsTheirSignalLetGo) {
  signals::signal<void()> lasting;
  holder_->Add(lasting.connect([] {}));
  // Each pass leaves one dead entry, which the next Add erases before it appends its own. The Add
  // after the loop removes the hundredth, leaving only the `lasting` and `last` connections.
  for (int i = 0; i < 100; ++i) {
    signals::signal<void()> once;
    holder_->Add(once.connect([] {}));
  }  // each signal disconnects its target as it goes
  signals::signal<void()> last;
  holder_->Add(last.connect([] {}));
  EXPECT_EQ(holder_->GetToken().lock()->connections.size(), 2u);
}

TEST_F(SignalConnectionsTest, SameThreadRunsInlineUntilTheHolderIsGone) {
  signals::signal<void(int)> signal;
  std::vector<int> seen;
  // The connection is not added to the holder, so destroying the holder leaves the slot connected;
  // only the token check in the wrapper stops the second call.
  signal.connect(
      SignalConnections::SameThreadWithLifetimeCheck(*holder_, [&](int v) { seen.push_back(v); }));
  signal(1);
  EXPECT_EQ(seen, std::vector<int>{1});
  holder_.reset();
  signal(2);
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST_F(SignalConnectionsTest, AsyncPostsCopiesAfterTheDelayAndDropsForADeadHolder) {
  signals::signal<void(const std::string&)> signal;
  std::vector<std::pair<std::string, uint64_t>> seen;
  signal.connect(SignalConnections::AsyncWithLifetimeCheck(
      *holder_, [&](const std::string& s) { seen.emplace_back(s, ElapsedMs()); },
      TimeVal::FromMilliseconds(50)));
  {
    std::string text = "copied";
    signal(text);
    text = "changed";
  }
  EXPECT_TRUE(seen.empty());  // never inline
  runner_.AdvanceMs(100);
  // The clock moved 100 ms in one step, yet the slot has to see 50, its own due time, and the text
  // as it was when emitted.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"copied", 50}}));

  signal("late");
  holder_.reset();  // after the emission, before the posted task runs
  runner_.AdvanceMs(100);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SignalConnectionsTest, DebouncedDeliversTheFirstOfABurstOnceAfterTheDelay) {
  signals::signal<void(int)> signal;
  std::vector<std::pair<int, uint64_t>> seen;
  signal.connect(SignalConnections::AsyncDebouncedWithLifetimeCheck(
      *holder_, [&](int v) { seen.emplace_back(v, ElapsedMs()); }, TimeVal::FromMilliseconds(500)));
  // Emissions at 0, 50 and 100 ms: the first sets the pending flag and is due at 500, the other
  // two find it set and are dropped along with their values.
  signal(1);
  runner_.AdvanceMs(50);
  signal(2);
  runner_.AdvanceMs(50);
  signal(3);
  runner_.AdvanceMs(1000);
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint64_t>>{{1, 500}}));

  signal(4);  // the delivery cleared the pending flag: a new burst starts
  runner_.AdvanceMs(500);
  // The clock stood at 1100 when 4 was emitted, so the delivery falls at 1600.
  EXPECT_EQ(seen.back(), (std::pair<int, uint64_t>{4, 1600}));

  signal(5);
  holder_.reset();
  runner_.AdvanceMs(1000);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(SignalConnectionsTest, FromLastcallDeliversTheLastOfABurstAfterTheDelay) {
  signals::signal<void(std::string)> signal;
  std::vector<std::pair<std::string, uint64_t>> seen;
  signal.connect(SignalConnections::AsyncDebouncedLifetimeCheckFromLastcall(
      *holder_, [&](const std::string& s) { seen.emplace_back(s, ElapsedMs()); },
      TimeVal::FromMilliseconds(500)));
  // The three deliveries are due at 500, 600 and 700 ms. By then the shared counter is 3, so the
  // tasks numbered 1 and 2 do nothing and only "c" runs.
  signal("a");
  runner_.AdvanceMs(100);
  signal("b");
  runner_.AdvanceMs(100);
  signal("c");
  runner_.AdvanceMs(2000);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"c", 700}}));

  signal("d");
  // Stops one millisecond short of the due time, so the holder dies with the delivery still
  // posted.
  runner_.AdvanceMs(499);
  holder_.reset();
  runner_.AdvanceMs(100);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(SignalConnectionsSyncTest, SyncRunsOnTheHolderRunnerBeforeTheEmissionReturns) {
  auto thread = ThreadRunnerStdThread::Create("sync-holder", ThreadPriority::Normal);
  std::optional<SignalConnections> holder;
  // Built on the runner's thread, and destroyed there further down, because a holder has to go on
  // its own runner.
  thread->RunSync([&] { holder.emplace(thread.get(), "sync"); });
  signals::signal<void(int&)> signal;
  std::thread::id slot_thread;
  signal.connect(SignalConnections::SyncWithLifetimeCheck(*holder, [&](int& value) {
    slot_thread = std::this_thread::get_id();
    // Writes through to the emitter's own variable: this wrapper passes the arguments by
    // reference, not as copies.
    value = 7;
  }));

  int value = 0;
  signal(value);  // from the test thread: waits for the runner thread
  EXPECT_EQ(value, 7);
  EXPECT_NE(slot_thread, std::this_thread::get_id());

  thread->RunSync([&] {
    int inner = 0;
    // Waiting here for a task queued on this same thread would never end, so the slot must run
    // directly.
    signal(inner);  // on the holder's runner: inline
    EXPECT_EQ(inner, 7);
    EXPECT_EQ(slot_thread, std::this_thread::get_id());
    holder.reset();
  });
  value = 0;
  // The token has expired, so the wrapper returns before it touches the runner and the value stays
  // 0.
  signal(value);
  EXPECT_EQ(value, 0);
}

TEST(SignalConnectionsWaitTest, DisconnectAllWithWaitWaitsForACallOnAnotherThread) {
  signals::signal<void()> signal;
  SignalConnections holder;
  Event entered, release;
  std::atomic<bool> finished{false};
  signals::connection connection =
      signal.connect(SignalConnections::SameThreadWithLifetimeCheck(holder, [&] {
        entered.Set();
        release.Wait(false);
        finished = true;
      }));
  holder.Add(connection);
  std::thread emitter([&] { signal(); });
  // The slot must be running before the disconnect starts, or there would be no call to wait for.
  ASSERT_TRUE(entered.Wait(kGenerous, false));

  bool finished_when_returned = false;
  std::thread disconnector([&] {
    holder.DisconnectAll(true);
    finished_when_returned = finished;
  });
  while (connection.connected()) std::this_thread::yield();
  // DisconnectAll clears the connected flag before it waits, so the loop above ends while the slot
  // is still held. Releasing the slot sooner could let it finish before the disconnect and prove
  // nothing.
  release.Set();
  disconnector.join();
  emitter.join();
  EXPECT_TRUE(finished_when_returned);
  // The list was swapped out under the lock, so the holder forgets its connections as well.
  EXPECT_TRUE(holder.GetToken().lock()->connections.empty());
}

}  // namespace
}  // namespace zarn
