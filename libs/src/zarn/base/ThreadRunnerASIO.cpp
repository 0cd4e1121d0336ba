/*
 * Runs delayed tasks and asio handlers in turn on one thread. RunAsync queues the task and posts
 * an empty handler, which ends the loop's wait so that it reads the queue again. The loop holds
 * its own reference to the shared state, which therefore outlives a runner destroyed on its own
 * thread.
 */
#include "zarn/base/ThreadRunnerASIO.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <chrono>

namespace zarn {

std::unique_ptr<ThreadRunnerASIO> ThreadRunnerASIO::Create(const std::string& name) {
  std::unique_ptr<ThreadRunnerASIO> runner(new ThreadRunnerASIO());
  runner->name_ = name;
  runner->thread_ = std::thread([state = runner->state_] { Loop(*state); });
  return runner;
}

ThreadRunnerASIO::~ThreadRunnerASIO() {
  if (!state_->io.stopped()) state_->io.stop();
  if (thread_.joinable()) {
    if (IsCurrent()) {
      // A thread cannot join itself.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  state_->queue.Clear();
}

void ThreadRunnerASIO::Loop(State& state) {
  // Outstanding work keeps run_one waiting for handlers rather than returning for lack of any.
  auto work = asio::make_work_guard(state.io);
  while (!state.io.stopped()) {
    state.queue.RunNextIfDue();
    const std::optional<TimeVal> next = state.queue.TimeUntilNext();
    if (!next) {
      state.io.run_one();
    } else {
      // run_one_until waits in slices of at most a second.
      state.io.run_one_until(std::chrono::steady_clock::now() +
                             std::chrono::microseconds(next->TotalMicroseconds()));
    }
  }
}

void ThreadRunnerASIO::RunAsync(Task task, const TimeVal& delay) {
  // Pushed before the post, so that the loop finds the task when it wakes.
  state_->queue.Push(std::move(task), delay);
  asio::post(state_->io, [] {});
}

void ThreadRunnerASIO::RunSync(Task task) { RunSyncByPosting(std::move(task)); }

bool ThreadRunnerASIO::IsCurrent() { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace zarn
