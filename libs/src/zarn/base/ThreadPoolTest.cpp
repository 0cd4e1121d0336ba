/*
 * Checks the order in which pooled objects are reused, how the thread pool lends its threads, and
 * how priorities turn into system calls. The thread pool tests hold tasks on events and poll the
 * idle count, so the order of starts and returns is forced rather than left to timing. The
 * priority tests swap both system calls for recorders that write to globals under one mutex,
 * because the calls can come from runner threads. Their fixture resets those globals before each
 * test and puts the real calls back afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/base/ObjectPool.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

TEST(ObjectPoolTest, LastReturnedIsTakenFirstAndCreatorFillsGaps) {
  ObjectPool<int> pool;
  EXPECT_EQ(pool.Get(), nullptr);  // no creator: empty answers null
  int created = 0;
  pool.control().create = [&] { return new int(++created); };
  int* a = pool.Get();
  int* b = pool.Get();
  EXPECT_EQ(created, 2);
  pool.Return(a);
  pool.Return(b);
  EXPECT_EQ(pool.Get(), b);
  EXPECT_EQ(pool.Get(), a);
  // Both objects were taken out again, so the test owns them and must delete them.
  delete a;
  delete b;
}

TEST(ObjectPoolTest, HandleReturnsToLivePoolAndDestroysAfterPoolIsGone) {
  int destroyed = 0;
  struct Counted {
    int* counter;
    ~Counted() { ++*counter; }
  };
  // Held by pointer so that the pool can be destroyed while a handle is still out.
  auto pool = std::make_unique<ObjectPool<Counted>>();
  { auto handle = pool->MakeHandle(new Counted{&destroyed}); }
  // The handle's scope has ended, which gave the object back to the pool instead of destroying it.
  EXPECT_EQ(pool->IdleCount(), 1u);
  EXPECT_EQ(destroyed, 0);
  auto out = pool->MakeHandle(new Counted{&destroyed});
  pool.reset();  // destroys the idle one
  EXPECT_EQ(destroyed, 1);
  out = {};  // returned after the pool died: destroyed, nothing fails
  EXPECT_EQ(destroyed, 2);
}

// Waits (bounded) until the pool holds `count` idle threads: a thread goes back to the pool
// just after its task returns, so the task's own signal comes a moment too early.
bool WaitForIdle(ThreadPool& pool, size_t count) {
  const TimeVal deadline = TimeVal::Now() + TimeVal::FromSeconds(10);
  while (pool.IdleThreads() < count) {
    // The callers assert on the result, so a thread that never comes back fails the test instead
    // of hanging it here.
    if (TimeVal::Now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ThreadPoolTest, TwoConcurrentTasksGetTwoThreadsAndAThirdReusesTheLastFreed) {
  ThreadPool pool(ThreadPriority::Normal);
  Event both_started, release_first, release_second;
  std::atomic<int> started{0};
  std::thread::id first, second, third;
  auto task = [&](std::thread::id* id, Event* release) {
    // The two parameters are copied because they are gone once this outer lambda returns; the
    // counter and the event are locals of the test and can be held by reference.
    return [&, id, release] {
      *id = std::this_thread::get_id();
      // Whichever task starts second sets the event. Neither has been released by then, so both
      // occupy a thread at the same time.
      if (++started == 2) both_started.Set();
      release->Wait(false);
    };
  };
  pool.RunAsync(task(&first, &release_first));
  pool.RunAsync(task(&second, &release_second));
  ASSERT_TRUE(both_started.Wait(TimeVal::FromSeconds(10), false));
  EXPECT_NE(first, second);
  // The order matters: the first thread must be idle before the second is released. The second is
  // then the last one returned, and the next task must get it.
  release_first.Set();
  ASSERT_TRUE(WaitForIdle(pool, 1));
  release_second.Set();
  ASSERT_TRUE(WaitForIdle(pool, 2));
  pool.RunSync([&] { third = std::this_thread::get_id(); });
  EXPECT_EQ(third, second);
}

TEST(ThreadPoolTest, DelayedTaskRunsAfterItsDelayInsteadOfBeingDropped) {
  Event done;
  // Uses the process-wide pool, which is never destroyed, rather than one local to the test.
  ThreadPool::Get(ThreadPriority::Normal)
      ->RunAsync([&] { done.Set(); }, TimeVal::FromMilliseconds(20));
  EXPECT_TRUE(done.Wait(TimeVal::FromSeconds(10), false));
}

TEST(ThreadPoolTest, GetMapsUnknownPrioritiesToNormal) {
  // 7 is no enumerator, so it takes the default branch and gets the same pool as Normal.
  EXPECT_EQ(ThreadPool::Get(ThreadPriority::Normal),
            ThreadPool::Get(static_cast<ThreadPriority>(7)));
  EXPECT_NE(ThreadPool::Get(ThreadPriority::Normal), ThreadPool::Get(ThreadPriority::Highest));
  EXPECT_FALSE(ThreadPool::Get(ThreadPriority::Normal)->IsCurrent());
}

std::mutex g_nice_mutex;
std::vector<std::pair<pid_t, int>> g_nice_calls;
// What the recorder answers: 0 accepts the call, anything else is taken as an errno.
int g_nice_result = 0;
int RecordNice(pid_t tid, int nice) {
  std::lock_guard<std::mutex> lock(g_nice_mutex);
  g_nice_calls.emplace_back(tid, nice);
  return g_nice_result;
}
std::vector<std::pair<pid_t, int>> g_real_time_calls;
int g_real_time_result = 1;  // EPERM: refused unless a test grants it
int RecordRealTime(pid_t tid, int priority) {
  std::lock_guard<std::mutex> lock(g_nice_mutex);
  g_real_time_calls.emplace_back(tid, priority);
  return g_real_time_result;
}

class PriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nice_calls.clear();
    g_nice_result = 0;
    g_real_time_calls.clear();
    g_real_time_result = 1;
    SetNiceFunctionForTesting(&RecordNice);
    SetRealTimeFunctionForTesting(&RecordRealTime);
  }
  void TearDown() override {
    // Null restores the real system call, so later tests in this process do not reach the
    // recorders.
    SetNiceFunctionForTesting(nullptr);
    SetRealTimeFunctionForTesting(nullptr);
  }
  // Copies under the lock, since a runner thread may be adding to the list.
  std::vector<std::pair<pid_t, int>> Calls() {
    std::lock_guard<std::mutex> lock(g_nice_mutex);
    return g_nice_calls;
  }
  std::vector<std::pair<pid_t, int>> RealTimeCalls() {
    std::lock_guard<std::mutex> lock(g_nice_mutex);
    return g_real_time_calls;
  }
};

TEST_F(PriorityTest, NormalIsNeverAppliedAndTimeCriticalBeforeTheFirstTask) {
  auto normal = ThreadRunnerStdThread::Create("n", ThreadPriority::Normal);
  // Waits until the new thread has run a task, so a priority set before its first task would
  // already be recorded.
  normal->RunSync([] {});
  EXPECT_TRUE(Calls().empty());

  auto critical = ThreadRunnerStdThread::Create("c", ThreadPriority::TimeCritical);
  pid_t tid = 0;
  size_t calls_before_first_task = 0;
  critical->RunSync([&] {
    tid = CurrentThreadId();
    // Counted inside the first task, because a count taken after RunSync could not tell whether
    // the priority came before the task or after it.
    calls_before_first_task = Calls().size();
  });
  // The real-time policy was refused: the nice value, without a word in the log.
  ASSERT_EQ(calls_before_first_task, 1u);
  EXPECT_EQ(Calls()[0], std::make_pair(tid, -15));
  // The 1 is the lowest round-robin priority on Linux, which SetThreadPriority asks the system
  // for.
  EXPECT_EQ(RealTimeCalls(), (std::vector<std::pair<pid_t, int>>{{tid, 1}}));
}

TEST_F(PriorityTest, TimeCriticalTakesTheRealTimePolicyWhereGrantedAndOnlyIt) {
  test::ScopedLogCapture capture;
  g_real_time_result = 0;
  EXPECT_TRUE(SetThreadPriority(CurrentThreadId(), ThreadPriority::TimeCritical));
  EXPECT_EQ(RealTimeCalls(), (std::vector<std::pair<pid_t, int>>{{CurrentThreadId(), 1}}));
  // A granted real-time policy returns at once, so the nice value is never set.
  EXPECT_TRUE(Calls().empty());
  // The other priorities never ask for it.
  EXPECT_TRUE(SetThreadPriority(CurrentThreadId(), ThreadPriority::Highest));
  // Still the one call made for TimeCritical above.
  EXPECT_EQ(RealTimeCalls().size(), 1u);
  EXPECT_EQ(Calls(), (std::vector<std::pair<pid_t, int>>{{CurrentThreadId(), -10}}));
  // Refused, and the nice value refused too: the nice value's failure is what is logged.
  g_real_time_result = 1;
  g_nice_result = 13;
  EXPECT_FALSE(SetThreadPriority(CurrentThreadId(), ThreadPriority::TimeCritical));
  // The text must match the format string in SetThreadPriority letter for letter, so the two can
  // only change together. The real-time refusal code 1 does not appear.
  EXPECT_EQ(capture->Messages("thread"),
            std::vector<std::string>{"Could not set thread prirority: 13"});
}

TEST_F(PriorityTest, OutOfRangeReturnsFalseSilentlyAndFailureIsLogged) {
  test::ScopedLogCapture capture;
  // 5 is the first value past TimeCritical. It has no nice value, so the function returns before
  // either system call and before the log.
  EXPECT_FALSE(SetThreadPriority(CurrentThreadId(), static_cast<ThreadPriority>(5)));
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(capture->Messages("thread").empty());
  g_nice_result = 13;  // EACCES
  EXPECT_FALSE(SetThreadPriority(CurrentThreadId(), ThreadPriority::Highest));
  EXPECT_EQ(capture->Messages("thread"),
            std::vector<std::string>{"Could not set thread prirority: 13"});
  EXPECT_EQ(capture->Lines().back().level, Logger::Error);
}

}  // namespace
}  // namespace zarn
