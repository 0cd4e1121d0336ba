#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>

#include "zarn/base/DelayedTaskQueue.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

// A runner that owns an I/O thread and its asio I/O context: queued tasks and the handlers of
// the sockets opened on the context run interleaved on that thread.
class ThreadRunnerASIO : public ThreadRunner {
 public:
  // Starts the I/O thread; the name is kept for the record only. Failure to start the thread
  // reaches the caller as std::system_error.
  static std::unique_ptr<ThreadRunnerASIO> Create(const std::string& name);
  // Stops the I/O context, joins the thread and discards the tasks left unrun. Destroyed on the
  // I/O thread itself, it stops the context and lets the thread end on its own after the
  // current task.
  ~ThreadRunnerASIO() override;

  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal& delay) override;
  void RunSync(Task task) override;
  bool IsCurrent() override;

  // Where the owner opens its sockets and acceptors.
  asio::io_context& io_context() { return state_->io; }

 private:
  // What the I/O thread uses, shared with it so that it stays valid until the loop returns.
  struct State {
    DelayedTaskQueue queue;
    asio::io_context io{1};
  };
  ThreadRunnerASIO() = default;
  static void Loop(State& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
  std::string name_;
};

}  // namespace zarn
