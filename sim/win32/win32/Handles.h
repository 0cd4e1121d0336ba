#pragma once

// Kernel object handles: closing and duplicating.

#include "win32/Types.h"

namespace win32 {

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Pseudo handles of the calling process and thread; closing them is a no-op.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

BOOL CloseHandle(HANDLE handle);

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
// Only handles of the calling process are modelled.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     ACCESS_MASK access, BOOL inherit, DWORD options);

}  // namespace win32
