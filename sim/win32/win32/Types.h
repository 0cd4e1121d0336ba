#pragma once

// Fixed-width stand-ins for the Windows base types the host code uses. Handles are distinct
// opaque pointer types, so an HKEY cannot be passed where a HANDLE is wanted; their values come
// from the stand-in's handle table and never collide with a file descriptor.

#include <cstddef>
#include <cstdint>
#include <string>

namespace win32 {

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using DWORD64 = uint64_t;
using QWORD = uint64_t;
using UINT = uint32_t;
using INT = int32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using SIZE_T = size_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using HRESULT = int32_t;
using LSTATUS = LONG;
using NTSTATUS = int32_t;
using RPC_STATUS = LONG;
using ACCESS_MASK = DWORD;
using REGSAM = ACCESS_MASK;
using CHAR = char;
using WCHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
using LPBOOL = BOOL*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD MAX_PATH = 260;
constexpr DWORD INFINITE = 0xFFFFFFFF;

// Wide text as the platform keeps it: UTF-16 code units.
using WString = std::u16string;

#define ZARN_WIN32_DECLARE_HANDLE(name) \
  struct name##__;                      \
  using name = name##__*

// Kernel object handles: files, processes, threads, tokens, events, mappings.
ZARN_WIN32_DECLARE_HANDLE(HANDLE);
ZARN_WIN32_DECLARE_HANDLE(HKEY);
ZARN_WIN32_DECLARE_HANDLE(HWND);
ZARN_WIN32_DECLARE_HANDLE(HMODULE);
ZARN_WIN32_DECLARE_HANDLE(HDESK);
ZARN_WIN32_DECLARE_HANDLE(HWINSTA);
ZARN_WIN32_DECLARE_HANDLE(HLOCAL);
ZARN_WIN32_DECLARE_HANDLE(HMONITOR);
ZARN_WIN32_DECLARE_HANDLE(HDC);
using HINSTANCE = HMODULE;
using PHANDLE = HANDLE*;
using PHKEY = HKEY*;
using FARPROC = void (*)();

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  friend bool operator==(const GUID&, const GUID&) = default;
};
using UUID = GUID;
using CLSID = GUID;
using IID = GUID;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
  friend bool operator==(const RECT&, const RECT&) = default;
};

struct POINT {
  LONG x;
  LONG y;
  friend bool operator==(const POINT&, const POINT&) = default;
};

struct SIZE {
  LONG cx;
  LONG cy;
};

struct LARGE_INTEGER {
  LONGLONG QuadPart;
};

struct ULARGE_INTEGER {
  ULONGLONG QuadPart;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Generic access rights.
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;

constexpr WORD LOWORD(DWORD v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(DWORD v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr LONG_PTR MAKELPARAM(WORD low, WORD high) {
  return static_cast<LONG_PTR>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

}  // namespace win32
