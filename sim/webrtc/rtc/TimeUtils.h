#pragma once

#include <cstdint>

namespace rtc {

// One steady clock in milliseconds serves every reading; tests can swap it (rtc/ThreadSim.h).
int64_t TimeMillis();
// The millisecond reading as a 32-bit value that wraps.
uint32_t Time();
// The millisecond reading times 10^6: callers rely on millisecond resolution.
int64_t TimeNanos();

// The time `ms` from now, and the milliseconds from now until `later` (negative once passed).
int64_t TimeAfter(int64_t ms);
int64_t TimeUntil(int64_t later);

}  // namespace rtc
