#pragma once

// What every modelled call does first and last: apply an injected fault, record the call in the
// journal. Internal to the stand-in.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "win32/Errors.h"

namespace win32::detail {

// A record's subject or arguments: text, or numbers kept as they are and written out only when
// the journal is read (or written to its file), so that a frequent call builds no text. A record
// passes it along at the cost of a pointer; copies share the text.
class CallText {
 public:
  CallText() = default;
  CallText(std::string text)  // NOLINT: text is the common form
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  CallText(const char* text) : CallText(std::string(text)) {}  // NOLINT
  // Text the caller keeps anyway (a key's path): shared, not copied.
  explicit CallText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  // The decimal number.
  static CallText Number(int64_t value) { return CallText(Form::kNumber, value, 0); }
  // "<first>+<second>", both decimal.
  static CallText Sum(int64_t first, int64_t second) { return CallText(Form::kSum, first, second); }
  // A four-character tag packed low byte first (a pool tag); unprintable bytes show as '?'.
  static CallText Tag(uint32_t tag) { return CallText(Form::kTag, tag, 0); }

  std::string Text() const;

 private:
  enum class Form : uint8_t { kText, kNumber, kSum, kTag };
  CallText(Form form, int64_t first, int64_t second)
      : form_(form), first_(first), second_(second) {}

  Form form_ = Form::kText;
  int64_t first_ = 0;
  int64_t second_ = 0;
  std::shared_ptr<const std::string> text_;  // null: empty
};

class ApiCall {
 public:
  // `api` is the call's name as it is journalled.
  explicit ApiCall(const char* api, CallText subject = {}, CallText args = {});
  ~ApiCall();
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

  void SetSubject(CallText subject) { subject_ = std::move(subject); }
  void SetArgs(CallText args) { args_ = std::move(args); }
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
  CallText subject_;
  CallText args_;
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
