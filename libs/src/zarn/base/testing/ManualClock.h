#pragma once

#include "zarn/base/TimeVal.h"

namespace zarn::test {

// Replaces the clock behind TimeVal::Now while it lives. Time moves only when Advance is called.
class ManualClock {
 public:
  explicit ManualClock(TimeVal start = TimeVal(1000, 0));
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimeVal Now() const;
  void Advance(const TimeVal& delta);
  void AdvanceMs(uint64_t ms) { Advance(TimeVal::FromMilliseconds(ms)); }
  void AdvanceUs(uint64_t us) { Advance(TimeVal::FromMicroseconds(us)); }
};

}  // namespace zarn::test
