/*
 * Exercises rtc::Thread through its public calls: posting, delaying, sending, clearing, disposing,
 * stopping, restarting and wrapping an existing thread. The usual path is that a Recorder notes
 * ids and threads in its handler, sets an event on a chosen id, and the test waits for that event
 * before reading the record. Who frees message data is checked with Counted payloads, whose
 * destructor raises a counter. The fixture compares the number of live threads before and after
 * each test, so a test must not leave one running.
 */
#include "rtc/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "rtc/ThreadSim.h"
#include "rtc/TimeUtils.h"
#include "win32/Errors.h"
#include "zarn/base/Event.h"

namespace rtc {
namespace {

// Upper bound for waits that are expected to succeed; its full length is spent only when a test
// fails.
const zarn::TimeVal kGenerous = zarn::TimeVal::FromSeconds(10);

// Records what it receives, on which thread, and frees the data it is handed.
class Recorder : public MessageHandler {
 public:
  void OnMessage(Message* msg) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ids.push_back(msg->message_id);
      threads.push_back(Thread::Current());
    }
    // Data belongs to the handler once a message is delivered. Deleting null is harmless, so
    // messages posted without data need no check.
    delete msg->pdata;
    // Set last, after the id is recorded and the data freed, so a test that wakes finds both
    // effects in place.
    if (msg->message_id == wake_on) received.Set();
  }
  // Returns a copy made under the lock, so a test can compare it while the thread is still
  // delivering.
  std::vector<uint32_t> Ids() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  }

  std::mutex mutex;
  std::vector<uint32_t> ids;
  std::vector<Thread*> threads;
  // Set this before the message with that id can run, because the handler reads it without the
  // lock.
  uint32_t wake_on = MQID_ANY;
  zarn::Event received;
};

// Counts destructions, so a test sees what the queue deleted.
struct Counted : MessageData {
  explicit Counted(std::atomic<int>* deaths) : deaths(deaths) {}
  ~Counted() override { ++*deaths; }
  std::atomic<int>* deaths;
};

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { live_before_ = sim::LiveThreads(); }
  // Runs after the test body's locals are destroyed, so a Thread declared there must have ended
  // its system thread by now.
  void TearDown() override { EXPECT_EQ(sim::LiveThreads(), live_before_); }

 private:
  int live_before_ = 0;
};

