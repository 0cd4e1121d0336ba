#pragma once

#include <condition_variable>
#include <mutex>

#include "zarn/base/TimeVal.h"

namespace zarn {

// A settable flag that threads wait on.
class Event {
 public:
  void Set();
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
