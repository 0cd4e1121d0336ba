#include "wdk/Kernel.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wdk/WdkSim.h"
#include "wdk/internal/PointerTable.h"
#include "wdk/internal/Poison.h"
#include "win32/Handles.h"
#include "win32/Sync.h"
#include "win32/internal/Call.h"
#include "win32/internal/Events.h"
#include "win32/internal/Text.h"

namespace wdk {

struct KEVENT {
  HANDLE event;  // the sim/win32 event
};

namespace {

using win32::detail::ApiCall;

struct Block {
  SIZE_T size;
  ULONG tag;
};

// Freed blocks of up to this size are kept, per exact size and at most kLookasideDepth of each,
// and serve the next allocation of that size, as the kernel's lookaside lists do: a driver
// allocates the same few sizes again and again (an entry, a message, a buffer per request).
constexpr SIZE_T kLookasideLargest = 4096;
constexpr size_t kLookasideDepth = 1024;

struct KernelState {
  std::mutex mutex;
  detail::PointerTable<Block> pool;                          // every allocation and free looks here
  std::unordered_map<SIZE_T, std::vector<void*>> lookaside;  // freed blocks by size
  std::vector<std::string> badFrees;
  std::map<HANDLE, std::pair<KEVENT*, std::string>> handles;  // kernel handle -> event, name
  std::string debugLog;  // the newest output only: see AppendDebugLog
};

// DbgPrint output kept for DebugLog(): at least the newest kDebugLogKept bytes, at most twice
// that. A driver host runs for hours and its driver prints on every request; only the end of the
// log is ever read.
constexpr size_t kDebugLogKept = 64 * 1024;

// Under the lock.
void AppendDebugLog(std::string& log, std::string_view text) {
  if (text.size() >= kDebugLogKept) {
    log.assign(text.substr(text.size() - kDebugLogKept));
    return;
  }
  if (log.size() + text.size() > 2 * kDebugLogKept) log.erase(0, log.size() - kDebugLogKept);
  log += text;
}

KernelState& K() {
  static auto* state = new KernelState;
  return *state;
}

std::string TagText(ULONG tag) { return win32::detail::CallText::Tag(tag).Text(); }

std::string Narrow(const WCHAR* text, size_t length) {
  return text ? win32::detail::ToUtf8(std::u16string_view(text, length)) : "(null)";
}
std::string Narrow(const WCHAR* text) {
  return text ? Narrow(text, std::char_traits<char16_t>::length(text)) : "(null)";
}

// printf with the kernel's wide-string conversions: "%ws" takes a UTF-16 string, "%wZ" a
// UNICODE_STRING*; every other conversion is the C library's.
std::string Format(const char* format, va_list args) {
  std::string out;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    while (*p && std::strchr("-+ #0", *p)) ++p;
    while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.')) ++p;
    // Flags, width and precision, which the C library reads as the kernel does.
    const std::string head(start, p);
    // The kernel's own length prefixes ("I64", "I32", "I", "w") mean nothing to the C library:
    // the value is handed over with the length of the type it was read as.
    std::string length;
    if (std::strncmp(p, "I64", 3) == 0) {
      length = "ll";
      p += 3;
    } else if (std::strncmp(p, "I32", 3) == 0) {
      p += 3;
    } else {
      while (*p && std::strchr("hlzjtLwI", *p)) length += *p++;
    }
    const char conversion = *p ? *p++ : '\0';
    const std::string directive(start, p);
    char buffer[128];
    auto put = [&](const char* cLength, auto value) {
      std::snprintf(buffer, sizeof buffer, (head + cLength + conversion).c_str(), value);
      out += buffer;
    };
    if ((length == "w" && conversion == 's') || (length.empty() && conversion == 'S')) {
      out += Narrow(va_arg(args, const WCHAR*));
    } else if (length == "w" && conversion == 'Z') {
      const auto* s = va_arg(args, const UNICODE_STRING*);
      out += s ? Narrow(s->Buffer, s->Length / 2) : "(null)";
    } else if (conversion == 's') {
      const char* s = va_arg(args, const char*);
      out += s ? s : "(null)";
    } else if (conversion == 'p') {
      put("", va_arg(args, void*));
    } else if (conversion == 'c') {
      put("", va_arg(args, int));
    } else if (conversion && std::strchr("diuxXo", conversion)) {
      if (length == "ll" || length == "j") {
        put("ll", va_arg(args, long long));
      } else if (length == "l" || length == "z" || length == "t" || length == "I") {
        put("l", va_arg(args, long));
      } else {
        put(length == "h" || length == "hh" ? length.c_str() : "", va_arg(args, int));
      }
    } else {
      out += directive;  // not a conversion the drivers use: printed as written
    }
  }
  return out;
}

}  // namespace

