#pragma once

namespace rtc {

// An object whose lifetime is its reference count. Both calls return the new count.
class RefCountInterface {
 public:
  virtual int AddRef() const = 0;
  virtual int Release() const = 0;

 protected:
  virtual ~RefCountInterface() = default;
};

}  // namespace rtc
