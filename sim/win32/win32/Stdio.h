#pragma once

// The C runtime's shared file open. Paths use the platform separator (a path holding a
// backslash fails with EINVAL).

#include <cstdio>

namespace win32 {

constexpr int _SH_DENYRW = 0x10;
constexpr int _SH_DENYWR = 0x20;
constexpr int _SH_DENYRD = 0x30;
constexpr int _SH_DENYNO = 0x40;

// Modes "r", "w" and "a", each optionally followed by "t" or "b"; only _SH_DENYNO is modelled.
// A file that "w" or "a" creates is owner-only. The last component is never followed when it is
// a symbolic link (ELOOP), and anything but a regular file is refused (EACCES), so a log path
// cannot be turned into a write elsewhere. Null with errno set on failure.
FILE* _fsopen(const char* fileName, const char* mode, int shareFlag);

}  // namespace win32
