#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace signals {

// The handle of one target of a signal. Its data is shared between the signal and every holder
// of the handle; a default-constructed handle stands for a connection that was never made.
class connection {
 public:
  struct data {
    std::atomic<bool> connected{true};  // goes from true to false exactly once
    std::atomic<int32_t> in_call{0};    // calls of this target in progress
  };

  connection() = default;
  explicit connection(std::shared_ptr<data> d) : data_(std::move(d)) {}

  bool connected() const { return data_ && data_->connected.load(); }
  const std::shared_ptr<data>& get_data() const { return data_; }

 private:
  std::shared_ptr<data> data_;
};

namespace detail {

// The targets being called on this thread, innermost last: lets a disconnect that waits tell
// its own thread's calls from another thread's.
struct CallFrame {
  const connection::data* data;
  CallFrame* outer;
};
inline thread_local CallFrame* current_call = nullptr;

// Counts a call of one target for its whole duration, also when the slot throws.
class CallScope {
 public:
  explicit CallScope(connection::data& d) : data_(d), frame_{&d, current_call} {
    data_.in_call.fetch_add(1);
    current_call = &frame_;
  }
  ~CallScope() {
    current_call = frame_.outer;
    data_.in_call.fetch_sub(1);
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  connection::data& data_;
  CallFrame frame_;
};

// Clears the connected flag. When `wait`, also waits (yielding) until no call of the target is
// running, except calls further up the calling thread's own stack: a slot that disconnects
// itself would otherwise wait for itself forever.
void disconnect(connection::data& data, bool wait);

}  // namespace detail

template <typename Signature>
class signal;

// A thread-safe list of callables fired with arguments. The target list is copied on every
// change and never changed once published, so an emission takes the mutex only to copy a pointer
// and calls the slots outside it, in connection order, on the emitting thread.
template <typename... Args>
class signal<void(Args...)> {
 public:
  using slot_type = std::function<void(Args...)>;

  struct connection_target {
    std::shared_ptr<connection::data> data;
    slot_type slot;
  };
  using targets_type = std::vector<connection_target>;

  signal() = default;
  signal(const signal&) = delete;
  signal& operator=(const signal&) = delete;
  ~signal() { disconnect_all(); }

  connection connect(slot_type slot) {
    auto data = std::make_shared<connection::data>();
    auto targets = std::make_shared<targets_type>();
    std::lock_guard<std::mutex> lock(mutex_);
    if (targets_) {
      targets->reserve(targets_->size() + 1);
      for (const connection_target& target : *targets_) {
        if (target.data->connected.load()) targets->push_back(target);
      }
    }
    targets->push_back(connection_target{data, std::move(slot)});
    targets_ = std::move(targets);
    return connection(std::move(data));
  }

  // Calls `method` on `object`; keeping the object alive is the caller's business.
  template <typename C>
  connection connect(C* object, void (C::*method)(Args...)) {
    return connect([object, method](Args... args) { (object->*method)(args...); });
  }

  // Emission. Arguments reach each slot as lvalues, so a slot taking a reference can fill an
  // out-value and a shared pointer reaches every target.
  template <typename... CallArgs>
  void operator()(CallArgs&&... args) const {
    std::shared_ptr<const targets_type> targets;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      targets = targets_;
    }
    if (!targets) return;
    for (const connection_target& target : *targets) {
      if (!target.data->connected.load()) continue;
      detail::CallScope scope(*target.data);
      if (target.data->connected.load()) target.slot(args...);
    }
  }

  // Disconnects every target and returns once none of them is running on another thread.
  void disconnect_all() {
    std::shared_ptr<const targets_type> targets;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      targets = std::move(targets_);
      targets_.reset();
    }
    if (!targets) return;
    for (const connection_target& target : *targets) detail::disconnect(*target.data, true);
  }

  // True when no target is connected.
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!targets_) return true;
    for (const connection_target& target : *targets_) {
      if (target.data->connected.load()) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const targets_type> targets_;
};

}  // namespace signals
