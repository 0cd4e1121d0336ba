/*
 * Holds no time itself: the start and each advance go, in microseconds, to the override behind
 * TimeVal::Now, which Now() reads back.
 */
#include "zarn/base/testing/ManualClock.h"

namespace zarn::test {

ManualClock::ManualClock(TimeVal start) { SetManualTimeForTesting(start.TotalMicroseconds()); }

ManualClock::~ManualClock() { ClearManualTimeForTesting(); }

TimeVal ManualClock::Now() const { return TimeVal::Now(); }

void ManualClock::Advance(const TimeVal& delta) {
  AdvanceManualTimeForTesting(delta.TotalMicroseconds());
}

}  // namespace zarn::test
