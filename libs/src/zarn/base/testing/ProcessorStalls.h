#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn::test {

// When the machine itself held a processor still. A virtual machine's processor stops whenever
// its host gives the real one to something else: on a busy host, for up to about a tenth of a
// second, and nothing that runs on it, at any priority, runs meanwhile. A test that holds a
// real-time path to a few milliseconds (a sound without gaps) tells such stops apart from its
// path's own faults with this.
//
// One thread a processor, pinned to it in the highest real-time class, sleeps a millisecond at
// a time and notes every wake-up later than the threshold. Where the process may not take that
// class (a user without the right), nothing is watched: Watching() says so, and no stall is
// reported.
class ProcessorStalls {
 public:
  using Clock = std::chrono::steady_clock;
  struct Stall {
    Clock::time_point start;  // when the processor last ran
    Clock::duration length;
    int processor = 0;
  };

  explicit ProcessorStalls(Clock::duration threshold);
  ~ProcessorStalls();
  ProcessorStalls(const ProcessorStalls&) = delete;
  ProcessorStalls& operator=(const ProcessorStalls&) = delete;

  bool Watching() const { return watching_.load(); }
  // Stops watching; every stall seen, in the order of their starts.
  std::vector<Stall> Stop();

 private:
  void Watch(int processor);

  const Clock::duration threshold_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> watching_{true};
  std::mutex mutex_;
  std::vector<Stall> stalls_;
  std::vector<std::thread> threads_;
};

}  // namespace zarn::test
