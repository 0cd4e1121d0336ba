#pragma once

// Waiting on kernel objects. Objects that cannot be waited on fail with ERROR_INVALID_HANDLE.

#include "win32/Types.h"

namespace win32 {

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) is in Errors.h.

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

}  // namespace win32
