/*
 * Checks that queued tasks and asio handlers share the runner's thread, and that destroying the
 * runner drops what is still pending. Events carry the signals between the threads, with a bounded
 * wait.
 */
#include "zarn/base/ThreadRunnerASIO.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <mutex>
#include <vector>

#include "zarn/base/Event.h"

namespace zarn {
namespace {

const TimeVal kGenerous = TimeVal::FromSeconds(10);

TEST(ThreadRunnerASIOTest, TasksAndIoHandlersShareTheOwnThread) {
  auto runner = ThreadRunnerASIO::Create("com.tevlo.test");
  EXPECT_FALSE(runner->IsCurrent());
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(what);
  };
  Event done;
  runner->RunAsync(
      [&] {
        note("late");
        done.Set();
      },
      TimeVal::FromMilliseconds(50));
  // Posted after the delayed task but due before it. Only the place of "late" is checked, since
  // "task" and "io" may come in either order.
  runner->RunAsync([&] {
    EXPECT_TRUE(runner->IsCurrent());
    note("task");
  });
  asio::post(runner->io_context(), [&] {
    EXPECT_TRUE(runner->IsCurrent());
    note("io");
  });
  ASSERT_TRUE(done.Wait(kGenerous, false));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), "late");

  bool synced = false;
  runner->RunSync([&] { synced = runner->IsCurrent(); });
  EXPECT_TRUE(synced);
}

TEST(ThreadRunnerASIOTest, DestructionJoinsAndRunsNoPendingTask) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  auto runner = ThreadRunnerASIO::Create("com.tevlo.test");
  for (int i = 0; i < 10; ++i) {
    // The delays run from 200 to 1100 ms, so the runner is destroyed well before the first task is
    // due.
    runner->RunAsync([token, &ran] { ++ran; }, TimeVal::FromMilliseconds(200 + 100 * i));
  }
  runner.reset();
  EXPECT_EQ(ran, 0);
  // Only the test's own reference is left.
  EXPECT_EQ(token.use_count(), 1);  // every closure destroyed
}

TEST(ThreadRunnerASIOTest, DestroyedOnItsOwnThreadEndsAfterTheCurrentTask) {
  auto runner = ThreadRunnerASIO::Create("com.tevlo.test");
  std::atomic<int> ran{0};
  Event destroyed;
  // Due in a minute, so it is still queued when the runner goes and must never run.
  runner->RunAsync([&] { ++ran; }, TimeVal::FromSeconds(60));
  runner->RunAsync([&] {
    // Runs the destructor on the I/O thread, where it detaches instead of joining.
    runner.reset();
    destroyed.Set();
  });
  ASSERT_TRUE(destroyed.Wait(kGenerous, false));
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace zarn
