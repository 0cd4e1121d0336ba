/*
 * Exercises a runner that pumps Win32 messages, and its broadcast window, against simulated win32
 * calls. Seven of the tests start a runner on a thread held by the fixture and post work to it.
 * They end its pump with a quit message or a failed wait, because the fixture's destructor joins
 * the thread and would otherwise block. Failures are injected with FailNext and observed through
 * the captured log. The other two tests use the test's own thread and the process-wide runner, so
 * they have no fixture thread to end.
 */
#include "zarn/base/ThreadRunnerWin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

#include "win32/Desktops.h"
#include "win32/Errors.h"
#include "win32/MessagesSim.h"
#include "win32/Processes.h"
#include "zarn/base/BroadcastWindow.h"
#include "zarn/base/Event.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

// Upper bound for waits that normally end far sooner; a lost task then fails the test after ten
// seconds instead of hanging it.
const TimeVal kGenerous = TimeVal::FromSeconds(10);

class ThreadRunnerWinTest : public ::testing::Test {
 protected:
  // Destroying a joinable std::thread terminates the process, so what a test has not joined is
  // joined here, before the members are destroyed.
  ~ThreadRunnerWinTest() override {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // A runner on a thread of its own; the test ends its pump before the thread is joined.
  ThreadRunnerWin* NewRunner() {
    // The next emplace_back may move the thread objects, so the reference from back() is only good
    // for this call.
    threads_.emplace_back();
    return ThreadRunnerWin::Create("com.tevlo.test", threads_.back());
  }
  static void Quit(ThreadRunnerWin* runner) {
    // PostQuitMessage acts on the calling thread's queue, so it has to run as a task on the
    // runner's thread.
    runner->RunAsync([] { win32::PostQuitMessage(0); });
  }
  // Empties the calling thread's queue of wake-ups left by tests that pump on it.
  static void DrainOwnQueue() {
    win32::MSG msg;
    while (win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_REMOVE)) {
    }
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  std::vector<std::thread> threads_;
};

TEST_F(ThreadRunnerWinTest, DelayedTaskRunsFromTheWaitTimeOutAlone) {
  ThreadRunnerWin* runner = NewRunner();
  Event ran;
  bool on_runner = false;
  // Taken before the post, so the measured span contains the whole delay. Only a lower bound is
  // checked later, since a busy machine may run the task late.
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration();
  runner->RunAsync(
      [&] {
        on_runner = runner->IsCurrent();
        elapsed = std::chrono::steady_clock::now() - start;
        // Set comes last: the test reads on_runner and elapsed once the wait returns.
        ran.Set();
      },
      TimeVal::FromMilliseconds(200));
  ASSERT_TRUE(ran.Wait(kGenerous, false));
  EXPECT_TRUE(on_runner);
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
  EXPECT_FALSE(runner->IsCurrent());
  Quit(runner);
}

TEST_F(ThreadRunnerWinTest, QuitMessageEndsThePumpAndLeavesQueuedTasksUnrun) {
  ThreadRunnerWin* runner = NewRunner();
  std::atomic<bool> late_ran{false};
  // A minute is far beyond the life of this test, so the task is still waiting when the quit
  // message arrives.
  runner->RunAsync([&] { late_ran = true; }, TimeVal::FromSeconds(60));
  Quit(runner);
  threads_.back().join();  // the pump returned, so the thread ended
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(capture_->Contains("Quiting message pump", "runner_win"));
}

TEST_F(ThreadRunnerWinTest, FailedWakeUpIsLoggedAndTheTaskRunsAtTheNextOne) {
  ThreadRunnerWin* runner = NewRunner();
  std::atomic<int> ran{0};
  Event second;
  win32::DWORD thread_id = 0;
  // RunSync returns after the task has run, so thread_id is filled in before it names the thread
  // whose post is to fail.
  runner->RunSync([&] { thread_id = win32::GetCurrentThreadId(); });
  win32::sim::FailNext("PostThreadMessageW", win32::ERROR_NOT_ENOUGH_QUOTA,
                       {.subject = "thread " + std::to_string(thread_id)});
  runner->RunAsync([&] { ++ran; });
  // ERROR_NOT_ENOUGH_QUOTA is 1816. The line is expected as soon as RunAsync returns, because the
  // wake-up is posted by the calling thread.
  EXPECT_TRUE(capture_->Contains("PostThreadMessage failed: 1816", "runner_win"));
  // This post succeeds, and its wake-up serves both tasks. The earlier one is expected first, so
  // the count is already 2 when the event is set.
  runner->RunAsync([&] {
    ++ran;
    second.Set();
  });
  ASSERT_TRUE(second.Wait(kGenerous, false));
  EXPECT_EQ(ran, 2);
  Quit(runner);
}

TEST_F(ThreadRunnerWinTest, FailedWaitEndsThePump) {
  ThreadRunnerWin* runner = NewRunner();
  // The pump's next wait, right after this task, fails.
  runner->RunAsync([] {
    win32::sim::FailNext("MsgWaitForMultipleObjectsEx", win32::ERROR_INVALID_HANDLE,
                         {.subject = "thread " + std::to_string(win32::GetCurrentThreadId())});
  });
  // No quit message is needed here: the join returns only if the failed wait ended the pump.
  threads_.back().join();
  EXPECT_TRUE(capture_->Contains("Wait failed - quiting message loop", "runner_win"));
}

TEST_F(ThreadRunnerWinTest, OwnThreadRunSyncRunsAnOverdueTaskFirstAndPumpOnceReturnsAfterATask) {
  // This runner belongs to the test's own thread, so its tasks run only while the test itself is
  // inside RunSync or RunMessagePump.
  ThreadRunnerWin* runner = ThreadRunnerWin::Current();
  DrainOwnQueue();
  std::vector<int> order;
  runner->RunAsync([&] { order.push_back(1); });
  runner->RunSync([&] { order.push_back(2); });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  runner->RunAsync([&] { order.push_back(3); });
  runner->RunAsync([&] { order.push_back(4); });
  // With true the pump returns after one task, so 3 runs here and 4 stays queued for the second
  // call.
  EXPECT_TRUE(runner->RunMessagePump(true));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(runner->RunMessagePump(true));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  DrainOwnQueue();
}

TEST_F(ThreadRunnerWinTest, BroadcastWindowTurnsMessagesIntoTheSignal) {
  ThreadRunnerWin* runner = NewRunner();
  BroadcastWindow& window = runner->GetBroadcastWindow();
  ASSERT_NE(window.Window(), nullptr);
  EXPECT_EQ(&runner->GetBroadcastWindow(), &window);

  // With no slot connected every message answers 0.
  EXPECT_EQ(win32::SendMessageW(window.Window(), win32::WM_POWERBROADCAST, 10, 0), 0);

  std::vector<win32::UINT> seen;
  // Starts true and is combined with each call, so a single message handled on the wrong thread or
  // for another window leaves it false.
  bool on_runner = true;
  auto connection =
      window.WindowMessage.connect([&](win32::HWND hwnd, win32::UINT message, win32::WPARAM wparam,
                                       win32::LPARAM, win32::LRESULT& result) {
        on_runner = on_runner && runner->IsCurrent() && hwnd == window.Window();
        seen.push_back(message);
        // What the slot stores in result becomes the answer of SendMessageW: a wparam of 41 gives
        // 42.
        if (message == win32::WM_USER + 3) result = static_cast<win32::LRESULT>(wparam) + 1;
      });
  EXPECT_GE(win32::sim::Broadcast(win32::WM_DISPLAYCHANGE, 32, 0), 1);
  // SendMessageW waits until the window procedure on the runner's thread has returned, so `seen`
  // can be read afterwards without a lock.
  EXPECT_EQ(win32::SendMessageW(window.Window(), win32::WM_USER + 3, 41, 0), 42);
  EXPECT_EQ(seen, (std::vector<win32::UINT>{win32::WM_DISPLAYCHANGE, win32::WM_USER + 3}));
  EXPECT_TRUE(on_runner);
  // The slot refers to locals of this test while the runner's thread is still pumping, so it is
  // removed before they go out of scope.
  window.WindowMessage.disconnect_all();
  Quit(runner);
}

TEST_F(ThreadRunnerWinTest, EachRunnerThreadHasItsOwnWindowClass) {
  ThreadRunnerWin* first = NewRunner();
  ThreadRunnerWin* second = NewRunner();
  const win32::HWND a = first->GetBroadcastWindow().Window();
  const win32::HWND b = second->GetBroadcastWindow().Window();
  std::set<std::u16string> classes;
  // Equal class names would collapse into one element of the set, so a size of 2 shows that they
  // differ.
  for (const auto& window : win32::sim::Windows()) {
    if (window.hwnd == a || window.hwnd == b) classes.insert(window.className);
  }
  ASSERT_EQ(classes.size(), 2u);
  const win32::DWORD thread_a = win32::GetWindowThreadProcessId(a, nullptr);
  EXPECT_EQ(classes.count(Utf8ToWide("com.tevlo.zarn.bcastwnd-" + std::to_string(thread_a))), 1u);

  // A second window of the same thread finds its class registered already.
  bool created = false;
  // Class names carry the thread id, so the second window must be made on the first runner's
  // thread to meet the same class. It is also destroyed there, as Windows requires of the creating
  // thread.
  first->RunSync([&] {
    BroadcastWindow again(Logger::Instance()->CreateComponent("test", {}));
    created = again.Create();
  });
  EXPECT_TRUE(created);
  Quit(first);
  Quit(second);
}

TEST_F(ThreadRunnerWinTest, FailedRegistrationOrCreationIsLoggedAndLeavesNoWindow) {
  ThreadRunnerWin* runner = NewRunner();
  auto log = Logger::Instance()->CreateComponent("owner", {});
  runner->RunSync([&] {
    win32::sim::FailNext("RegisterClassExW", win32::ERROR_NOT_ENOUGH_MEMORY);
    BroadcastWindow refused(log);
    EXPECT_FALSE(refused.Create());
    EXPECT_EQ(refused.Window(), nullptr);
    // Armed only after the refused registration, so this attempt gets past registering and fails
    // at the creation.
    win32::sim::FailNext("CreateWindowExW", win32::ERROR_NOT_ENOUGH_MEMORY);
    BroadcastWindow failed(log);
    EXPECT_FALSE(failed.Create());
  });
  // Error 8, ERROR_NOT_ENOUGH_MEMORY, is logged in hexadecimal.
  EXPECT_TRUE(capture_->Contains("RegisterClassEx failed: 0x8", "bcastwnd"));
  EXPECT_TRUE(capture_->Contains("CreateWindow failed: 0x8", "bcastwnd"));
  Quit(runner);
}

TEST_F(ThreadRunnerWinTest, TheBroadcastRunnerIsOneForTheProcess) {
  ThreadRunnerWin* runner = ThreadRunnerWin::GetBroadcastRunner();
  EXPECT_EQ(ThreadRunnerWin::GetBroadcastRunner(), runner);
  BroadcastWindow& window = runner->GetBroadcastWindow();
  std::atomic<int> changes{0};
  auto connection = window.WindowMessage.connect(
      [&](win32::HWND, win32::UINT message, win32::WPARAM, win32::LPARAM, win32::LRESULT&) {
        if (message == win32::WM_WTSSESSION_CHANGE) ++changes;
      });
  EXPECT_GE(win32::sim::Broadcast(win32::WM_WTSSESSION_CHANGE, 5, 1), 1);
  EXPECT_EQ(changes, 1);
  // The process-wide runner outlives this test, so the slot that refers to the local counter has
  // to go now.
  window.WindowMessage.disconnect_all();
}

}  // namespace
}  // namespace zarn
