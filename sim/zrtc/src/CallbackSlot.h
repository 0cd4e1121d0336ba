#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Object.h"

namespace zrtcimpl {

class CallbackSlotBase;

// The handle a ZRTC_AddCallback_ function returns. Releasing it empties its slot (when it still
// holds it) and waits for its calls running on other threads, never for one on this thread.
class Registration final : public Object {
 public:
  static constexpr Kind kKind = Kind::Registration;
  explicit Registration(std::shared_ptr<CallbackSlotBase> slot)
      : Object(kKind), slot_(std::move(slot)) {}

 private:
  void LastReleased() override;
  std::shared_ptr<CallbackSlotBase> slot_;
};

// One slot per (object, event). A new registration takes the slot over; the old one goes inert.
class CallbackSlotBase {
 public:
  void Disarm(const Registration* registration);

 protected:
  struct Call {
    const Registration* registration;
    std::thread::id thread;
  };
  std::mutex mutex_;
  std::condition_variable done_;
  const Registration* current_ = nullptr;
  void* context_ = nullptr;
  void* fn_ = nullptr;
  std::vector<Call> calls_;
};

template <class... Args>
class CallbackSlot final : public CallbackSlotBase,
                           public std::enable_shared_from_this<CallbackSlot<Args...>> {
 public:
  using Fn = void (*)(void*, Args...);

  static std::shared_ptr<CallbackSlot> Make() { return std::make_shared<CallbackSlot>(); }

  // Returns the registration handle (+1 for the caller).
  void* Register(void* context, Fn fn) {
    auto* registration = new Registration(this->shared_from_this());
    std::lock_guard lock(mutex_);
    current_ = registration;
    context_ = context;
    fn_ = reinterpret_cast<void*>(fn);
    return static_cast<Object*>(registration);
  }

  bool Armed() {
    std::lock_guard lock(mutex_);
    return fn_ != nullptr;
  }

  // Calls the registered function with no lock held; false when the slot is empty.
  bool Invoke(Args... args) {
    std::unique_lock lock(mutex_);
    if (fn_ == nullptr) {
      return false;
    }
    auto fn = reinterpret_cast<Fn>(fn_);
    void* context = context_;
    const Registration* registration = current_;
    calls_.push_back({registration, std::this_thread::get_id()});
    lock.unlock();
    fn(context, args...);
    lock.lock();
    for (auto it = calls_.begin(); it != calls_.end(); ++it) {
      if (it->registration == registration && it->thread == std::this_thread::get_id()) {
        calls_.erase(it);
        break;
      }
    }
    lock.unlock();
    done_.notify_all();
    return true;
  }
};

}  // namespace zrtcimpl
