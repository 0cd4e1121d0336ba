/*
 * Exercises Promise in three settings: on one thread, across two threads, and with runners whose
 * queues the test drains by hand. Continuations append to a local vector or set a flag, so order,
 * count and thread can be compared afterwards. The queued runner makes the asynchronous steps
 * deterministic, since nothing posted to it runs until RunAll.
 */
#include "zarn/base/Promise.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarn/base/Event.h"

namespace zarn {
namespace {

TEST(PromiseTest, ContinuationsRunOnceInOrderWithTheFirstValue) {
  auto promise = std::make_shared<Promise<std::string>>();
  SignalConnections connections;
  std::vector<std::string> seen;
  promise->Then(connections, [&](const std::string& v) { seen.push_back("a:" + v); });
  promise->Then(connections, [&](const std::string& v) { seen.push_back("b:" + v); });
  EXPECT_FALSE(promise->IsResolved());
  promise->Resolve("one");
  promise->Resolve("two");
  // The promise already holds "one", so this runs inside Then, before the comparison below.
  promise->Then(connections, [&](const std::string& v) { seen.push_back("late:" + v); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a:one", "b:one", "late:one"}));
  EXPECT_EQ(promise->Value(), "one");
}

TEST(PromiseTest, EarlyContinuationRunsOnTheResolvingThreadAndNotAfterItsHolderIsGone) {
  auto promise = std::make_shared<Promise<int>>();
  SignalConnections connections;
  std::thread::id ranOn;
  Event done;
  promise->Then(connections, [&](const int&) {
    ranOn = std::this_thread::get_id();
    done.Set();
  });
  auto gone = std::make_unique<SignalConnections>();
  bool goneCalled = false;
  promise->Then(*gone, [&](const int&) { goneCalled = true; });
  // Destroyed before the resolver thread exists, so the continuation is cut off while still
  // waiting for a value.
  gone.reset();
  std::thread resolver([promise] { promise->Resolve(7); });
  // Read before the join, after which get_id would no longer name the thread.
  const std::thread::id resolverId = resolver.get_id();
  ASSERT_TRUE(done.Wait(TimeVal(10, 0), false));
  // The event comes from inside Resolve. Only the join shows that Resolve has returned, so that
  // goneCalled is final.
  resolver.join();
  EXPECT_EQ(ranOn, resolverId);
  EXPECT_FALSE(goneCalled);
}

// Keeps posted tasks until the test runs them.
class QueueRunner : public ThreadRunner {
 public:
  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal&) override { tasks.push_back(std::move(task)); }
  void RunSync(Task task) override { task(); }
  bool IsCurrent() override { return true; }
  // Each task leaves the vector before it runs, so a task may post further ones; those run and
  // count in the same call.
  size_t RunAll() {
    size_t count = 0;
    while (!tasks.empty()) {
      Task task = std::move(tasks.front());
      tasks.erase(tasks.begin());
      task();
      ++count;
    }
    return count;
  }
  std::vector<Task> tasks;
};

TEST(PromiseTest, MakeAsyncWorksOnItsRunnerAndThenAsyncPostsToTheHoldersRunner) {
  QueueRunner pool;
  QueueRunner home;
  SignalConnections connections(&home, "home");
  auto gone = std::make_unique<SignalConnections>(&home, "gone");
  auto promise = Promise<std::string>::MakeAsync(&pool, [] { return std::string("parsed"); });
  std::vector<std::string> seen;
  promise->ThenAsync(connections, [&](const std::string& v) { seen.push_back("early:" + v); });
  promise->ThenAsync(*gone, [&](const std::string& v) { seen.push_back("gone:" + v); });
  EXPECT_FALSE(promise->IsResolved());
  // The one task is the work itself; resolving puts the continuations on home instead.
  EXPECT_EQ(pool.RunAll(), 1u);
  EXPECT_TRUE(promise->IsResolved());
  EXPECT_TRUE(seen.empty());  // posted, not run on the resolving thread
  promise->ThenAsync(connections, [&](const std::string& v) { seen.push_back("late:" + v); });
  EXPECT_TRUE(seen.empty());
  // Unlike the threaded test, this holder goes after its continuation was posted, so the check
  // made at run time has to drop it.
  gone.reset();
  home.RunAll();
  EXPECT_EQ(seen, (std::vector<std::string>{"early:parsed", "late:parsed"}));
}

}  // namespace
}  // namespace zarn
