#pragma once

// The kernel routines the drivers call beside the frameworks: tagged pool, named events,
// handles and the debugger's print. Pool blocks are zero-filled and remembered with their tag,
// so that a test sees what a driver leaked or freed under the wrong tag (WdkSim.h). Kernel named
// events are the sim/win32 named events: "\BaseNamedObjects\X" is "Global\X", shared with every
// process under the root.

#include <cstdarg>

#include "wdk/Types.h"

namespace wdk {

// ---- Pool ----
using POOL_FLAGS = ULONG64;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x0000000000000040ULL;
constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x0000000000000100ULL;
// A zero-filled block of `size` bytes, or null (a fault injected on "ExAllocatePool2", or a
// size of 0).
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T size, ULONG tag);
// A block of another tag, or one not allocated (or freed twice), is recorded as a bad free.
void ExFreePoolWithTag(PVOID block, ULONG tag);

// ---- Events ----
struct KEVENT;
using PKEVENT = KEVENT*;
constexpr KPRIORITY IO_NO_INCREMENT = 0;
// Opens the named synchronisation event, creating it when none exists; answers the event and
// a kernel handle to it (closed with ZwClose), or null (a name outside "\BaseNamedObjects\").
PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING name, HANDLE* handle);
// The previous state (1 signalled, 0 not).
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PKEVENT event);
// Closes a kernel handle (STATUS_INVALID_HANDLE for one that is not open).
NTSTATUS ZwClose(HANDLE handle);

// ---- Debugger output ----
// The text goes to the debug log a test reads (WdkSim.h), printf-formatted; "%ws" and "%wZ"
// print a UTF-16 string and a UNICODE_STRING*.
ULONG DbgPrint(const char* format, ...);
// The same with the arguments of a caller's own variadic routine; the component and level are
// not filtered.
ULONG vDbgPrintEx(ULONG componentId, ULONG level, const char* format, va_list args);

// ---- Strings ----
// Formats into the counted string's buffer (its MaximumLength), printf-style with "%ws";
// STATUS_BUFFER_OVERFLOW (nothing useful written) when it does not fit.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, const WCHAR* format, ...);

}  // namespace wdk
