#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// The signal connections one object holds, the runner that object lives on and its lifetime
// token. The slot wrappers below hold only a weak reference to the token: once the holder is
// destroyed nothing reaches the object any more, not even a delivery already posted to its
// runner. Destroy the holder on its own runner, where its posted deliveries run.
//
//   connections_.Add(source.changed.connect(
//       SignalConnections::AsyncWithLifetimeCheck(connections_, [this](int v) { OnChanged(v); })));
class SignalConnections {
 public:
  struct ControlBlock {
    ControlBlock(ThreadRunner* r, std::string n) : runner(r), name(std::move(n)) {}

    std::atomic<ThreadRunner*> runner;  // may be null for holders with inline slots only
    std::mutex mutex;                   // guards connections
    std::vector<signals::connection> connections;
    const std::string name;  // a label such as "cs"; informational only
  };
  using Token = std::weak_ptr<ControlBlock>;

  explicit SignalConnections(ThreadRunner* runner = nullptr, std::string name = "unknown");
  SignalConnections(const SignalConnections&) = delete;
  SignalConnections& operator=(const SignalConnections&) = delete;
  // Disconnects everything without waiting, then releases the lifetime token.
  virtual ~SignalConnections();

  // Keeps the connection so that the holder disconnects it; an already disconnected one is
  // dropped, and so are kept ones that their signal disconnected meanwhile (and that are not
  // running).
  void Add(const signals::connection& connection);
  // Disconnects every kept connection and forgets them. With `wait`, returns only once none of
  // their slots is running on another thread.
  void DisconnectAll(bool wait);

  // For owners that learn their runner after construction.
  void SetRunner(ThreadRunner* runner) { block_->runner.store(runner); }
  ThreadRunner* Runner() const { return block_->runner.load(); }
  const std::string& Name() const { return block_->name; }
  Token GetToken() const { return block_; }

  // Calls the slot inline on the emitting thread while the holder lives.
  template <typename F>
  class SameThreadWithLifetimeCheck {
   public:
    SameThreadWithLifetimeCheck(const SignalConnections& holder, F slot)
        : token_(holder.GetToken()), slot_(std::move(slot)) {}

    // Holding a reference to the token during the call would not keep the object alive: looking
    // at it is the same check, without two atomic writes per call.
    template <typename... A>
    void operator()(A&&... args) const {
      if (!token_.expired()) slot_(args...);
    }

   private:
    Token token_;
    mutable F slot_;
  };

  // Posts the slot with copies of the arguments to the holder's runner, after `delay`.
  template <typename F>
  class AsyncWithLifetimeCheck {
   public:
    AsyncWithLifetimeCheck(const SignalConnections& holder, F slot, TimeVal delay = TimeVal())
        : token_(holder.GetToken()), slot_(std::move(slot)), delay_(delay) {}

    template <typename... A>
    void operator()(A&&... args) const {
      ThreadRunner* runner = LiveRunner(token_);
      if (!runner) return;
      runner->RunAsyncTracked([slot = slot_, ... copies = args]() mutable { slot(copies...); },
                              token_, delay_);
    }

   private:
    Token token_;
    F slot_;
    TimeVal delay_;
  };

  // Runs the slot on the holder's runner with the emitter's own arguments and returns once it
  // has run (inline when the emitter is on that runner). Only towards a runner known to be alive
  // and never between two runners that may wait for each other.
  template <typename F>
  class SyncWithLifetimeCheck {
   public:
    SyncWithLifetimeCheck(const SignalConnections& holder, F slot)
        : token_(holder.GetToken()), slot_(std::move(slot)) {}

    template <typename... A>
    void operator()(A&&... args) const {
      // No strong reference is held while waiting: the holder may be destroyed on its runner
      // before the task gets there, and the task then checks the token again.
      ThreadRunner* runner = LiveRunner(token_);
      if (!runner) return;
      runner->RunSyncTracked([&] { slot_(args...); }, token_);
    }

   private:
    Token token_;
    mutable F slot_;
  };

  // Delivers the first emission of a burst, `delay` after it; emissions while that delivery is
  // pending are dropped with their arguments.
  template <typename F>
  class AsyncDebouncedWithLifetimeCheck {
   public:
    AsyncDebouncedWithLifetimeCheck(const SignalConnections& holder, F slot, TimeVal delay)
        : token_(holder.GetToken()),
          slot_(std::move(slot)),
          delay_(delay),
          pending_(std::make_shared<std::atomic<int>>(0)) {}

    template <typename... A>
    void operator()(A&&... args) const {
      ThreadRunner* runner = LiveRunner(token_);
      if (!runner || pending_->exchange(1) != 0) return;
      runner->RunAsyncTracked(
          [slot = slot_, pending = pending_, ... copies = args]() mutable {
            pending->store(0);
            slot(copies...);
          },
          token_, delay_);
    }

   private:
    Token token_;
    F slot_;
    TimeVal delay_;
    std::shared_ptr<std::atomic<int>> pending_;
  };

  // Delivers the last emission of a burst, `delay` after it: each emission posts a delivery
  // that runs only when no later emission has come in between.
  template <typename F>
  class AsyncDebouncedLifetimeCheckFromLastcall {
   public:
    AsyncDebouncedLifetimeCheckFromLastcall(const SignalConnections& holder, F slot, TimeVal delay)
        : token_(holder.GetToken()),
          slot_(std::move(slot)),
          delay_(delay),
          calls_(std::make_shared<std::atomic<uint64_t>>(0)) {}

    template <typename... A>
    void operator()(A&&... args) const {
      ThreadRunner* runner = LiveRunner(token_);
      if (!runner) return;
      const uint64_t call = calls_->fetch_add(1) + 1;
      runner->RunAsyncTracked(
          [slot = slot_, calls = calls_, call, ... copies = args]() mutable {
            if (calls->load() == call) slot(copies...);
          },
          token_, delay_);
    }

   private:
    Token token_;
    F slot_;
    TimeVal delay_;
    std::shared_ptr<std::atomic<uint64_t>> calls_;
  };

 private:
  // The holder's runner while the holder lives, else null.
  static ThreadRunner* LiveRunner(const Token& token) {
    auto block = token.lock();
    return block ? block->runner.load() : nullptr;
  }

  std::shared_ptr<ControlBlock> block_;
};

}  // namespace zarn
