#pragma once

// Events and waiting on kernel objects. Objects that cannot be waited on fail with
// ERROR_INVALID_HANDLE.
//
// A named event lives in a namespace: "Global\name" is machine-wide, "Local\name" and a name
// without a prefix belong to the caller's session. Named events are shared by every process
// under the root and exist while any process holds a handle to one (a process that ends lets go
// of its handles). Names are case-sensitive.

#include "win32/Types.h"

namespace win32 {

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) is in Errors.h.

constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;

// A waited-for auto-reset object is reset by the wait that it satisfies.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Opening an event that exists answers a handle to it with ERROR_ALREADY_EXISTS as the last
// error (success otherwise). A name holding a backslash after its namespace fails with
// ERROR_PATH_NOT_FOUND.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
// ERROR_FILE_NOT_FOUND when no event of the name exists.
HANDLE OpenEventW(ACCESS_MASK access, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// ---- Waiting on several objects ----
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
// Waits until any one of `count` objects is signalled: WAIT_OBJECT_0 + the lowest index of a
// signalled one (whose auto-reset signal the wait takes), WAIT_TIMEOUT, or WAIT_FAILED with the
// last error (ERROR_INVALID_PARAMETER for 0 or more than MAXIMUM_WAIT_OBJECTS handles,
// ERROR_INVALID_HANDLE). Waiting for all of them is not modelled.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// ---- Mutexes ----
//
// A mutex is owned by one thread at a time; the owner may wait on it again and releases it as
// often as it waited. A named mutex is shared by every process under the root in the same
// namespaces as events; a process that ends lets go of it (its next owner's wait succeeds
// plainly: abandonment is not modelled). Waiting on a mutex polls every millisecond.

constexpr ACCESS_MASK MUTEX_ALL_ACCESS = 0x001F0001;

// `initialOwner` takes the mutex when nobody owns it. Opening a mutex this process already has
// answers ERROR_ALREADY_EXISTS as the last error (one another process has is not seen).
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
// ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);

}  // namespace win32
