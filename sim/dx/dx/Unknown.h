#pragma once

// The reference-counted base of the DirectX stand-in's objects and the smart reference the
// system holds them by. Objects count among win32::sim::LiveObjects() while alive.

#include <utility>

#include "win32/Com.h"
#include "win32/Errors.h"
#include "win32/Security.h"
#include "win32/Types.h"

namespace dx {

using win32::BOOL;
using win32::BYTE;
using win32::DWORD;
using win32::FALSE;
using win32::GUID;
using win32::HANDLE;
using win32::HMONITOR;
using win32::HRESULT;
using win32::IID;
using win32::INT;
using win32::IUnknown;
using win32::LONG;
using win32::LUID;
using win32::SIZE_T;
using win32::TRUE;
using win32::UINT;
using win32::ULONG;
using win32::WCHAR;
using UINT64 = uint64_t;
using FLOAT = float;

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

// Holds one reference; copies add one. `As` asks the object for another interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(T* object) : p_(object) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(const ComPtr& other) {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The slot a creating call writes into, after releasing what is held.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }
  T** GetAddressOf() { return &p_; }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Takes over a reference the caller owns.
  void Attach(T* object) {
    Reset();
    p_ = object;
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    if (!p_) return win32::E_POINTER;
    return p_->QueryInterface(U::kIid, reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
  }
  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};

namespace detail {

// A stand-in object answering for the interfaces its class lists in Find(): one reference at
// creation, freed by the last Release.
template <class Top>
class Object : public Top {
 public:
  Object() { win32::detail::CountLiveObject(1); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return win32::E_POINTER;
    *object = iid == IUnknown::kIid ? static_cast<IUnknown*>(this) : Find(iid);
    if (!*object) return win32::E_NOINTERFACE;
    this->AddRef();
    return win32::S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~Object() override { win32::detail::CountLiveObject(-1); }
  virtual void* Find(const IID& iid) = 0;

 private:
  std::atomic<ULONG> references_{1};
};

}  // namespace detail
}  // namespace dx
