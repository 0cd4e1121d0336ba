/*
 * Exercises signals through receivers that write what they were called with into one shared log,
 * so that a single comparison checks both which slots ran and in what order. The tests cover
 * leaving by destruction, changing connections from inside a slot, copying either side, and
 * disconnecting from another thread while a slot is held open by events.
 */
#include "sigslot/Sigslot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/Event.h"

namespace sigslot {
namespace {

std::vector<std::string>* g_log = nullptr;

template <class policy = single_threaded>
class Receiver : public has_slots<policy> {
 public:
  explicit Receiver(std::string name) : name(std::move(name)) {}
  void OnValue(int value) { g_log->push_back(name + ":" + std::to_string(value)); }
  void OnPair(int a, const std::string& b) { g_log->push_back(name + ":" + b + std::to_string(a)); }
  std::string name;
};

class SigslotTest : public ::testing::Test {
 protected:
  // Receivers reach the log through the global pointer, so slots that write to it may run only
  // while a fixture exists.
  SigslotTest() { g_log = &log; }
  ~SigslotTest() override { g_log = nullptr; }
  std::vector<std::string> log;
};

TEST_F(SigslotTest, SlotsRunInConnectionOrderAndReceiversLeaveOnDestruction) {
  signal1<int> signal;
  EXPECT_TRUE(signal.is_empty());
  Receiver<> a("a"), b("b");
  signal.connect(&b, &Receiver<>::OnValue);
  signal.connect(&a, &Receiver<>::OnValue);
  EXPECT_FALSE(signal.is_empty());
  {
    Receiver<> c("c");
    signal.connect(&c, &Receiver<>::OnValue);
    signal(1);
  }
  signal.emit(2);
  signal.disconnect(&b);
  signal(3);
  // c dies at the end of its block, so 2 reaches b and a; once b is disconnected, 3 reaches a
  // alone.
  EXPECT_EQ(log, (std::vector<std::string>{"b:1", "a:1", "c:1", "b:2", "a:2", "a:3"}));
  signal.disconnect(&a);
  EXPECT_TRUE(signal.is_empty());

  signal2<int, const std::string&> pair;
  pair.connect(&a, &Receiver<>::OnPair);
  pair(7, "x");
  EXPECT_EQ(log.back(), "a:x7");
}

// Disconnects receivers from inside a slot and connects a new one.
class Meddler : public has_slots<> {
 public:
  void OnValue(int value) {
    g_log->push_back("m:" + std::to_string(value));
    signal->disconnect(this);
    signal->disconnect(victim);
    signal->connect(late, &Receiver<>::OnValue);
  }
  signal1<int>* signal = nullptr;
  Receiver<>* victim = nullptr;
  Receiver<>* late = nullptr;
};

TEST_F(SigslotTest, EmissionSkipsSlotsDisconnectedDuringItAndDefersNewOnes) {
  signal1<int> signal;
  Receiver<> before("before"), victim("victim"), late("late");
  Meddler meddler;
  meddler.signal = &signal;
  meddler.victim = &victim;
  meddler.late = &late;
  signal.connect(&before, &Receiver<>::OnValue);
  signal.connect(&meddler, &Meddler::OnValue);
  signal.connect(&victim, &Receiver<>::OnValue);
  signal(1);
  signal(2);
  // The first three connections get serials 0 to 2, so the first emission stops at serial 3. late
  // is connected with serial 3 and waits, and victim is already marked dead when its turn comes.
  // By the second emission only before and late remain.
  EXPECT_EQ(log, (std::vector<std::string>{"before:1", "m:1", "before:2", "late:2"}));
}

TEST_F(SigslotTest, CopiesCarryTheConnectionsAndLeaveTheOriginalIntact) {
  Receiver<> a("a"), b("b");
  signal1<int> original;
  original.connect(&a, &Receiver<>::OnValue);
  original.connect(&b, &Receiver<>::OnValue);
  {
    signal1<int> copy(original);
    copy(1);
  }  // the copy unregisters itself from a and b
  original(2);
  EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "a:2", "b:2"}));

  log.clear();
  {
    // The duplicated connection is appended to the signal's list, which is why twin is called
    // after b and not next to a.
    Receiver<> twin(a);  // a copied receiver is connected like the original
    twin.name = "twin";
    original(3);
  }
  original(4);
  EXPECT_EQ(log, (std::vector<std::string>{"a:3", "b:3", "twin:3", "a:4", "b:4"}));
}

// Holds the emission open until told to return.
class Blocker : public has_slots<multi_threaded_local> {
 public:
  void OnValue(int) {
    // Tells the test that the slot is running, and so that the emitting thread holds the signal's
    // lock.
    entered.Set();
    release.Wait(false);
    ++calls;
  }
  zarn::Event entered, release;
  std::atomic<int> calls{0};
};

TEST_F(SigslotTest, CrossThreadDisconnectWaitsForTheEmissionUnderMultiThreadedLocal) {
  signal1<int, multi_threaded_local> signal;
  Blocker blocker;
  signal.connect(&blocker, &Blocker::OnValue);
  std::thread emitter([&] { signal(1); });
  ASSERT_TRUE(blocker.entered.Wait(zarn::TimeVal::FromSeconds(10), false));

  zarn::Event disconnected;
  std::thread other([&] {
    signal.disconnect(&blocker);
    disconnected.Set();
  });
  // The time-out is the expected result: disconnect needs the mutex that the emission keeps until
  // OnValue returns.
  EXPECT_FALSE(disconnected.Wait(zarn::TimeVal::FromMilliseconds(20), false));
  blocker.release.Set();
  ASSERT_TRUE(disconnected.Wait(zarn::TimeVal::FromSeconds(10), false));
  emitter.join();
  other.join();
  signal(2);
  EXPECT_EQ(blocker.calls, 1);
}

TEST_F(SigslotTest, ReceiverAndSignalMayUseDifferentPolicies) {
  signal1<int, multi_threaded_local> signal;
  {
    Receiver<single_threaded> plain("plain");
    signal.connect(&plain, &Receiver<single_threaded>::OnValue);
    Receiver<multi_threaded_local> locked("locked");
    signal.connect(&locked, &Receiver<multi_threaded_local>::OnValue);
    signal(1);
  }
  // Both receivers have left by now, each taking its own kind of lock and the signal's mutex, so
  // nothing is logged for 2.
  signal(2);
  EXPECT_EQ(log, (std::vector<std::string>{"plain:1", "locked:1"}));
}

}  // namespace
}  // namespace sigslot
