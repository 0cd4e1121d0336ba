#pragma once

#include <atomic>
#include <utility>

namespace rtc {

// Adds an atomic reference count to T (which may be an interface that declares AddRef and
// Release). The count starts at 0; the object deletes itself when a Release brings it back to 0.
template <class T>
class RefCountedObject : public T {
 public:
  template <class... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  int AddRef() const override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int Release() const override {
    const int count = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
  }
  bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }

 protected:
  ~RefCountedObject() override = default;

 private:
  mutable std::atomic<int> count_{0};
};

}  // namespace rtc
