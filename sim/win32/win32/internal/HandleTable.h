#pragma once

// The process's table of stand-in handles. Values are multiples of four from 0x10000 upward:
// never 0, never INVALID_HANDLE_VALUE, never a small number that looks like a descriptor.

#include <memory>
#include <string>
#include <string_view>

#include "win32/Types.h"

namespace win32::detail {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  virtual const char* Kind() const = 0;
  // A descriptor that polls readable while the object is signalled (or may have become so), or
  // -1 when it cannot be waited on.
  virtual int WaitFd() const;
  // Called before a wait and whenever WaitFd polls readable: true when the wait is satisfied,
  // taking the signal of an auto-reset object. By default: WaitFd polls readable.
  virtual bool TryAcquire();
};

void* AddHandle(std::shared_ptr<KernelObject> object, std::string_view api,
                std::string subject = {});
template <class H>
H AddHandleAs(std::shared_ptr<KernelObject> object, std::string_view api,
              std::string subject = {}) {
  return static_cast<H>(AddHandle(std::move(object), api, std::move(subject)));
}
std::shared_ptr<KernelObject> FindHandle(const void* handle);
template <class T>
std::shared_ptr<T> FindHandleAs(const void* handle) {
  return std::dynamic_pointer_cast<T>(FindHandle(handle));
}
// Removes the handle; the object lives on while other handles or users hold it.
std::shared_ptr<KernelObject> RemoveHandle(const void* handle);

}  // namespace win32::detail
