#pragma once

#include <cstdint>

#include "sigslot/Sigslot.h"

namespace zarn {

// The rights of one connection as a 32-bit mask: 1 view the desktop, 2 inject input,
// 4 synchronise the clipboard (the kAccess* bits of the messages library). Used on the thread of
// its owner; not locked.
//
// SignalChanged carries the new mask and fires only from Set with notify. A copy takes the value
// and is connected to the same receivers as the original (the signal's copy does that);
// assignment copies the value only and keeps the target's own receivers.
class AccessMask {
 public:
  // -1 gives every bit.
  explicit AccessMask(int value = 0) : mask_(static_cast<uint32_t>(value)) {}
  AccessMask(const AccessMask& other) = default;
  AccessMask& operator=(const AccessMask& other) {
    mask_ = other.mask_;
    set_ = other.set_;
    return *this;
  }

  uint32_t Get() const { return mask_; }
  // Whether every bit of `bits` is set.
  bool Has(uint32_t bits) const { return (mask_ & bits) == bits; }
  // Stores the value; with `notify` emits SignalChanged, also when the value did not change.
  void Set(uint32_t value, bool notify) {
    mask_ = value;
    set_ = true;
    if (notify) SignalChanged(value);
  }
  // Whether a value was ever stored (the initial one is no one's decision).
  bool WasSet() const { return set_; }

  sigslot::signal1<uint32_t> SignalChanged;

 private:
  uint32_t mask_;
  bool set_ = false;
};

}  // namespace zarn
