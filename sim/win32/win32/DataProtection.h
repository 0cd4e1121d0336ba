#pragma once

// Protecting data for the current account: AES-256-GCM with a random key per account (per
// machine with CRYPTPROTECT_LOCAL_MACHINE) kept owner-only under the root. Another account's
// blob, or an altered one, does not unprotect.

#include "win32/Types.h"

namespace win32 {

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// The output's pbData is released with LocalFree.
BOOL CryptProtectData(const DATA_BLOB* in, LPCWSTR description, const DATA_BLOB* entropy,
                      PVOID reserved, PVOID prompt, DWORD flags, DATA_BLOB* out);
// `description`, when given, receives the description (LocalFree).
BOOL CryptUnprotectData(const DATA_BLOB* in, LPWSTR* description, const DATA_BLOB* entropy,
                        PVOID reserved, PVOID prompt, DWORD flags, DATA_BLOB* out);

}  // namespace win32
