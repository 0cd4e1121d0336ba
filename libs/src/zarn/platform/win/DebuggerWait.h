#pragma once

#include <string>

#include "zarn/base/Logger.h"

namespace zarn {

// Lets a developer attach a debugger to a process that another one started. Once per process for
// each gate: when the log component named `gate` is at DEBUG or finer, asks up to 60 times, a
// second apart, whether a debugger is attached, logging DEBUG "Waiting to debug..." on `log`
// before each look and "Found debugger" once one is there. The calling thread is blocked
// meanwhile, for about a minute at most; with the gate at INFO or above (the default) nothing
// waits.
void WaitForDebuggerOnce(const std::string& gate, Logger::LogComponent& log);

// Lets every gate wait once more (tests).
void ForgetDebuggerWaitsForTesting();

}  // namespace zarn
