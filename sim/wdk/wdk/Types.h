/*
 * Brings the Windows base types that win32 defines into namespace wdk and adds the status codes,
 * counted string and opaque handles that driver code passes around. Statuses that win32 already
 * has are imported with using declarations, so both namespaces name the same constants. Functions
 * report results as NTSTATUS, and callers test them with NT_SUCCESS.
 */
#pragma once

// Status codes and handles of the driver frameworks. Statuses keep the platform's values.

#include <cstdint>

#include "win32/Errors.h"
#include "win32/Security.h"
#include "win32/Types.h"

namespace wdk {

using win32::BOOL;
using win32::BOOLEAN;
using win32::BYTE;
using win32::DWORD;
using win32::FALSE;
using win32::GUID;
using win32::HANDLE;
using win32::HRESULT;
using win32::LONG;
using win32::LUID;
using win32::NTSTATUS;
using win32::PVOID;
using win32::TRUE;
using win32::UINT;
using win32::ULONG;
using win32::WCHAR;
using UINT64 = uint64_t;
using UINT32 = uint32_t;
using LONG64 = int64_t;
using USHORT = uint16_t;
using PCWSTR = const WCHAR*;
using UCHAR = uint8_t;
using PCHAR = char*;
using KIRQL = UCHAR;
using KPRIORITY = LONG;
using win32::SIZE_T;
using win32::ULONG_PTR;
using ULONG64 = uint64_t;

// The failure codes have the top bit set and do not fit a signed 32-bit value as written; the cast
// turns them negative, which is what NT_SUCCESS relies on.
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3);
using win32::STATUS_ACCESS_DENIED;
using win32::STATUS_BUFFER_TOO_SMALL;
using win32::STATUS_INVALID_DEVICE_REQUEST;
using win32::STATUS_CANCELLED;
using win32::STATUS_PENDING;
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
using win32::STATUS_NOT_SUPPORTED;
using win32::STATUS_BUFFER_OVERFLOW;
constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225);
constexpr NTSTATUS STATUS_NO_MATCH = static_cast<NTSTATUS>(0xC0000272);
constexpr NTSTATUS STATUS_DATA_OVERRUN = static_cast<NTSTATUS>(0xC000003C);
constexpr NTSTATUS STATUS_DATA_LATE_ERROR = static_cast<NTSTATUS>(0xC000003D);
constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = static_cast<NTSTATUS>(0xC0000095);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
// Looks at the sign alone, so informational codes pass too: STATUS_PENDING (0x103) counts as
// success, 0xC000000D is negative and fails.
inline constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// Counted text: the end is given by Length, not by a terminator, so five characters have Length
// 10.
struct UNICODE_STRING {
  USHORT Length;  // bytes
  USHORT MaximumLength;
  WCHAR* Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;

// Gives each handle its own incomplete struct, so passing a WDFQUEUE where a WDFDEVICE is expected
// does not compile. Conversion to void* is implicit; the way back needs a static_cast.
#define ZARN_WDK_DECLARE_HANDLE(name) \
  struct name##__;                    \
  using name = name##__*

// Every framework object handle converts to WDFOBJECT.
using WDFOBJECT = void*;
ZARN_WDK_DECLARE_HANDLE(WDFDRIVER);
ZARN_WDK_DECLARE_HANDLE(WDFDEVICE);
ZARN_WDK_DECLARE_HANDLE(WDFQUEUE);
ZARN_WDK_DECLARE_HANDLE(WDFREQUEST);
ZARN_WDK_DECLARE_HANDLE(WDFFILEOBJECT);
ZARN_WDK_DECLARE_HANDLE(WDFSPINLOCK);
struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

}  // namespace wdk
