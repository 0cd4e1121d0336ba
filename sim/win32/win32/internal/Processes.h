#pragma once

#include <optional>
#include <string>

#include "win32/SimCore.h"
#include "win32/Types.h"

namespace win32::detail {

struct ProcessInfo {
  DWORD pid = 0;
  sim::Identity identity;
};

// The process a handle (or the current-process pseudo handle) stands for.
std::optional<ProcessInfo> ProcessOfHandle(HANDLE process);
// A live process: this one, one the stand-in started (processes/<pid>.json) or, unlisted, a
// process of the console session's user. Nothing for a process that does not run.
std::optional<ProcessInfo> ProcessById(DWORD pid);

}  // namespace win32::detail
