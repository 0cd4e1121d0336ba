#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "zarn/base/Event.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn::test {

// The manual runner, waking the test when a task is posted from another thread (the real-time
// library's threads post to a connection's runner).
class PumpRunner : public ManualRunner {
 public:
  using ManualRunner::ManualRunner;
  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal& delay) override {
    ManualRunner::RunAsync(std::move(task), delay);
    posted_.Set();
  }
  // Runs what is due until `done` holds; false after `ms` of real time without it.
  bool RunUntil(const std::function<bool()>& done, int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      posted_.Reset();
      RunUntilIdle();
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Bounded, so that a condition on another thread's progress is looked at again.
      posted_.Wait(TimeVal::FromMilliseconds(std::min<int64_t>(left.count(), 20)), false);
    }
  }

 private:
  Event posted_;
};

}  // namespace zarn::test
