#include "zarn/base/DelayedTaskQueue.h"

#include <algorithm>

namespace zarn {

bool DelayedTaskQueue::After(const Item& a, const Item& b) {
  if (a.due != b.due) return a.due > b.due;
  return static_cast<int32_t>(a.sequence - b.sequence) > 0;
}

void DelayedTaskQueue::Push(Task task, const TimeVal& delay) {
  if (!delay.IsZero()) {
    PushAt(std::move(task), TimeVal::Now() + delay);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Every waiting timed task was posted later than the ready ones, so none of them is due
  // before those. This post comes last of the ready ones unless a timed task is due already:
  // then it keeps its place behind that task as an ordinary task due now.
  if (!heap_.empty()) {
    const TimeVal now = TimeVal::Now();
    if (!(now < heap_.front().due)) {
      const uint32_t sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
      heap_.push_back(Item{std::move(task), now, sequence});
      std::push_heap(heap_.begin(), heap_.end(), After);
      return;
    }
  }
  ready_.push_back(std::move(task));
}

void DelayedTaskQueue::PushAt(Task task, const TimeVal& due) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
  heap_.push_back(Item{std::move(task), due, sequence});
  std::push_heap(heap_.begin(), heap_.end(), After);
}

bool DelayedTaskQueue::RunNextIfDue() {
  std::optional<TimeVal> next_due;
  return RunNextIfDue(next_due);
}

bool DelayedTaskQueue::RunNextIfDue(std::optional<TimeVal>& next_due) {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next_due.reset();
    if (!ready_.empty()) {
      task = std::move(ready_.front());
      ready_.pop_front();
    } else {
      if (heap_.empty()) return false;
      if (TimeVal::Now() < heap_.front().due) {
        next_due = heap_.front().due;
        return false;
      }
      std::pop_heap(heap_.begin(), heap_.end(), After);
      task = std::move(heap_.back().task);
      heap_.pop_back();
    }
    if (!ready_.empty()) {
      next_due = TimeVal();
    } else if (!heap_.empty()) {
      next_due = heap_.front().due;
    }
  }
  task();
  return true;
}

void DelayedTaskQueue::TakeDue(const TimeVal& now, std::deque<Task>& batch) {
  while (!heap_.empty() && !(now < heap_.front().due)) {
    std::pop_heap(heap_.begin(), heap_.end(), After);
    batch.push_back(std::move(heap_.back().task));
    heap_.pop_back();
  }
}

size_t DelayedTaskQueue::RunDue(const bool& keep_running) {
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(ready_);
    if (!heap_.empty()) TakeDue(TimeVal::Now(), batch);
  }
  size_t ran = 0;
  while (!batch.empty()) {
    // Popped before it runs: a task that ends the loop is not run again.
    Task task = std::move(batch.front());
    batch.pop_front();
    task();
    ++ran;
    if (!keep_running) break;
  }
  if (!batch.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Back in front of what was posted meanwhile; the timed ones among them were due already.
    ready_.insert(ready_.begin(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
  }
  return ran;
}

std::optional<TimeVal> DelayedTaskQueue::NextDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_.empty()) return TimeVal();
  if (heap_.empty()) return std::nullopt;
  return heap_.front().due;
}

std::optional<TimeVal> DelayedTaskQueue::TimeUntilNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_.empty()) return TimeVal();
  if (heap_.empty()) return std::nullopt;
  return TimeVal::Until(heap_.front().due, TimeVal::Now());
}

bool DelayedTaskQueue::Empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_.empty() && heap_.empty();
}

void DelayedTaskQueue::Clear() {
  std::vector<Item> pending;
  std::deque<Task> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending.swap(heap_);
    ready.swap(ready_);
  }
  // Closures are destroyed outside the lock: their destructors may post again.
}

}  // namespace zarn
