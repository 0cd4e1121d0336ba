#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace zarn {

// A thread-safe stack of idle objects shared through a control block: the object returned last
// is handed out first. Objects handed back after the pool is gone are destroyed instead.
template <typename T>
class ObjectPool {
 public:
  struct ControlBlock {
    std::mutex mutex;
    std::deque<T*> idle;
    std::function<T*()> create;
    std::function<void(T*)> destroy;

    ~ControlBlock() {
      std::lock_guard<std::mutex> lock(mutex);
      for (T* object : idle) destroy(object);
      idle.clear();
    }
  };

  // Returns an object to its pool when destroyed; destroys it when the pool no longer exists.
  class Handle {
   public:
    Handle() = default;
    Handle(T* object, const std::shared_ptr<ControlBlock>& block)
        : object_(object), block_(block), destroy_(block->destroy) {}
    Handle(Handle&& other) noexcept { *this = std::move(other); }
    Handle& operator=(Handle&& other) noexcept {
      if (this != &other) {
        Release();
        object_ = std::exchange(other.object_, nullptr);
        block_ = std::move(other.block_);
        destroy_ = std::move(other.destroy_);
      }
      return *this;
    }
    ~Handle() { Release(); }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }

   private:
    void Release() {
      if (object_) ReturnOrDestroy(block_, destroy_, std::exchange(object_, nullptr));
      block_.reset();
      destroy_ = nullptr;
    }
    T* object_ = nullptr;
    std::weak_ptr<ControlBlock> block_;
    std::function<void(T*)> destroy_;
  };

  ObjectPool() : block_(std::make_shared<ControlBlock>()) {
    block_->destroy = [](T* object) { delete object; };
  }

  ControlBlock& control() { return *block_; }
  const std::shared_ptr<ControlBlock>& control_block() const { return block_; }

  // The idle object returned most recently, else a new one from the creator (called outside the
  // lock), else null.
  T* Get() {
    {
      std::lock_guard<std::mutex> lock(block_->mutex);
      if (!block_->idle.empty()) {
        T* object = block_->idle.front();
        block_->idle.pop_front();
        return object;
      }
    }
    return block_->create ? block_->create() : nullptr;
  }

  // Puts an object back at the front of the idle queue.
  void Return(T* object) { PushFront(*block_, object); }

  Handle MakeHandle(T* object) { return Handle(object, block_); }

  size_t IdleCount() {
    std::lock_guard<std::mutex> lock(block_->mutex);
    return block_->idle.size();
  }

 private:
  static void PushFront(ControlBlock& block, T* object) {
    std::lock_guard<std::mutex> lock(block.mutex);
    block.idle.push_front(object);
  }
  static void ReturnOrDestroy(const std::weak_ptr<ControlBlock>& weak,
                              const std::function<void(T*)>& destroy, T* object) {
    if (auto block = weak.lock()) {
      PushFront(*block, object);
    } else if (destroy) {
      destroy(object);
    }
  }

  std::shared_ptr<ControlBlock> block_;
};

}  // namespace zarn
