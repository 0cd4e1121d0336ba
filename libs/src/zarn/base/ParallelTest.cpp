/*
 * Checks that Parallel runs each item once, on up to sixteen workers at a time, and that its
 * blocking form finishes without help from the pool. Gate measures the concurrency by holding
 * items back until enough are in flight together. The last test instead occupies a runner's only
 * thread, so that posted workers start after the range is gone.
 */
#include "zarn/base/Parallel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/base/ThreadRunnerStdThread.h"

namespace zarn {
namespace {

const TimeVal kGenerous = TimeVal::FromSeconds(30);

// Counts the items in flight; each call waits until `release` are in flight together (or a
// generous time-out passes), so a test sees the widest concurrency the loop allows.
class Gate {
 public:
  explicit Gate(size_t release) : release_(release) {}

  void Run(int item) {
    std::unique_lock lock(mutex_);
    ++calls_[item];
    ++inFlight_;
    widest_ = std::max(widest_, inFlight_);
    changed_.notify_all();
    // Waits on widest_, which never falls, rather than inFlight_: a thread waking after others
    // have left would see a lower inFlight_ and keep waiting. Once opened, the gate lets later
    // items straight through.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return widest_ >= release_; });
    --inFlight_;
  }
  size_t Widest() {
    std::lock_guard lock(mutex_);
    return widest_;
  }
  std::map<int, int> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const size_t release_;
  size_t inFlight_ = 0;
  size_t widest_ = 0;
  std::map<int, int> calls_;
};

std::vector<int> Items(int count) {
  std::vector<int> items;
  for (int i = 0; i < count; ++i) items.push_back(i);
  return items;
}

TEST(ParallelTest, TwentyItemsRunOnSixteenWorkersEachItemOnce) {
  const std::vector<int> items = Items(20);
  Gate gate(Parallel::kMaxWorkers);
  // min(20, 16) gives 16 workers; their first 16 items open the gate together and the other 4 pass
  // without waiting.
  auto done = Parallel::ForEachAsync(
      items.begin(), items.end(), items.size(), [&gate](int item) { gate.Run(item); },
      ThreadPool::Get(ThreadPriority::Normal));
  ASSERT_TRUE(done->Wait(kGenerous, false));
  EXPECT_EQ(gate.Widest(), 16u);
  const auto calls = gate.Calls();
  ASSERT_EQ(calls.size(), 20u);
  for (const auto& [item, count] : calls) EXPECT_EQ(count, 1) << item;
}

TEST(ParallelTest, BlockingFormCountsTheCallerAmongTheSixteen) {
  const std::vector<int> items = Items(40);
  Gate gate(Parallel::kMaxWorkers);
  // Only 15 workers are posted, so the gate opens in time only if the calling thread takes an item
  // too.
  Parallel::ForEach(
      items.begin(), items.end(), items.size(), [&gate](int item) { gate.Run(item); },
      ThreadPool::Get(ThreadPriority::Normal));
  EXPECT_EQ(gate.Widest(), 16u);
  EXPECT_EQ(gate.Calls().size(), 40u);
}

TEST(ParallelTest, EmptyRangeIsDoneAtOnce) {
  const std::vector<int> none;
  int calls = 0;
  auto done = Parallel::ForEachAsync(
      none.begin(), none.end(), 0, [&](int) { ++calls; }, ThreadPool::Get(ThreadPriority::Normal));
  EXPECT_TRUE(done->Wait(TimeVal(), false));
  Parallel::ForEach(
      none.begin(), none.end(), 0, [&](int) { ++calls; }, ThreadPool::Get(ThreadPriority::Normal));
  EXPECT_EQ(calls, 0);
}

// The only thread of the runner is busy: the blocking form still completes on the caller, and
// the workers that start afterwards touch neither the (by then freed) range nor the function.
TEST(ParallelTest, BlockingFormCompletesWhileThePoolHasNoFreeThread) {
  auto runner = ThreadRunnerStdThread::Create("busy", ThreadPriority::Normal);
  Event unblock;
  // Keeps the runner's thread busy, so the min(3, 16) - 1 = 2 workers posted by ForEach cannot
  // start before unblock is set.
  runner->RunAsync([&unblock] { unblock.Wait(false); });

  auto items = std::make_unique<std::set<std::string>>(
      std::set<std::string>{"a.example", "b.example", "c.example"});
  // Needs no lock, since the caller alone runs the items; that also makes the order below the
  // set's sorted order.
  std::vector<std::string> seen;
  Parallel::ForEach(
      items->begin(), items->end(), items->size(),
      [&seen](const std::string& item) { seen.push_back(item); }, runner.get());
  EXPECT_EQ(seen, (std::vector<std::string>{"a.example", "b.example", "c.example"}));

  // Freed before the thread is unblocked, so the two late workers meet a range that no longer
  // exists.
  items.reset();
  unblock.Set();
  Event drained;
  runner->RunAsync([&drained] { drained.Set(); });
  EXPECT_TRUE(drained.Wait(kGenerous, false));
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace zarn
