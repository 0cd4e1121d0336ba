#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// The time-ordered queue every concrete runner embeds: earliest due time first, and at equal
// due times the earlier post first. A task whose due time has already passed when it is posted
// with RunAsyncAt runs once the thread is free: after the tasks already waiting to run then.
// Destroying the queue destroys pending tasks unrun.
//
// Tasks posted without a delay wait in a plain first-in first-out list that always runs before
// the timed tasks: such a post reads the clock only while a timed task waits (to fall in behind
// one that is already due), never when there is none.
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
  // Runs, outside the lock, every task that is due when it is called, in order: the tasks posted
  // before it without a delay, then the timed tasks whose due time has come (one clock read, and
  // none when no timed task waits). Stops early once `keep_running` reads false after a task;
  // the tasks not run then stay queued, first in line. Returns how many ran.
  size_t RunDue(const bool& keep_running);
  // Absent when empty; the zero time when a task waits to run now (no clock read); otherwise
  // the due time of the first timed task.
  std::optional<TimeVal> NextDue();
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

  // With mutex_ held: moves the timed tasks due at `now` into `batch`, earliest first.
  void TakeDue(const TimeVal& now, std::deque<Task>& batch);

  std::mutex mutex_;
  std::deque<Task> ready_;  // posted without a delay; every one runs before every timed task
  std::vector<Item> heap_;
  std::atomic<uint32_t> next_sequence_{0};
};

}  // namespace zarn
