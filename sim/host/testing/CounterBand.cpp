/*
 * Encodes a counter as a band of grey blocks and paints successive counters on a desktop at a
 * steady rate. The constructor paints counter 0 on the caller's thread; Start hands the rest to a
 * thread that runs until the destructor stops it. Each Draw appends its begin and end times under
 * the mutex, and Wait sleeps on the same condition variable until enough are recorded.
 */
#include "testing/CounterBand.h"

#include <time.h>

#include <algorithm>

#include "testing/XvfbDesktop.h"

namespace zarn::host_test {

// The product wraps at 32 bits and its top 12 bits are kept: counter 1 gives 0x9E3. Counters 65536
// apart share a band.
uint32_t CounterBand::Check(uint32_t counter) {
  return ((counter & 0xFFFF) * 2654435761u >> 20) & 0xFFF;
}

std::vector<uint32_t> CounterBand::Pixels(uint32_t counter, int width) {
  // Two bits a block, most significant first: the counter, then its check.
  uint32_t digits[kBlocks] = {};
  const uint32_t value = (counter & 0xFFFF) << 12 | Check(counter);
  // Counter 1 makes the value 0x19E3: block 8 holds 1 and blocks 9 to 14 hold 2, 1, 3, 2, 0, 3.
  for (int block = 1; block <= 14; ++block) digits[block] = (value >> (2 * (14 - block))) & 3;
  digits[0] = digits[15] = 3;
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * kHeight);
  for (int x = 0; x < width; ++x) {
    const uint32_t grey = digits[std::min(x * kBlocks / width, kBlocks - 1)] * 85;
    const uint32_t colour = 0xFF000000u | grey << 16 | grey << 8 | grey;
    for (int y = 0; y < kHeight; ++y) pixels[static_cast<size_t>(y) * width + x] = colour;
  }
  return pixels;
}

CounterDrawer::CounterDrawer(win32::sim::XvfbDesktop& desktop, int width)
    : desktop_(desktop), width_(width) {
  Draw(0);
}

CounterDrawer::~CounterDrawer() {
  {
    // Set under the mutex, so the thread cannot miss the wake-up between testing stop_ and going
    // to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int64_t CounterDrawer::Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void CounterDrawer::Draw(uint32_t counter) {
  const std::vector<uint32_t> band = CounterBand::Pixels(counter, width_);
  const int64_t begun = Now();
  desktop_.PutImage(0, 0, width_, CounterBand::kHeight, band.data());
  const int64_t at = Now();
  {
    std::lock_guard lock(mutex_);
    // Both lists grow under one lock, so an index means the same counter in each.
    begun_.push_back(begun);
    drawn_.push_back(at);
  }
  wake_.notify_all();
}

void CounterDrawer::Start(int count, double perSecond) {
  {
    std::lock_guard lock(mutex_);
    count_ = static_cast<size_t>(count);
  }
  thread_ = std::thread([this, count, perSecond] {
    const auto start = std::chrono::steady_clock::now();
    const auto interval = std::chrono::duration<double>(1.0 / perSecond);
    for (int step = 0;; ++step) {
      {
        std::unique_lock lock(mutex_);
        // Counted from the start, not the last drawing, so delays do not add up: at 10 a second
        // step 3 is due at 300 ms, and a late step follows at once.
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     interval * step);
        if (wake_.wait_until(lock, due, [this] { return stop_; })) return;
      }
      if (step < count) {
        Draw(static_cast<uint32_t>(step + 1));
      } else {
        // The shade alternates with the step, so every drawing is a change; these are not recorded
        // in the times.
        std::vector<uint32_t> square(16 * 16, step % 2 ? 0xFF202020u : 0xFFE0E0E0u);
        desktop_.PutImage(0, CounterBand::kHeight, 16, 16, square.data());
      }
    }
  });
}

void CounterDrawer::Wait() {
  std::unique_lock lock(mutex_);
  // Counter 0 is recorded too, hence more than count_ entries; before Start this returns at once.
  wake_.wait(lock, [this] { return drawn_.size() > count_; });
}

std::vector<int64_t> CounterDrawer::DrawTimes() const {
  std::lock_guard lock(mutex_);
  return drawn_;
}

std::vector<int64_t> CounterDrawer::BeginTimes() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

}  // namespace zarn::host_test
