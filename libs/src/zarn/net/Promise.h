#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"

namespace zarn {

// A single result delivered once to whoever waits for it, held by std::shared_ptr.
//
// Resolve stores the first value only (later ones are ignored) and calls every continuation
// attached so far once, with a copy of the value, in attach order, on the resolving thread and
// outside the promise's lock; the continuations are then dropped. A continuation attached after
// the value was set runs at once on the attaching thread. Each continuation's connection is
// kept by the SignalConnections given to Then, so a continuation whose holder is gone is never
// called.
template <typename T>
class Promise {
 public:
  using Continuation = std::function<void(const T&)>;

  Promise() = default;
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  void Resolve(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    FireCallbacks();
  }

  // Attaches `continuation` (its connection recorded in `connections`) and fires it at once
  // when the value is already there.
  void Then(SignalConnections& connections, Continuation continuation) {
    auto data = std::make_shared<signals::connection::data>();
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({data, std::move(continuation)});
    }
    connections.Add(signals::connection(data));
    FireCallbacks();
  }

  // Delivers a stored value to the continuations attached so far; nothing before Resolve.
  void FireCallbacks() {
    std::vector<Target> targets;
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (!value_) return;
      targets.swap(pending_);
      value = value_;
    }
    for (Target& target : targets) {
      if (target.data->connected.load()) {
        signals::detail::CallScope scope(*target.data);
        if (target.data->connected.load()) target.continuation(*value);
      }
      signals::detail::disconnect(*target.data, false);
    }
  }

  bool IsResolved() {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  // The value, once set.
  std::optional<T> Value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  struct Target {
    std::shared_ptr<signals::connection::data> data;
    Continuation continuation;
  };

  std::mutex mutex_;
  std::optional<T> value_;       // guarded by mutex_
  std::vector<Target> pending_;  // guarded by mutex_
};

}  // namespace zarn
