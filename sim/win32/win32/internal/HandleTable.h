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
// With a subject the caller keeps anyway (a key's path), shared rather than copied.
void* AddHandle(std::shared_ptr<KernelObject> object, std::string_view api,
                std::shared_ptr<const std::string> subject);
template <class H>
H AddHandleAs(std::shared_ptr<KernelObject> object, std::string_view api,
              std::string subject = {}) {
  return static_cast<H>(AddHandle(std::move(object), api, std::move(subject)));
}
template <class H>
H AddHandleAs(std::shared_ptr<KernelObject> object, std::string_view api,
              std::shared_ptr<const std::string> subject) {
  return static_cast<H>(AddHandle(std::move(object), api, std::move(subject)));
}
std::shared_ptr<KernelObject> FindHandle(const void* handle);
template <class T>
std::shared_ptr<T> FindHandleAs(const void* handle) {
  return std::dynamic_pointer_cast<T>(FindHandle(handle));
}
// Removes the handle; the object lives on while other handles or users hold it.
std::shared_ptr<KernelObject> RemoveHandle(const void* handle);
// Removes the handle when `accept` takes its object; null, the handle kept, otherwise.
std::shared_ptr<KernelObject> RemoveHandleIf(const void* handle,
                                             bool (*accept)(const KernelObject& object));
// Removes the handle of a T in one look at the table; null, the handle kept, for any other.
template <class T>
std::shared_ptr<T> RemoveHandleAs(const void* handle) {
  return std::static_pointer_cast<T>(RemoveHandleIf(
      handle, [](const KernelObject& object) { return dynamic_cast<const T*>(&object) != nullptr; }));
}

}  // namespace win32::detail
