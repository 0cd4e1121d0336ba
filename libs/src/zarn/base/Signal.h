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

// An emission (or a look at the target list) in progress on this thread, innermost last. A
// signal destroyed by one of its own slots hands its lists to the outermost such frame, which
// frees them once that emission is over.
struct EmitFrame {
  EmitFrame(const void* s, EmitFrame* o) : signal(s), outer(o) {}
  const void* signal;
  EmitFrame* outer;
  bool orphaned = false;
  std::vector<std::shared_ptr<const void>> adopted;
};
inline thread_local EmitFrame* current_emission = nullptr;

// Waits (yielding) until `emitting` is at most `own`.
void wait_for_emissions(const std::atomic<int32_t>& emitting, int32_t own);

}  // namespace detail

template <typename Signature>
class signal;

// A thread-safe list of callables fired with arguments. The target list is copied on every
// change and never changed once published. An emission takes no lock: it counts itself in, reads
// the published list and calls the slots outside any lock, in connection order, on the emitting
// thread. A list replaced while emissions are counted is kept (retired) until none is, so that an
// emission never sees it freed; the last emission to leave, or the next change, frees it.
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
  ~signal() {
    disconnect_all();
    // Emissions on other threads now only skip targets; let them leave before the members go.
    // Emissions of this signal further up this thread's stack (a slot destroying its own signal)
    // take the lists with them.
    int32_t own = 0;
    detail::EmitFrame* outermost = nullptr;
    for (detail::EmitFrame* frame = detail::current_emission; frame; frame = frame->outer) {
      // An orphaned frame belongs to an earlier signal that lived at this address.
      if (frame->signal != this || frame->orphaned) continue;
      ++own;
      outermost = frame;
    }
    detail::wait_for_emissions(emitting_, own);
    if (!outermost) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (detail::EmitFrame* frame = detail::current_emission; frame; frame = frame->outer) {
      if (frame->signal == this) frame->orphaned = true;
    }
    for (auto& list : retired_) outermost->adopted.push_back(std::move(list));
    retired_.clear();
  }

  connection connect(slot_type slot) {
    auto data = std::make_shared<connection::data>();
    auto targets = std::make_shared<targets_type>();
    std::vector<std::shared_ptr<const targets_type>> freed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (owned_) {
        targets->reserve(owned_->size() + 1);
        for (const connection_target& target : *owned_) {
          if (target.data->connected.load()) targets->push_back(target);
        }
      }
      targets->push_back(connection_target{data, std::move(slot)});
      targets_.store(targets.get());
      retire_locked(std::exchange(owned_, std::move(targets)), freed);
    }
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
    if (!targets_.load()) return;
    Reading reading(*this);
    const targets_type* targets = targets_.load();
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
    std::vector<std::shared_ptr<const targets_type>> freed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.store(nullptr);
      targets = std::move(owned_);
      owned_.reset();
      retire_locked(targets, freed);
    }
    if (!targets) return;
    // All at once first, so that an emission on another thread skips the targets after the one it
    // is calling.
    for (const connection_target& target : *targets) detail::disconnect(*target.data, false);
    for (const connection_target& target : *targets) detail::disconnect(*target.data, true);
  }

  // True when no target is connected.
  bool empty() const {
    if (!targets_.load()) return true;
    Reading reading(*this);
    const targets_type* targets = targets_.load();
    if (!targets) return true;
    for (const connection_target& target : *targets) {
      if (target.data->connected.load()) return false;
    }
    return true;
  }

 private:
  // Counts a reader of the published list in for its whole duration. Leaving frees the retired
  // lists when no other reader is counted, and touches the signal no more once it is destroyed.
  class Reading {
   public:
    explicit Reading(const signal& owner)
        : owner_(owner), frame_{&owner, detail::current_emission} {
      detail::current_emission = &frame_;
      owner_.emitting_.fetch_add(1);
    }
    ~Reading() {
      detail::current_emission = frame_.outer;
      if (frame_.orphaned) return;
      if (owner_.has_retired_.load()) {
        owner_.leave_reclaiming();
      } else {
        owner_.emitting_.fetch_sub(1);
      }
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    const signal& owner_;
    detail::EmitFrame frame_;
  };

  // A reader leaving while replaced lists wait: the last one out frees them (after counting
  // itself out and outside the lock, as a slot's captures may use the signal). Kept out of line,
  // so that the common leave is one decrement.
  [[gnu::noinline]] void leave_reclaiming() const {
    std::vector<std::shared_ptr<const targets_type>> freed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (emitting_.load() == 1) reclaim_locked(freed);
    }
    emitting_.fetch_sub(1);
  }

  // With mutex_ held: keeps `old` until no reader is counted. What can be freed already is moved
  // to `freed`, to be destroyed after the lock is released (a slot's captures may use the signal).
  void retire_locked(std::shared_ptr<const targets_type> old,
                     std::vector<std::shared_ptr<const targets_type>>& freed) const {
    if (old) {
      retired_.push_back(std::move(old));
      has_retired_.store(true);
    }
    if (has_retired_.load() && emitting_.load() == 0) reclaim_locked(freed);
  }
  void reclaim_locked(std::vector<std::shared_ptr<const targets_type>>& freed) const {
    freed.swap(retired_);
    has_retired_.store(false);
  }

  mutable std::mutex mutex_;                           // serialises changes of the list
  std::shared_ptr<const targets_type> owned_;          // the published list (under mutex_)
  std::atomic<const targets_type*> targets_{nullptr};  // the same, as emissions read it
  mutable std::atomic<int32_t> emitting_{0};           // readers of targets_ in progress
  mutable std::vector<std::shared_ptr<const targets_type>> retired_;  // under mutex_
  mutable std::atomic<bool> has_retired_{false};
};

}  // namespace signals
