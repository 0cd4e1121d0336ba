/*
 * Ties a time-ordered task queue to a thread's Windows message loop. A post from any thread puts
 * the task in the queue and then sends the thread a message, which ends the pump's sleep. The pump
 * empties the message queue, runs at most one due task, and sleeps until a message arrives or the
 * next task falls due. Runners are found through a thread-local pointer, so a new thread first
 * makes its own and then hands it to its creator.
 */
#include "zarn/base/ThreadRunnerWin.h"

#include <algorithm>
#include <mutex>

#include "win32/Errors.h"
#include "win32/Messages.h"
#include "win32/Processes.h"
#include "zarn/base/BroadcastWindow.h"
#include "zarn/base/Event.h"
#include "zarn/base/KeepForever.h"

namespace zarn {
namespace {

// The per-thread slot "trwin".
thread_local ThreadRunnerWin* t_runner = nullptr;

}  // namespace

ThreadRunnerWin::ThreadRunnerWin()
    : log_(Logger::Instance()->CreateComponent("runner_win", {})),
      thread_id_(win32::GetCurrentThreadId()) {}

ThreadRunnerWin::~ThreadRunnerWin() {
  delete broadcast_window_.exchange(nullptr);
  queue_.Clear();
}

ThreadRunnerWin* ThreadRunnerWin::Current() {
  if (!t_runner) {
    t_runner = new ThreadRunnerWin();
    KeepForever(t_runner);
  }
  return t_runner;
}

ThreadRunnerWin* ThreadRunnerWin::Create(const std::string& name, std::thread& thread) {
  struct StartArgs {
    ThreadRunnerWin** runner;
    Event* started;
    std::string name;  // carried for the record only; nothing applies or reads it
  };
  ThreadRunnerWin* runner = nullptr;
  Event started;
  auto args = std::make_unique<StartArgs>(StartArgs{&runner, &started, name});
  thread = std::thread([args = std::move(args)]() mutable {
    ThreadRunnerWin* self = Current();
    *args->runner = self;
    win32::MSG msg;
    win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_NOREMOVE);  // makes the queue exist
    // Signalled only after the peek: PostThreadMessageW fails for a thread without a message
    // queue, and the creator may post as soon as it wakes.
    args->started->Set();
    self->RunMessagePump(false);
    args.reset();
  });
  // The new thread writes through pointers to this function's locals, so they must outlive the
  // signal.
  started.Wait(false);
  return runner;
}

ThreadRunnerWin* ThreadRunnerWin::GetBroadcastRunner() {
  static std::once_flag once;
  static ThreadRunnerWin* runner = nullptr;
  std::call_once(once, [] {
    std::thread thread;
    runner = Create("com.tevlo.hwnd.broadcast", thread);
    // Destroying a std::thread that is still joinable terminates the process.
    thread.detach();
  });
  return runner;
}

void ThreadRunnerWin::RunAsync(Task task, const TimeVal& delay) {
  queue_.Push(std::move(task), delay);
  if (!win32::PostThreadMessageW(thread_id_, win32::WM_USER, 0, 0)) {
    // The task stays queued and runs at the thread's next wake-up.
    log_->Log(Logger::Error, "PostThreadMessage failed: {}", win32::GetLastError());
  }
}

void ThreadRunnerWin::RunSync(Task task) {
  if (IsCurrent()) {
    queue_.RunNextIfDue();
    task();
    return;
  }
  RunSyncByPosting(std::move(task));
}

// Asking from a thread without a runner makes one for it, through Current.
bool ThreadRunnerWin::IsCurrent() { return Current() == this; }

bool ThreadRunnerWin::RunMessagePump(bool once) {
  for (;;) {
    win32::MSG msg;
    while (win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_REMOVE)) {
      if (msg.message == win32::WM_QUIT) {
        log_->Log(Logger::Info, "Quiting message pump");
        return false;
      }
      // Thread messages, the runner's wake-ups among them, have nothing to dispatch.
      if (msg.hwnd) {
        win32::TranslateMessage(&msg);
        win32::DispatchMessageW(&msg);
      }
    }
    if (queue_.RunNextIfDue() && once) return true;
    win32::DWORD wait = win32::INFINITE;
    // Milliseconds round down: with 1999 microseconds left the wait is 1 ms, then 0 ms until the
    // task is due. The cap keeps a long delay from reading as INFINITE, 0xFFFFFFFF.
    if (const std::optional<TimeVal> next = queue_.TimeUntilNext())
      wait = static_cast<win32::DWORD>(std::min<uint64_t>(next->ToMilliseconds(), 0xFFFFFFFE));
    const win32::DWORD result = win32::MsgWaitForMultipleObjectsEx(
        0, nullptr, wait, win32::QS_ALLINPUT | win32::QS_POINTER | win32::QS_TOUCH,
        win32::MWMO_INPUTAVAILABLE | win32::MWMO_ALERTABLE);
    if (result == win32::WAIT_FAILED) {
      log_->Log(Logger::Error, "Wait failed - quiting message loop");
      return false;
    }
    log_->Log(Logger::Trace, "Wait finished");
    if (once) return true;
  }
}

BroadcastWindow& ThreadRunnerWin::GetBroadcastWindow() {
  if (BroadcastWindow* window = broadcast_window_.load()) return *window;
  RunSync([this] {
    // Several threads may have found no window and queued this task; only the first to run makes
    // it.
    if (broadcast_window_.load()) return;
    auto window = std::make_unique<BroadcastWindow>(log_);
    window->Create();  // a failure is logged; the object serves all the same
    broadcast_window_.store(window.release());
  });
  return *broadcast_window_.load();
}

}  // namespace zarn
