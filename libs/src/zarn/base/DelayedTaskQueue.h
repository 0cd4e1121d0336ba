#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// The time-ordered queue every concrete runner embeds: earliest due time first, and at equal
// due times the earlier post first. Destroying the queue destroys pending tasks unrun.
class DelayedTaskQueue {
 public:
  DelayedTaskQueue() = default;
  DelayedTaskQueue(const DelayedTaskQueue&) = delete;
  DelayedTaskQueue& operator=(const DelayedTaskQueue&) = delete;

  void Push(Task task, const TimeVal& delay);
  void PushAt(Task task, const TimeVal& due);
  // Runs at most one task whose due time has come, outside the lock. True when one ran.
  bool RunNextIfDue();
  // The same, and reports in `next_due` the due time of the first task left behind (absent
  // when none is left), read in the same lock; a runner loop uses it to decide how long to
  // sleep once the task has run.
  bool RunNextIfDue(std::optional<TimeVal>& next_due);
  // Absent when empty; otherwise the time until the first due time, zero when overdue.
  std::optional<TimeVal> TimeUntilNext();
  bool Empty();
  // Destroys every pending task without running it.
  void Clear();

 private:
  struct Item {
    Task task;
    TimeVal due;
    uint32_t sequence;
  };
  // Heap order: true when `a` must come after `b`. Sequence numbers compare as serial numbers,
  // so posting order survives the wrap of the 32-bit counter.
  static bool After(const Item& a, const Item& b);

  std::mutex mutex_;
  std::vector<Item> heap_;
  std::atomic<uint32_t> next_sequence_{0};
};

}  // namespace zarn
