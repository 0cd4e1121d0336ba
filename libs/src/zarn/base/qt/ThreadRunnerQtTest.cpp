/*
 * Exercises the Qt runner on live event loops, with tasks posted by plain std::threads, by the
 * main thread and to a QThread. The one QCoreApplication made in main() outlives the tests, and so
 * does the main thread's runner, which is why only the first test can see it not yet made. Tests
 * that need the main loop block in MainLoop::Run until a task or a worker calls Quit, then join
 * their worker, if any, and check what was recorded.
 */
#include "zarn/base/qt/ThreadRunnerQt.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <thread>
#include <vector>

#include "zarn/base/Event.h"

namespace zarn {
namespace {

// Runs the main thread's event loop until `quit` is called, bounded by a generous guard.
class MainLoop {
 public:
  MainLoop() {
    // With loop_ as its context, the callback runs on the loop's thread and is dropped when loop_
    // is destroyed, so a guard that outlasts its test cannot touch a dead object.
    QTimer::singleShot(10000, &loop_, [this] {
      timed_out_ = true;
      loop_.quit();
    });
  }
  // Thread-safe.
  void Quit() { QMetaObject::invokeMethod(&loop_, "quit", Qt::QueuedConnection); }
  bool Run() {
    // A Quit made before this point is not lost: its queued call is delivered once exec()
    // processes events.
    loop_.exec();
    return !timed_out_;
  }

 private:
  QEventLoop loop_;
  bool timed_out_ = false;
};

// Kept first: Main() from a worker before the main thread has asked for its runner takes the
// path through the main event loop.
TEST(ThreadRunnerQtTest, MainFromAWorkerWaitsForTheMainLoopAndMatchesTheMainThread) {
  MainLoop loop;
  ThreadRunnerQt* from_worker = nullptr;
  std::thread worker([&] {
    from_worker = ThreadRunnerQt::Main();
    // IsCurrent() goes through Current(), which makes a second runner for this worker thread, so
    // the pointers differ.
    EXPECT_FALSE(from_worker->IsCurrent());
    loop.Quit();
  });
  ASSERT_TRUE(loop.Run());
  worker.join();
  EXPECT_EQ(from_worker, ThreadRunnerQt::Main());
  EXPECT_EQ(from_worker, ThreadRunnerQt::Current());
  EXPECT_TRUE(from_worker->IsCurrent());
  EXPECT_EQ(qobject_cast<ThreadRunnerQt*>(from_worker)->metaObject()->className(),
            std::string("zarn::ThreadRunnerQt"));
  // ThreadRunner is the second base, so its part need not start at the object's own address; the
  // lookup by name must return the adjusted pointer.
  EXPECT_EQ(from_worker->qt_metacast("ThreadRunner"), static_cast<ThreadRunner*>(from_worker));
}

TEST(ThreadRunnerQtTest, TenTasksPostedFromAWorkerRunInOrderOnTheMainThread) {
  MainLoop loop;
  std::vector<int> order;
  bool all_on_main = true;
  std::thread worker([&] {
    for (int i = 0; i < 10; ++i) {
      ThreadRunnerQt::Main()->RunAsync([&, i] {
        // Only the main thread appends, so order needs no lock. The index is captured by value
        // because the worker's loop moves on before the task runs.
        order.push_back(i);
        all_on_main = all_on_main && QThread::currentThread() == qApp->thread();
        if (i == 9) loop.Quit();
      });
    }
  });
  ASSERT_TRUE(loop.Run());
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(all_on_main);
}

TEST(ThreadRunnerQtTest, DelayedTaskFiresFromTheTimerAlone) {
  MainLoop loop;
  std::vector<char> order;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration();
  ThreadRunnerQt* main = ThreadRunnerQt::Main();
  main->RunAsync(
      [&] {
        order.push_back('L');
        elapsed = std::chrono::steady_clock::now() - start;
        loop.Quit();
      },
      TimeVal::FromMilliseconds(300));
  // Posted last but due first. Once the two posted events are spent, only the timer can run what
  // remains, so Run() must re-arm it after 'S' for the roughly 290 ms left.
  main->RunAsync([&] { order.push_back('S'); }, TimeVal::FromMilliseconds(10));
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(order, (std::vector<char>{'S', 'L'}));
  // The start was taken before the push, so this lower bound holds on a slow machine too.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST(ThreadRunnerQtTest, RunSyncFromAWorkerWaitsAndInlineOnTheThreadItself) {
  MainLoop loop;
  std::vector<int> order;
  size_t seen_by_worker = 0;
  std::thread worker([&] {
    size_t size_in_task = 0;
    ThreadRunnerQt::Main()->RunSync([&] {
      // Only queued here, so 3 comes after 1 and 2 although it is posted before them.
      ThreadRunnerQt::Main()->RunAsync([&] {
        order.push_back(3);
        loop.Quit();
      });
      // Posting and waiting here would deadlock, since the waiting thread is the one that has to
      // run the task.
      ThreadRunnerQt::Main()->RunSync([&] { order.push_back(1); });  // nested: inline
      order.push_back(2);
      size_in_task = order.size();
    });
    seen_by_worker = size_in_task;  // the task's effects are visible once RunSync returned
  });
  ASSERT_TRUE(loop.Run());
  worker.join();
  EXPECT_EQ(seen_by_worker, 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadRunnerQtTest, EachQtThreadHasItsOwnRunner) {
  QThread thread;
  thread.start();
  QObject anchor;  // destroyed after the thread has finished
  anchor.moveToThread(&thread);
  ThreadRunnerQt* runner = nullptr;
  // The anchor lives in the new thread, so the lambda, and with it the making of the runner,
  // happens there; the blocking connection has runner written before the next line reads it.
  QMetaObject::invokeMethod(
      &anchor, [&] { runner = ThreadRunnerQt::Current(); }, Qt::BlockingQueuedConnection);
  ASSERT_NE(runner, nullptr);
  EXPECT_NE(runner, ThreadRunnerQt::Main());
  EXPECT_EQ(runner->thread(), &thread);

  Event done;
  QThread* ran_on = nullptr;
  runner->RunAsync(
      [&] {
        ran_on = QThread::currentThread();
        done.Set();
      },
      TimeVal::FromMilliseconds(20));
  ASSERT_TRUE(done.Wait(TimeVal::FromSeconds(10), false));
  EXPECT_EQ(ran_on, &thread);
  thread.quit();
  thread.wait();
}

}  // namespace
}  // namespace zarn

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must exist before the tests run: Main() returns null without an application object, and the
  // tests dereference its result.
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
