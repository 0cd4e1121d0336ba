#pragma once

#include <condition_variable>
#include <mutex>

#include "zarn/base/TimeVal.h"

namespace zarn {

// A settable flag that threads wait on.
class Event {
 public:
  void Set();
  // The same, but wakes the waiters once the lock is let go: a waiter of higher priority that
  // wakes at once then finds the lock free, instead of waiting for a setter that it has just
  // preempted (which, on a busy machine, gets the processor back only after its turn). Only for
  // an event that outlives every call to it: a waiter that sees the flag may return, and destroy
  // the event, before the wake-up.
  void SetOutsideLock();
  void Reset();
  // Waits until the flag is set or the time-out (on the steady clock) has passed. A zero
  // time-out only tests the flag. True when set (cleared first when `reset`), false on time-out.
  bool Wait(const TimeVal& timeout, bool reset);
  // Waits without a time limit.
  void Wait(bool reset);

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool signalled_ = false;
};

}  // namespace zarn
