#pragma once

// The kernel routines the drivers call beside the frameworks: tagged pool, named events,
// handles and the debugger's print. Pool blocks are zero-filled and remembered with their tag,
// so that a test sees what a driver leaked or freed under the wrong tag (WdkSim.h). Kernel named
// events are the sim/win32 named events: "\BaseNamedObjects\X" is "Global\X", shared with every
// process under the root.

#include <atomic>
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
// The text goes to the debug log a test reads (WdkSim.h), printf-formatted; "%ws" (or "%S")
// and "%wZ" print a UTF-16 string and a UNICODE_STRING*.
ULONG DbgPrint(const char* format, ...);
// The same with the arguments of a caller's own variadic routine; the component and level are
// not filtered.
ULONG vDbgPrintEx(ULONG componentId, ULONG level, const char* format, va_list args);
ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...);

// ---- Strings ----
// Formats into the counted string's buffer (its MaximumLength), printf-style with "%ws";
// STATUS_BUFFER_OVERFLOW (nothing useful written) when it does not fit.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, const WCHAR* format, ...);


// ---- Time and high-resolution timers ----
// The performance counter runs on stand-in time: 10,000,000 counts a second, moving only when a
// test advances it (DriverHost::AdvanceTimer), which also fires every timer that falls due on
// the way, on the advancing thread, each seeing the counter at its own due time.
using win32::LARGE_INTEGER;
using LONGLONG = win32::LONGLONG;
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency);

struct EX_TIMER;
using PEX_TIMER = EX_TIMER*;
using PEXT_CALLBACK = void (*)(PEX_TIMER timer, PVOID context);
constexpr ULONG EX_TIMER_HIGH_RESOLUTION = 0x4;
struct EXT_SET_PARAMETERS {
  ULONG Version;
  ULONG Reserved;
  LONGLONG NoWakeTolerance;
};
inline void ExInitializeSetTimerParameters(EXT_SET_PARAMETERS* parameters) { *parameters = {}; }
// Null when a fault is injected on "ExAllocateTimer". Every timer needs its ExDeleteTimer
// (sim::LiveTimers lists those that never got it).
PEX_TIMER ExAllocateTimer(PEXT_CALLBACK callback, PVOID context, ULONG attributes);
// `dueTime` is in 100-ns units, negative for relative; `period` 0 fires once. TRUE when the
// timer was set before (that setting is replaced).
BOOLEAN ExSetTimer(PEX_TIMER timer, LONGLONG dueTime, LONGLONG period,
                   EXT_SET_PARAMETERS* parameters);
// TRUE when the timer was set.
BOOLEAN ExCancelTimer(PEX_TIMER timer, PVOID parameters);
// With `wait`, a callback of the timer running on another thread is over when it returns;
// without, the timer is freed once its callback returns.
BOOLEAN ExDeleteTimer(PEX_TIMER timer, BOOLEAN cancel, BOOLEAN wait, PVOID parameters);
// Timer callbacks run on the advancing thread; this returns once no callback runs on another
// thread (time may be advanced by a thread of its own, as the driver host does).
void KeFlushQueuedDpcs();

// ---- Executive spin locks and interlocked operations ----
// A zeroed lock is free. Acquiring one the thread holds would hang the system: the sim records
// it as a lock-order violation and goes on.
using KSPIN_LOCK = ULONG_PTR;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL DISPATCH_LEVEL = 2;
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql);
inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return std::atomic_ref<LONG>(const_cast<LONG&>(*target)).exchange(value);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return std::atomic_ref<PVOID>(const_cast<PVOID&>(*target)).exchange(value);
}

}  // namespace wdk
