#pragma once

// What other families need of the message queues. Internal to the stand-in.

#include <chrono>
#include <functional>
#include <optional>

#include "win32/Messages.h"

namespace win32::detail {

// Runs `call` on thread `threadId` the way the system calls a low-level hook: inside that
// thread's message calls (PeekMessageW, GetMessageW, or a wake of MsgWaitForMultipleObjectsEx),
// while the caller waits; at once when it is the calling thread. Absent when the thread has no
// message queue or did not take the call within `timeout`; `call` must then own what it uses.
std::optional<LRESULT> CallOnThread(DWORD threadId, std::function<LRESULT()> call,
                                    std::chrono::milliseconds timeout);

}  // namespace win32::detail
