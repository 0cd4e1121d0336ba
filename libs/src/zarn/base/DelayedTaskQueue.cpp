#include "zarn/base/DelayedTaskQueue.h"

#include <algorithm>

namespace zarn {

bool DelayedTaskQueue::After(const Item& a, const Item& b) {
  if (a.due != b.due) return a.due > b.due;
  return static_cast<int32_t>(a.sequence - b.sequence) > 0;
}

void DelayedTaskQueue::Push(Task task, const TimeVal& delay) {
  PushAt(std::move(task), TimeVal::Now() + delay);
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
    if (heap_.empty()) return false;
    if (TimeVal::Now() < heap_.front().due) {
      next_due = heap_.front().due;
      return false;
    }
    std::pop_heap(heap_.begin(), heap_.end(), After);
    task = std::move(heap_.back().task);
    heap_.pop_back();
    if (!heap_.empty()) next_due = heap_.front().due;
  }
  task();
  return true;
}

std::optional<TimeVal> DelayedTaskQueue::TimeUntilNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (heap_.empty()) return std::nullopt;
  return TimeVal::Until(heap_.front().due, TimeVal::Now());
}

bool DelayedTaskQueue::Empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return heap_.empty();
}

void DelayedTaskQueue::Clear() {
  std::vector<Item> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending.swap(heap_);
  }
  // Closures are destroyed outside the lock: their destructors may post again.
}

}  // namespace zarn
