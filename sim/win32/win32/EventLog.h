#pragma once

// The event log: registering a source, reporting events under it, deregistering it. Each source
// keeps its events in its own file under the root (eventlog/<source>.log), shared by every
// process.

#include "win32/Types.h"

namespace win32 {

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Only the local computer is modelled (`serverName` null or empty). A source name that could
// not be a file name under the root ("", ".", "..", a "/" or "\") fails with
// ERROR_INVALID_NAME. Release the handle with DeregisterEventSource.
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);

// Appends one event to the source's log. `strings` holds `numStrings` insertion strings (a null
// element reads as empty text); `rawData` holds `dataSize` bytes. A user SID is not modelled.
// An unknown handle fails with ERROR_INVALID_HANDLE, an unknown type or missing strings or data
// with ERROR_INVALID_PARAMETER.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid,
                  WORD numStrings, DWORD dataSize, LPCWSTR* strings, void* rawData);

BOOL DeregisterEventSource(HANDLE eventLog);

}  // namespace win32