PVOID ExAllocatePool2(POOL_FLAGS, SIZE_T size, ULONG tag) {
  ApiCall call("ExAllocatePool2", win32::detail::CallText::Tag(tag));
  if (call.Fault() || size == 0) return call.Return<PVOID>(nullptr);
  auto& k = K();
  void* block = nullptr;
  {
    std::lock_guard lock(k.mutex);
    if (size <= kLookasideLargest) {
      const auto kept = k.lookaside.find(size);
      if (kept != k.lookaside.end() && !kept->second.empty()) {
        block = kept->second.back();
        kept->second.pop_back();
        k.pool.Insert(block, {size, tag});
      }
    }
  }
  if (block) {
    detail::UnpoisonKept(block, size);
    std::memset(block, 0, size);  // the pool hands out zeroed blocks
    return call.Return(block);
  }
  block = std::calloc(1, size);
  if (!block) return call.Return<PVOID>(nullptr);
  std::lock_guard lock(k.mutex);
  k.pool.Insert(block, {size, tag});
  return call.Return(block);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  ApiCall call("ExFreePoolWithTag", win32::detail::CallText::Tag(tag));
  auto& k = K();
  {
    std::lock_guard lock(k.mutex);
    const Block* record = k.pool.Find(block);
    if (!record) {
      k.badFrees.push_back("free of a block not allocated, tag " + TagText(tag));
      call.Return(STATUS_INVALID_PARAMETER);
      return;  // never handed to free(): it is not ours to release
    }
    if (record->tag != tag)
      k.badFrees.push_back("block of tag " + TagText(record->tag) + " freed as " + TagText(tag));
    const SIZE_T size = record->size;
    k.pool.Erase(block);
    if (size <= kLookasideLargest) {
      std::vector<void*>& kept = k.lookaside[size];
      if (kept.size() < kLookasideDepth) {
        kept.push_back(block);
        detail::PoisonKept(block, size);
        call.Return(STATUS_SUCCESS);
        return;
      }
    }
  }
  std::free(block);
  call.Return(STATUS_SUCCESS);
}

PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING name, HANDLE* handle) {
  ApiCall call("IoCreateSynchronizationEvent");
  if (call.Fault() || !name || !name->Buffer || !handle) return call.Return<PKEVENT>(nullptr);
  static constexpr std::u16string_view kPrefix = u"\\BaseNamedObjects\\";
  const std::u16string_view full(name->Buffer, name->Length / 2);
  call.SetSubject(Narrow(full.data(), full.size()));
  if (!full.starts_with(kPrefix) || full.size() == kPrefix.size())
    return call.Return<PKEVENT>(nullptr);
  const std::u16string global = u"Global\\" + std::u16string(full.substr(kPrefix.size()));
  HANDLE event = win32::CreateEventW(nullptr, FALSE, FALSE, global.c_str());
  if (!event) return call.Return<PKEVENT>(nullptr);
  auto* kernelEvent = new KEVENT{event};
  auto& k = K();
  std::lock_guard lock(k.mutex);
  k.handles[event] = {kernelEvent, Narrow(global.data(), global.size())};
  *handle = event;
  return call.Return(kernelEvent);
}

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN) {
  ApiCall call("KeSetEvent");
  if (!event) return call.Return(0);
  // An event that is set already stays so without another trip through the named event's files
  // and its holders' wake-ups.
  const std::optional<bool> was = win32::detail::SetEventWasSignalled(event->event);
  return call.Return(was && *was ? 1 : 0);
}

void KeClearEvent(PKEVENT event) {
  ApiCall call("KeClearEvent");
  if (event) win32::ResetEvent(event->event);
  call.Return(0);
}

NTSTATUS ZwClose(HANDLE handle) {
  ApiCall call("ZwClose");
  auto& k = K();
  KEVENT* event = nullptr;
  {
    std::lock_guard lock(k.mutex);
    const auto it = k.handles.find(handle);
    if (it == k.handles.end()) return call.Return(STATUS_INVALID_HANDLE);
    event = it->second.first;
    k.handles.erase(it);
  }
  win32::CloseHandle(event->event);
  delete event;
  return call.Return(STATUS_SUCCESS);
}

ULONG DbgPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format ? Format(format, args) : std::string();
  va_end(args);
  auto& k = K();
  std::lock_guard lock(k.mutex);
  AppendDebugLog(k.debugLog, text);
  return 0;
}

ULONG vDbgPrintEx(ULONG, ULONG, const char* format, va_list args) {
  const std::string text = format ? Format(format, args) : std::string();
  auto& k = K();
  std::lock_guard lock(k.mutex);
  AppendDebugLog(k.debugLog, text);
  return 0;
}

ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const ULONG result = vDbgPrintEx(componentId, level, format, args);
  va_end(args);
  return result;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, const WCHAR* format, ...) {
  if (!destination || !destination->Buffer || !format) return STATUS_INVALID_PARAMETER;
  // The format is narrowed, formatted and widened again: the drivers' formats are ASCII.
  va_list args;
  va_start(args, format);
  const std::string text = Format(Narrow(format).c_str(), args);
  va_end(args);
  const std::u16string wide = win32::detail::ToUtf16(text);
  const size_t capacity = destination->MaximumLength / 2;
  if (wide.size() + 1 > capacity) return win32::STATUS_BUFFER_OVERFLOW;
  std::memcpy(destination->Buffer, wide.c_str(), (wide.size() + 1) * 2);
  destination->Length = static_cast<USHORT>(wide.size() * 2);
  return STATUS_SUCCESS;
}

namespace sim {

std::vector<std::string> PoolLeaks(ULONG tag) {
  auto& k = K();
  std::lock_guard lock(k.mutex);
  std::vector<std::string> leaks = k.badFrees;
  k.pool.ForEach([&](const void*, const Block& record) {
    if (record.tag == tag) leaks.push_back(std::to_string(record.size) + " bytes not freed");
  });
  return leaks;
}

std::vector<std::string> OpenKernelHandles() {
  auto& k = K();
  std::lock_guard lock(k.mutex);
  std::vector<std::string> open;
  for (const auto& [handle, record] : k.handles) open.push_back(record.second);
  return open;
}

std::string DebugLog() {
  auto& k = K();
  std::lock_guard lock(k.mutex);
  return k.debugLog;
}

namespace detail {
void ResetKernel() {
  auto& k = K();
  std::lock_guard lock(k.mutex);
  // Blocks an earlier driver left allocated stay on the books: the leak shows in every later
  // check, as it would in the system's pool.
  k.badFrees.clear();
  k.debugLog.clear();
}
}  // namespace detail

}  // namespace sim
}  // namespace wdk
