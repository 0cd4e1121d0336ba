/*
 * Finds moments when a processor ran nothing by measuring how late a pinned real-time thread wakes
 * from each nap. The threads append to one list under the mutex and share two flags. A single
 * thread that fails to get its processor or class clears watching_ for all of them, and Stop then
 * returns an empty list.
 */
#include "zarn/base/testing/ProcessorStalls.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace zarn::test {

ProcessorStalls::ProcessorStalls(Clock::duration threshold) : threshold_(threshold) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    watching_ = false;
    return;
  }
  // Only processors this process may use get a thread; a failed pinning elsewhere would turn the
  // whole watch off.
  for (int processor = 0; processor < CPU_SETSIZE; ++processor)
    if (CPU_ISSET(processor, &allowed))
      threads_.emplace_back([this, processor] { Watch(processor); });
}

ProcessorStalls::~ProcessorStalls() { Stop(); }

std::vector<ProcessorStalls::Stall> ProcessorStalls::Stop() {
  stopping_ = true;
  // Joining first means no thread can still add a stall or clear watching_ below. The joinable
  // check lets the destructor call Stop again.
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  std::sort(stalls_.begin(), stalls_.end(),
            [](const Stall& a, const Stall& b) { return a.start < b.start; });
  return watching_ ? stalls_ : std::vector<Stall>{};
}

void ProcessorStalls::Watch(int processor) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  const sched_param highest{sched_get_priority_max(SCHED_FIFO)};
  // Anything less would measure how busy the machine is, not whether the processor ran.
  if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0 ||
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &highest) != 0) {
    watching_ = false;
    return;
  }
  constexpr auto kNap = std::chrono::milliseconds(1);
  while (!stopping_.load()) {
    const Clock::time_point before = Clock::now();
    std::this_thread::sleep_for(kNap);
    // With a threshold of 3 ms, a nap that takes 8 ms is 7 late and gets recorded.
    const Clock::duration late = Clock::now() - before - kNap;
    if (late > threshold_) {
      std::lock_guard lock(mutex_);
      stalls_.push_back({before, late, processor});
    }
  }
}

}  // namespace zarn::test
