#pragma once

// Reference-counted kernel objects of the speaker driver: each lives in a tagged non-paged pool
// block, answers its interfaces through one QueryInterface and goes back to the pool (under the
// tag it was allocated with) when its last reference is released. An object may be aggregated:
// given an outer unknown, its public interfaces forward QueryInterface, AddRef and Release to
// it, and only the creator's reference (the non-delegating one) counts on the object itself.

#include <atomic>
#include <new>
#include <utility>

#include "wdk/Kernel.h"
#include "wdk/PortCls.h"

namespace zarn::audiodriver {

using namespace wdk;  // the driver reads as it would against the platform's headers

constexpr ULONG MakePoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<uint8_t>(text[0])) |
         (static_cast<ULONG>(static_cast<uint8_t>(text[1])) << 8) |
         (static_cast<ULONG>(static_cast<uint8_t>(text[2])) << 16) |
         (static_cast<ULONG>(static_cast<uint8_t>(text[3])) << 24);
}
inline constexpr ULONG kAdapterPoolTag = MakePoolTag("SyAu");
inline constexpr ULONG kMiniportPoolTag = MakePoolTag("MNWR");
inline constexpr ULONG kStreamPoolTag = MakePoolTag("MWRS");

// A COM-style object over `Interfaces`. The final class answers NonDelegatingQueryInterface.
template <class... Interfaces>
class KernelObject : public Interfaces... {
 public:
  // The object built in a pool block of `tag`, holding one (non-delegating) reference; null
  // when the pool has no room.
  template <class T, class... Args>
  static T* Create(POOL_FLAGS flags, ULONG tag, PUNKNOWN outer, Args&&... args) {
    void* block = ExAllocatePool2(flags, sizeof(T), tag);
    if (!block) return nullptr;
    T* object = new (block) T(std::forward<Args>(args)...);
    static_cast<KernelObject*>(object)->poolTag_ = tag;
    static_cast<KernelObject*>(object)->outer_ = outer;
    return object;
  }

  HRESULT QueryInterface(const IID& iid, void** object) override {
    return outer_ ? outer_->QueryInterface(iid, object) : NonDelegatingQueryInterface(iid, object);
  }
  ULONG AddRef() override { return outer_ ? outer_->AddRef() : NonDelegatingAddRef(); }
  ULONG Release() override { return outer_ ? outer_->Release() : NonDelegatingRelease(); }

  ULONG NonDelegatingAddRef() { return ++references_; }
  ULONG NonDelegatingRelease() {
    const ULONG left = --references_;
    if (left == 0) {
      const ULONG tag = poolTag_;
      void* block = dynamic_cast<void*>(this);
      delete_();
      ExFreePoolWithTag(block, tag);
    }
    return left;
  }
  virtual NTSTATUS NonDelegatingQueryInterface(const IID& iid, void** object) = 0;

 protected:
  KernelObject() = default;
  virtual ~KernelObject() = default;
  // Hands out `answer` with a reference, or clears the output and refuses.
  NTSTATUS Answer(void* answer, void** object) {
    *object = answer;
    if (!answer) return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
  }

 private:
  void delete_() { this->~KernelObject(); }

  std::atomic<ULONG> references_{1};
  ULONG poolTag_ = 0;
  PUNKNOWN outer_ = nullptr;
};

}  // namespace zarn::audiodriver