TEST_F(ThreadTest, PostsRunInOrderOnTheThreadItself) {
  Thread thread;
  ASSERT_TRUE(thread.SetName("rtc-test", nullptr));
  Recorder recorder;
  recorder.wake_on = 9;
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.IsRunning());
  // A name is refused once the thread runs; the same call succeeded before Start.
  EXPECT_FALSE(thread.SetName("late", nullptr));
  for (uint32_t i = 0; i < 10; ++i) thread.Post(&recorder, i);
  // Id 9 is posted last, so its event also means that 0 to 8 have been recorded.
  ASSERT_TRUE(recorder.received.Wait(kGenerous, false));
  EXPECT_EQ(recorder.Ids(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (Thread* t : recorder.threads) EXPECT_EQ(t, &thread);
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
}

TEST_F(ThreadTest, DelayedMessagesRunByDueTimeThenPostingOrder) {
  Thread thread;
  Recorder recorder;
  recorder.wake_on = 4;
  // One base time for all four posts gives exact ties: 1 and 2 are due at now + 20, 3 and 4 at now
  // + 40. Posted as 3, 1, 4, 2, 0, they must run as 0, 1, 2, 3, 4.
  const int64_t now = TimeMillis();
  thread.PostAt(now + 40, &recorder, 3);
  thread.PostAt(now + 20, &recorder, 1);
  thread.PostAt(now + 40, &recorder, 4);
  thread.PostAt(now + 20, &recorder, 2);
  thread.Post(&recorder, 0);
  // Started only after everything is queued, so the order comes from the queue and not from how
  // fast the posts were made.
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(recorder.received.Wait(kGenerous, false));
  EXPECT_EQ(recorder.Ids(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST_F(ThreadTest, DelayOf300MsFiresOnTheRealClock) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  Recorder recorder;
  recorder.wake_on = 7;
  // Taken before the post, so the measured span covers the whole delay.
  const auto start = std::chrono::steady_clock::now();
  thread.PostDelayed(300, &recorder, 7);
  ASSERT_TRUE(recorder.received.Wait(kGenerous, false));
  // The clock counts whole milliseconds: the posting instant's fraction may be lost.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(299));
}

// Atomic because the test advances it while the thread under test may be reading it.
std::atomic<int64_t> g_fake_ms{5000};
int64_t FakeClock() { return g_fake_ms.load(); }

TEST_F(ThreadTest, SwappedClockRunsDueMessagesOnceAdvanced) {
  // Swapped before the thread starts and restored after it stops, so the thread never sees time
  // jump between two clocks.
  sim::SetClock(&FakeClock);
  Thread thread;
  ASSERT_TRUE(thread.Start());
  Recorder recorder;
  recorder.wake_on = 2;
  thread.PostDelayed(3600 * 1000, &recorder, 2);  // an hour: only the swapped clock gets there
  // Posted second but due first: the fake clock stands at 5000, so this is due at 6000 and the
  // other at 3605000.
  thread.PostDelayed(1000, &recorder, 1);
  // Twenty real milliseconds pass while the fake clock stands still, so neither message may run.
  EXPECT_FALSE(recorder.received.Wait(zarn::TimeVal::FromMilliseconds(20), false));
  g_fake_ms += 3600 * 1000;
  // Announced after the new time is stored; both messages are due by then and must still run in
  // due order.
  sim::ClockAdvanced();
  EXPECT_TRUE(recorder.received.Wait(kGenerous, false));
  EXPECT_EQ(recorder.Ids(), (std::vector<uint32_t>{1, 2}));
  thread.Stop();
  sim::SetClock(nullptr);
}

// Sends to a peer thread from inside its own handler; both threads do so at once.
class PingPong : public MessageHandler {
 public:
  void OnMessage(Message* msg) override {
    if (msg->message_id == 1) {
      // Reporting ready and then waiting for go holds both handlers at the same point, so neither
      // thread is back in its message loop when the Sends begin.
      ready->Set();
      go->Wait(false);
      peer_thread->Send(peer, 2);  // answered while the peer is itself blocked in a Send
      done.Set();
    } else {
      ++served;
    }
  }
  // These pointers are borrowed. The test fills them in before posting id 1, because the handler
  // uses them without a check.
  Thread* peer_thread = nullptr;
  PingPong* peer = nullptr;
  zarn::Event* ready = nullptr;
  zarn::Event* go = nullptr;
  std::atomic<int> served{0};
  zarn::Event done;
};

TEST_F(ThreadTest, SendRunsInlineOnItsThreadAndAcrossThreads) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  Recorder recorder;
  // From a thread that is not an rtc thread: blocks until the handler ran there.
  thread.Send(&recorder, 5);
  ASSERT_EQ(recorder.Ids(), std::vector<uint32_t>{5});
  EXPECT_EQ(recorder.threads[0], &thread);

  // On its own thread: runs at once, before a message posted earlier.
  class Inline : public MessageHandler {
   public:
    void OnMessage(Message* msg) override {
      if (msg->message_id == 1) {
        Thread::Current()->Post(recorder, 10);
        Thread::Current()->Send(recorder, 11);
        // Post leaves 10 in the queue while Send runs 11 at once, so 11 is the last id here and
        // the record ends up as 5, 11, 10.
        inline_first = recorder->Ids().back() == 11;
      }
    }
    Recorder* recorder = nullptr;
    bool inline_first = false;
  } inline_handler;
  inline_handler.recorder = &recorder;
  thread.Send(&inline_handler, 1);
  // Readable without a lock, since Send returned only after the handler had finished.
  EXPECT_TRUE(inline_handler.inline_first);
  thread.Stop();  // message 10 has run before the handlers go
}

TEST_F(ThreadTest, TwoThreadsSendingToEachOtherDoNotHang) {
  Thread a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  zarn::Event ready_a, ready_b, go;
  PingPong on_a, on_b;
  on_a.peer_thread = &b;
  on_a.peer = &on_b;
  on_a.ready = &ready_a;
  on_a.go = &go;
  on_b.peer_thread = &a;
  on_b.peer = &on_a;
  on_b.ready = &ready_b;
  on_b.go = &go;
  a.Post(&on_a, 1);
  b.Post(&on_b, 1);
  ASSERT_TRUE(ready_a.Wait(kGenerous, false));
  ASSERT_TRUE(ready_b.Wait(kGenerous, false));
  go.Set();  // both now send to the other at the same time
  ASSERT_TRUE(on_a.done.Wait(kGenerous, false));
  ASSERT_TRUE(on_b.done.Wait(kGenerous, false));
  // Each handler counts the one id 2 its peer sent; done is set only after the handler's own Send
  // has returned.
  EXPECT_EQ(on_a.served, 1);
  EXPECT_EQ(on_b.served, 1);
}

TEST_F(ThreadTest, ClearRemovesOnlyTheMatchingIdAndDeletesItsData) {
  Thread thread;  // not started: everything stays queued
  Recorder recorder, other;
  std::atomic<int> deaths{0};
  thread.Post(&recorder, 1, new Counted(&deaths));
  thread.Post(&recorder, 2, new Counted(&deaths));
  thread.PostDelayed(10, &recorder, 2, new Counted(&deaths));
  thread.Post(&other, 2);
  thread.Post(&recorder, 3);
  // Matches on handler and id together: the queued and the delayed 2 of recorder go, hence two
  // deaths, while the 2 for other stays.
  thread.Clear(&recorder, 2);
  EXPECT_EQ(deaths, 2);
  MessageList removed;
  // With a list given, the removed message is handed to the caller. Id 3 carries no data, so there
  // is nothing to free here.
  thread.Clear(&recorder, 3, &removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed.front().message_id, 3u);

  recorder.wake_on = 1;
  other.wake_on = 2;
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(recorder.received.Wait(kGenerous, false));
  ASSERT_TRUE(other.received.Wait(kGenerous, false));
  thread.Stop();
  EXPECT_EQ(recorder.Ids(), std::vector<uint32_t>{1});  // its data is the handler's now
  // The third death is the data of id 1, deleted by the Recorder rather than by the queue.
  EXPECT_EQ(deaths, 3);
}

// A socket server that reports its wake-ups, so a test knows when a Send has been queued.
class ReportingServer : public SocketServer {
 public:
  explicit ReportingServer(zarn::Event* woken) : woken_(woken) {}
  bool Wait(int cms, bool) override {
    if (cms == kForever) {
      wake_.Wait(true);
    } else {
      wake_.Wait(zarn::TimeVal::FromMilliseconds(cms), true);
    }
    return true;
  }
  void WakeUp() override {
    // One event serves the thread's own wait, the other tells the test; separate events keep the
    // test from taking a wake-up meant for the thread.
    wake_.Set();
    woken_->Set();
  }

 private:
  zarn::Event wake_;
  zarn::Event* woken_;
};

TEST_F(ThreadTest, ClearWithdrawsAPendingSendAndReleasesTheSender) {
  zarn::Event queued;
  // With no loop running, the Send can end only by being withdrawn.
  Thread thread(std::make_unique<ReportingServer>(&queued));  // never started
  Recorder recorder;
  std::atomic<int> deaths{0};
  zarn::Event returned;
  std::thread sender([&] {
    thread.Send(&recorder, 4, new Counted(&deaths));
    returned.Set();
  });
  ASSERT_TRUE(queued.Wait(kGenerous, false));
  // The sender must still be blocked, as nothing has run or removed its message yet.
  EXPECT_FALSE(returned.Wait(zarn::TimeVal(), false));
  thread.Clear(&recorder, 4);
  ASSERT_TRUE(returned.Wait(kGenerous, false));
  // Joined before the locals that the lambda captured by reference go out of scope.
  sender.join();
  EXPECT_TRUE(recorder.Ids().empty());
  EXPECT_EQ(deaths, 1);
}

TEST_F(ThreadTest, PostsAndSendsToAStoppedThreadOnlyDeleteTheirData) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  thread.Stop();
  EXPECT_TRUE(thread.IsQuitting());
  Recorder recorder;
  std::atomic<int> deaths{0};
  thread.Post(&recorder, 1, new Counted(&deaths));
  thread.PostDelayed(5, &recorder, 2, new Counted(&deaths));
  // That this returns at all shows a Send to a stopped thread does not wait for a handler.
  thread.Send(&recorder, 3, new Counted(&deaths));
  EXPECT_EQ(deaths, 3);
  EXPECT_TRUE(recorder.Ids().empty());

  // A restarted thread takes messages again.
  recorder.wake_on = 4;
  ASSERT_TRUE(thread.Start());
  thread.Post(&recorder, 4);
  EXPECT_TRUE(recorder.received.Wait(kGenerous, false));
}

TEST_F(ThreadTest, DyingHandlerLeavesNoMessagesBehind) {
  Thread thread;
  std::atomic<int> deaths{0};
  {
    Recorder recorder;
    thread.Post(&recorder, 1, new Counted(&deaths));
    thread.PostDelayed(50, &recorder, 2, new Counted(&deaths));
    // Both the immediate and the delayed message count towards size.
    EXPECT_EQ(thread.size(), 2u);
  }
  // Destroying the handler removed its two messages and their data, so the queue keeps no pointer
  // to it.
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(thread.size(), 0u);
}

// Not a MessageData, which shows that Dispose accepts an unrelated type.
struct Doomed {
  explicit Doomed(std::atomic<int>* deaths) : deaths(deaths) {}
  ~Doomed() { ++*deaths; }
  std::atomic<int>* deaths;
};

TEST_F(ThreadTest, DisposedObjectsDieOnTheThreadOrWithIt) {
  std::atomic<int> deaths{0};
  {
    Thread never_started;
    never_started.Dispose(new Doomed(&deaths));
    // Nothing runs the dispose message, so the object lives until the Thread itself is destroyed
    // at the end of this scope.
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);

  Thread thread;
  ASSERT_TRUE(thread.Start());
  thread.Dispose(new Doomed(&deaths));
  Recorder recorder;
  recorder.wake_on = 1;
  thread.Post(&recorder, 1);  // runs after the dispose message
  ASSERT_TRUE(recorder.received.Wait(kGenerous, false));
  EXPECT_EQ(deaths, 2);
}

TEST_F(ThreadTest, ProcessMessagesHonoursItsTimeLimitAndReportsQuitting) {
  // Makes the test's own thread an rtc thread for this scope, so messages run inside
  // ProcessMessages rather than on a second thread.
  AutoThread wrapped;
  ASSERT_EQ(Thread::Current(), &wrapped);
  EXPECT_TRUE(wrapped.IsCurrent());
  Recorder recorder;
  wrapped.Post(&recorder, 1);
  // Due long after the 30 ms limit, so ProcessMessages has to return with this message still
  // queued.
  wrapped.PostDelayed(10 * 1000, &recorder, 2);
  const int64_t start = TimeMillis();
  EXPECT_TRUE(wrapped.ProcessMessages(30));
  EXPECT_GE(TimeMillis() - start, 30);
  EXPECT_EQ(recorder.Ids(), std::vector<uint32_t>{1});
  wrapped.Quit();
  // After Quit even an unlimited call returns, and false tells quitting apart from the time limit
  // above.
  EXPECT_FALSE(wrapped.ProcessMessages(Thread::kForever));
}

TEST_F(ThreadTest, ThreadManagerWrapsAndUnwrapsTheCallingThread) {
  // A fresh thread starts with no Thread attached, whatever earlier tests did on the main one.
  std::thread other([] {
    ThreadManager* manager = ThreadManager::Instance();
    EXPECT_EQ(manager->CurrentThread(), nullptr);
    Thread* wrapped = manager->WrapCurrentThread();
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(Thread::Current(), wrapped);
    // Wrapping twice yields the same object, not a second wrapper.
    EXPECT_EQ(manager->WrapCurrentThread(), wrapped);
    manager->UnwrapCurrentThread();
    EXPECT_EQ(Thread::Current(), nullptr);
  });
  other.join();
  EXPECT_EQ(Thread::Current(), nullptr);
}

TEST_F(ThreadTest, FailedStartRunsNothingAndStoresTheCause) {
  Thread thread;
  sim::FailNextThreadStart(11);
  // Cleared first, so the 11 read below can only come from the failed start.
  win32::SetLastError(0);
  EXPECT_FALSE(thread.Start());
  EXPECT_EQ(win32::GetLastError(), 11u);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(thread.Start());  // only the next start fails
}

}  // namespace
}  // namespace rtc
