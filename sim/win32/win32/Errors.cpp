/*
 * Turns error codes into message text and hands out the local memory blocks that may carry that
 * text. Both FormatMessage entry points run one template, which looks the code up in a fixed
 * English table, adds a line break and either copies the result into the caller's buffer or
 * allocates a block for it with LocalAlloc. Blocks enter a shared tracker when they are allocated,
 * and LocalFree releases only what that tracker knows, so an allocated message has to go back
 * through LocalFree.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/Errors.h"
#include "win32/internal/Call.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// The stand-in's own texts for the codes the host reports.
const char* MessageText(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION:
      return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND:
      return "The file was not found.";
    case ERROR_PATH_NOT_FOUND:
      return "The path was not found.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory.";
    case ERROR_INVALID_DATA:
      return "The data is invalid.";
    case ERROR_SHARING_VIOLATION:
      return "The file is in use by another process.";
    case ERROR_NOT_SUPPORTED:
      return "The request is not supported.";
    case ERROR_FILE_EXISTS:
      return "The file exists.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_CALL_NOT_IMPLEMENTED:
      return "This function is not supported on this system.";
    case ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME:
      return "The file name, directory name or volume label is invalid.";
    case ERROR_MOD_NOT_FOUND:
      return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND:
      return "The specified procedure could not be found.";
    case ERROR_ALREADY_EXISTS:
      return "The object already exists.";
    case ERROR_MORE_DATA:
      return "More data is available.";
    case ERROR_NO_MORE_ITEMS:
      return "No more data is available.";
    case ERROR_NO_TOKEN:
      return "No token exists for the session.";
    case ERROR_BADKEY:
      return "The registry key is invalid.";
    case ERROR_NOT_FOUND:
      return "Element not found.";
    case ERROR_PRIVILEGE_NOT_HELD:
      return "A required privilege is not held by the client.";
    case ERROR_NO_SUCH_LOGON_SESSION:
      return "The logon session does not exist or has ended.";
    case ERROR_LOGON_FAILURE:
      return "The user name or password is incorrect.";
    case ERROR_PASSWORD_EXPIRED:
      return "The password of this account has expired.";
    case ERROR_ACCOUNT_DISABLED:
      return "This account is disabled.";
    case ERROR_NONE_MAPPED:
      return "No account name and security ID could be matched.";
    case ERROR_NO_SUCH_DOMAIN:
      return "The domain does not exist or cannot be reached.";
    case ERROR_PASSWORD_MUST_CHANGE:
      return "The password must be changed before the first sign-in.";
    case ERROR_ACCOUNT_LOCKED_OUT:
      return "The account is locked out.";
    case ERROR_INVALID_SID:
      return "The security ID structure is invalid.";
    case ERROR_TIMEOUT:
      return "This operation returned because the time-out period expired.";
    case WAIT_TIMEOUT:
      return "The wait operation timed out.";
    // Null marks a code without a text, which Format reports as ERROR_MR_MID_NOT_FOUND.
    default:
      return nullptr;
  }
}

detail::BlockTracker& LocalBlocks() {
  static detail::BlockTracker blocks("local");
  return blocks;
}

// The character type decides the encoding: one byte takes the table's text as it is, a wider one
// converts it to UTF-16. The result counts characters without the terminator; 0 means failure,
// with the last error set.
template <class Char>
DWORD Format(const char* api, DWORD flags, DWORD messageId, Char* buffer, DWORD size) {
  detail::ApiCall call(api, std::to_string(messageId));
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(DWORD{0});
  }
  // The system table must be asked for and must be the only source: adding the string or module
  // flag to it is refused as well.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
      (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE))) {
    call.Unmodelled("message source other than the system");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return call.Return(DWORD{0});
  }
  const char* text = MessageText(messageId);
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return call.Return(DWORD{0});
  }
  std::basic_string<Char> out;
  if constexpr (sizeof(Char) == 1) {
    out = text;
  } else {
    out = detail::ToUtf16(text);
  }
  // Any width bit suppresses the line break. Otherwise it counts towards the length: "Access is
  // denied." has 17 characters, so 19 are returned and the buffer must hold 20.
  if (!(flags & FORMAT_MESSAGE_MAX_WIDTH_MASK)) out += static_cast<Char>('\r');
  if (!(flags & FORMAT_MESSAGE_MAX_WIDTH_MASK)) out += static_cast<Char>('\n');
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return call.Return(DWORD{0});
  }
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // In this mode `buffer` is really the address of a pointer that receives the block, and `size`
    // is not looked at.
    auto* block =
        static_cast<Char*>(static_cast<void*>(LocalAlloc(LPTR, (out.size() + 1) * sizeof(Char))));
    std::memcpy(block, out.c_str(), (out.size() + 1) * sizeof(Char));
    *reinterpret_cast<Char**>(buffer) = block;
  } else {
    // Both sides count characters, terminator included. A short buffer is left untouched.
    if (size < out.size() + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return call.Return(DWORD{0});
    }
    std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(Char));
  }
  return call.Return(static_cast<DWORD>(out.size()));
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     void*) {
  return Format("FormatMessageW", flags, messageId, buffer, size);
}

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size,
                     void*) {
  return Format("FormatMessageA", flags, messageId, buffer, size);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // A request for 0 bytes becomes 1, because the C library may answer a zero-sized request with
  // null, which would pass for exhausted memory below.
  void* block =
      (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  LocalBlocks().Add(block, "LocalAlloc");
  return static_cast<HLOCAL>(block);
}

HLOCAL LocalFree(HLOCAL memory) {
  if (!memory) return nullptr;
  // The entry goes before the memory does: once freed, the address can be handed to another
  // thread's LocalAlloc, and a later removal would take out the new block's entry. Null means
  // success; a failure returns the pointer itself.
  if (!LocalBlocks().Remove(memory)) {
    // Not ours: fail as the platform does rather than corrupt the heap.
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  std::free(memory);
  return nullptr;
}

}  // namespace win32
