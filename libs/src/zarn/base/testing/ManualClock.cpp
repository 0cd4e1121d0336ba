#include "zarn/base/testing/ManualClock.h"

namespace zarn::test {

ManualClock::ManualClock(TimeVal start) : now_us_(start.TotalMicroseconds()) {
  SetTimeSourceForTesting(this);
}

ManualClock::~ManualClock() { SetTimeSourceForTesting(nullptr); }

TimeVal ManualClock::Now() const { return TimeVal::FromMicroseconds(now_us_.load()); }

void ManualClock::Advance(const TimeVal& delta) { now_us_.fetch_add(delta.TotalMicroseconds()); }

}  // namespace zarn::test
