#pragma once

// Modules. A module is found by name among those the stand-in knows (system DLLs with the
// exports the host resolves, and real libraries mapped to a Debian shared object); a load by
// path finds it only in its own folder, the system directory unless it was placed elsewhere.
// Nothing is ever loaded from the current directory or a relative path.

#include "win32/Types.h"

namespace win32 {

constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

HMODULE LoadLibraryW(LPCWSTR fileName);
// Only the flags 0 and LOAD_LIBRARY_SEARCH_SYSTEM32 are modelled.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

}  // namespace win32
