#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

// A single result handed from one thread to others, shared through a std::shared_ptr.
//
// Resolve stores the first value only; later calls are ignored. Every continuation runs exactly
// once with the value: those attached before the value arrived run on the resolving thread, in
// the order they were attached, and are then disconnected; one attached afterwards runs at once
// on the attaching thread. A continuation attached through Then stops being called once its
// SignalConnections holder is gone.
template <typename T>
class Promise {
 public:
  using Callback = std::function<void(const T&)>;

  // A promise resolved with the result of `work`, which runs as one task on `runner` (a pool,
  // for work that must not hold up the caller's thread).
  template <typename F>
  static std::shared_ptr<Promise> MakeAsync(ThreadRunner* runner, F work) {
    auto promise = std::make_shared<Promise>();
    runner->RunAsync([promise, work = std::move(work)]() mutable { promise->Resolve(work()); });
    return promise;
  }

  void Resolve(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    // value_ no longer changes, and no continuation connects after this point (Then reads the
    // value under the mutex instead), so each connected one is called exactly once.
    result_(*value_);
    result_.disconnect_all();
  }

  void Then(SignalConnections& connections, Callback callback) {
    SignalConnections::SameThreadWithLifetimeCheck<Callback> slot(connections, std::move(callback));
    {
      std::lock_guard lock(mutex_);
      if (!value_) {
        connections.Add(result_.connect(std::move(slot)));
        return;
      }
    }
    slot(*value_);
  }

  // As Then, but the continuation is posted to the runner of `connections` with a copy of the
  // value, and dropped when the holder is gone by the time it would run.
  void ThenAsync(SignalConnections& connections, Callback callback) {
    SignalConnections::AsyncWithLifetimeCheck<Callback> slot(connections, std::move(callback));
    {
      std::lock_guard lock(mutex_);
      if (!value_) {
        connections.Add(result_.connect(std::move(slot)));
        return;
      }
    }
    slot(*value_);
  }

  bool IsResolved() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  // The value, or nothing while unresolved.
  std::optional<T> Value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;  // guarded by mutex_; never changes once set
  signals::signal<void(const T&)> result_;
};

}  // namespace zarn
