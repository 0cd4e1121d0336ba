/*
 * Pins down what an emission does when its signal is changed, disconnected or destroyed around it.
 * Some tests do this from inside a slot, on the emitting thread. The threaded ones hold a slot in
 * mid-call with a pair of events, `entered` and `release`, while another thread disconnects or
 * destroys the signal. Where the release of a slot's captures matters, the use count of a captured
 * shared_ptr shows whether a list with that slot still exists.
 */
#include "zarn/base/Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/base/SignalConnections.h"

namespace {

using zarn::Event;
using zarn::SignalConnections;
using zarn::TimeVal;

// Upper bound on waiting for an emitter thread to reach its slot; normally the event comes at
// once.
const TimeVal kGenerous = TimeVal::FromSeconds(30);

TEST(SignalTest, EmittingWithoutTargetsDoesNothing) {
  signals::signal<void(int)> signal;
  EXPECT_TRUE(signal.empty());
  signal(1);
  // A default-constructed connection belongs to no signal and has to answer the question all the
  // same.
  EXPECT_FALSE(signals::connection().connected());
}

TEST(SignalTest, CallsInConnectionOrderSkipsDisconnectedAndPrunesOnNextConnect) {
  signals::signal<void(const std::string&)> signal;
  std::vector<std::string> calls;
  // The second slot captures a copy, so the count is 2 while that slot exists and 1 once it is
  // freed.
  auto token = std::make_shared<int>(0);
  signals::connection first =
      signal.connect([&](const std::string& s) { calls.push_back("1" + s); });
  SignalConnections second_holder;
  signals::connection second =
      signal.connect([&, token](const std::string& s) { calls.push_back("2" + s); });
  second_holder.Add(second);
  signal.connect([&](const std::string& s) { calls.push_back("3" + s); });

  signal("a");
  second_holder.DisconnectAll(false);
  EXPECT_FALSE(second.connected());
  EXPECT_TRUE(first.connected());
  signal("b");
  EXPECT_EQ(calls, (std::vector<std::string>{"1a", "2a", "3a", "1b", "3b"}));

  EXPECT_EQ(token.use_count(), 2);  // the published array still holds the disconnected slot
  // Connecting publishes a new array without the disconnected slot, which frees its capture.
  signal.connect([](const std::string&) {});
  EXPECT_EQ(token.use_count(), 1);
}

TEST(SignalTest, SlotConnectedDuringEmissionWaitsForTheNextOne) {
  signals::signal<void()> signal;
  int late_calls = 0;
  bool connected_late = false;
  signal.connect([&] {
    // Connects one late slot in total; without this guard the second emission would add another.
    if (connected_late) return;
    connected_late = true;
    signal.connect([&] { ++late_calls; });
  });
  signal();
  EXPECT_EQ(late_calls, 0);
  signal();
  EXPECT_EQ(late_calls, 1);
}

// Target for the overload of connect that takes an object and a member function.
struct Receiver {
  void OnValue(int& value) { value += 10; }
};

TEST(SignalTest, ReferenceArgumentsReachEverySlotAndMemberSlotsWork) {
  signals::signal<void(int&)> signal;
  Receiver receiver;
  signal.connect(&receiver, &Receiver::OnValue);
  signal.connect([](int& value) { value *= 2; });
  int value = 1;
  signal(value);
  // Connection order shows in the result: (1 + 10) * 2 is 22, while the reverse order would give
  // 12.
  EXPECT_EQ(value, 22);
}

TEST(SignalTest, DisconnectAllWaitsForACallRunningOnAnotherThread) {
  signals::signal<void()> signal;
  Event entered, release;
  std::atomic<bool> finished{false};
  signals::connection connection = signal.connect([&] {
    entered.Set();
    release.Wait(false);
    finished = true;
  });
  std::thread emitter([&] { signal(); });
  ASSERT_TRUE(entered.Wait(kGenerous, false));

  bool finished_when_returned = false;
  std::thread disconnector([&] {
    signal.disconnect_all();
    // Read straight after disconnect_all returns, so it is true only if that call outlasted the
    // slot.
    finished_when_returned = finished;
  });
  while (connection.connected()) std::this_thread::yield();  // the disconnect is now waiting
  release.Set();
  disconnector.join();
  emitter.join();
  EXPECT_TRUE(finished_when_returned);
}

TEST(SignalTest, SlotMayDisconnectOrDestroyItsOwnSignal) {
  // A holder disconnecting with wait from inside its own slot must not wait for itself.
  signals::signal<void()> signal;
  SignalConnections holder;
  int calls = 0;
  // The first call disconnects its own slot, so the second emission finds nothing to call and the
  // count stays at 1.
  holder.Add(signal.connect([&] {
    ++calls;
    holder.DisconnectAll(true);
  }));
  signal();
  signal();
  EXPECT_EQ(calls, 1);

  // An owner destroyed by a slot of its own signal (a "done" signal): later slots are skipped.
  auto owned = std::make_unique<signals::signal<void()>>();
  int later = 0;
  // Runs the signal's destructor while its emission is still on the stack; the emission must not
  // touch the signal's members afterwards.
  owned->connect([&] { owned.reset(); });
  owned->connect([&] { ++later; });
  (*owned)();
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(later, 0);
}

TEST(SignalTest, ListReplacedDuringEmissionIsFreedWhenTheEmissionEnds) {
  // The emission still walks the list it started with; its slots' captures go once it is over.
  signals::signal<void()> signal;
  auto token = std::make_shared<int>(0);
  int calls = 0;
  signals::connection self;
  // The slot captures `self` by reference, so it may be assigned after the lambda is made; it is
  // read only when the signal fires.
  self = signal.connect([&, token] {
    ++calls;
    signals::detail::disconnect(*self.get_data(), true);
    // Goes into a new list, which the running emission does not walk: the count is 1 after this
    // emission and 2 after the next.
    signal.connect([&] { ++calls; });
    EXPECT_EQ(token.use_count(), 2);  // the local and the replaced list, still being walked
  });
  signal();
  EXPECT_EQ(calls, 1);
  // The old list went with the emission that was walking it, leaving only the local reference.
  EXPECT_EQ(token.use_count(), 1);
  signal();
  EXPECT_EQ(calls, 2);
}

TEST(SignalTest, DestroyedByASlotOfANestedEmission) {
  auto owned = std::make_unique<signals::signal<void(int)>>();
  std::vector<int> calls;
  // Depth 0 emits again and depth 1 destroys the signal, so two emissions are on the stack at that
  // moment. Both must skip the second slot, which would otherwise record 11 and 10.
  owned->connect([&](int depth) {
    calls.push_back(depth);
    if (depth == 0)
      (*owned)(1);
    else
      owned.reset();
  });
  owned->connect([&](int depth) { calls.push_back(10 + depth); });
  (*owned)(0);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(calls, (std::vector<int>{0, 1}));
}

TEST(SignalTest, DestroyedWhileAnotherThreadEmits) {
  // The destructor disconnects every target at once, waits for the other thread's call and lets
  // its emission leave first: the later target is not called.
  auto owned = std::make_unique<signals::signal<void()>>();
  Event entered, release;
  int later = 0;
  signals::connection first = owned->connect([&] {
    entered.Set();
    release.Wait(false);
  });
  owned->connect([&] { ++later; });
  signals::signal<void()>* signal = owned.get();
  // The emitter uses a raw pointer taken beforehand, because the destroyer thread changes `owned`
  // itself.
  std::thread emitter([signal] { (*signal)(); });
  ASSERT_TRUE(entered.Wait(kGenerous, false));
  std::thread destroyer([&] { owned.reset(); });
  while (first.connected()) std::this_thread::yield();  // the destructor is now waiting
  // Both the destructor and the emission are held up by the first slot until now. Once it returns,
  // the emission must leave without calling the second.
  release.Set();
  destroyer.join();
  emitter.join();
  EXPECT_EQ(later, 0);
}

TEST(SignalTest, ConcurrentEmitConnectAndDisconnect) {
  signals::signal<void(int)> signal;
  // Atomic because several emitters can be inside the same slot at once.
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    emitters.emplace_back([&] {
      while (!stop) {
        signal(1);
        (void)signal.empty();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    SignalConnections holder;
    holder.Add(signal.connect([&](int v) { calls += v; }));
    // Even rounds wait for running calls and odd ones do not. After an odd round a call may still
    // be running, but it touches only `calls`, which outlives the emitters.
    holder.DisconnectAll(i % 2 == 0);
  }
  stop = true;
  for (std::thread& t : emitters) t.join();
  signal.disconnect_all();
  // The number of calls depends on scheduling, so only the final empty state is checked.
  EXPECT_TRUE(signal.empty());
}

}  // namespace
