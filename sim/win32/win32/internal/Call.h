#pragma once

// What every modelled call does first and last: apply an injected fault, record the call in the
// journal. Internal to the stand-in.

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "win32/Errors.h"

namespace win32::detail {

class ApiCall {
 public:
  explicit ApiCall(const char* api, std::string subject = {}, std::string args = {});
  ~ApiCall();
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

  void SetSubject(std::string subject) { subject_ = std::move(subject); }
  void SetArgs(std::string args) { args_ = std::move(args); }
  // The code of a fault injected for this call (and subject), consuming one count.
  std::optional<uint32_t> Fault();

  // Records the result with the thread's last error and returns it.
  template <class T>
  T Return(T value) {
    if constexpr (std::is_pointer_v<T>) {
      Record(static_cast<int64_t>(reinterpret_cast<uintptr_t>(value)));
    } else {
      Record(static_cast<int64_t>(value));
    }
    return value;
  }
  // FALSE with the last error set.
  BOOL FailBool(DWORD code) {
    SetLastError(code);
    return Return(FALSE);
  }
  // A null handle or pointer with the last error set.
  template <class T>
  T FailNull(DWORD code) {
    SetLastError(code);
    return Return(static_cast<T>(nullptr));
  }
  // Marks the call (or the flag combination `what`) as not modelled; the caller then fails
  // with ERROR_CALL_NOT_IMPLEMENTED or its family's equivalent.
  void Unmodelled(const std::string& what = {});

 private:
  void Record(int64_t result);

  const char* api_;
  std::string subject_;
  std::string args_;
  bool recorded_ = false;
};

// Families register how to clear their per-process state; sim::Reset() runs every hook.
void OnReset(std::function<void()> hook);

// Families that hand out memory or objects released by other calls than CloseHandle (SIDs,
// environment blocks, views) list them for sim::OpenHandles().
struct Resource {
  uintptr_t value;
  std::string kind;
  std::string api;
  std::string subject;
};
void OnListResources(std::function<void(std::vector<Resource>&)> lister);

// Memory blocks of one kind handed out by calls and given back by another (FreeSid,
// LocalFree, WTSFreeMemory). Listed as open; Reset() forgets them.
class BlockTracker {
 public:
  explicit BlockTracker(std::string kind);
  void Add(const void* block, std::string api, std::string subject = {});
  // False when the block was not handed out (or already given back).
  bool Remove(const void* block);

 private:
  struct State;
  State* state_;  // never freed: trackers are static and outlive their users
};

}  // namespace win32::detail
