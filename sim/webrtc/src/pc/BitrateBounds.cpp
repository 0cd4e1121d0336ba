/*
 * Holds the process-wide video bitrate limits and the zero-jitter switch. A bitrate setter stores
 * its value and then pushes all three bounds to the registered listeners, while the getters and
 * the estimate cap read the stored values directly. The jitter switch is not pushed; it takes
 * effect when JitterDelayMs is next called.
 */
#include "webrtc/BitrateBounds.h"

#include <atomic>
#include <string>

#include "rtc/Logging.h"

namespace webrtc {
namespace internal {
void ReapplyBitrateBounds(int minBps, int startBps, int maxBps);
}

namespace {

// Atomic only so that the engine's threads read a whole value; there is no ordering between
// them.
std::atomic<int> gMaxBps{20000000};
std::atomic<int> gMinBps{250000};
std::atomic<int> gStartBps{5000000};
std::atomic<bool> gZeroJitter{false};

void Reapply() { internal::ReapplyBitrateBounds(gMinBps.load(), gStartBps.load(), gMaxBps.load()); }

}  // namespace

int GetVideoMaxBitrateBps() { return gMaxBps.load(std::memory_order_relaxed); }
int GetVideoMinBitrateBps() { return gMinBps.load(std::memory_order_relaxed); }
int GetVideoStartBitrateBps() { return gStartBps.load(std::memory_order_relaxed); }

// Stores first, so that Reapply already reads the new value. The listeners run on the calling
// thread before this returns.
void SetVideoMaxBitrateBps(int bps) {
  gMaxBps.store(bps, std::memory_order_relaxed);
  Reapply();
}
void SetVideoMinBitrateBps(int bps) {
  gMinBps.store(bps, std::memory_order_relaxed);
  Reapply();
}
void SetVideoStartBitrateBps(int bps) {
  gStartBps.store(bps, std::memory_order_relaxed);
  Reapply();
}

void SetZeroJitterDelay(bool zero) { gZeroJitter.store(zero, std::memory_order_relaxed); }
bool GetZeroJitterDelay() { return gZeroJitter.load(std::memory_order_relaxed); }

int64_t CapVideoBitrateEstimate(int64_t bps) {
  const int64_t maxBps = GetVideoMaxBitrateBps();
  const int64_t minBps = GetVideoMinBitrateBps();
  // With the initial bounds 25000000 becomes 20000000, and 100000 is logged as 100 kbps and raised
  // to 250000. The minimum is applied last, so it wins if it exceeds the maximum.
  int64_t capped = bps > maxBps ? maxBps : bps;
  if (capped < minBps) {
    rtc::LogMessage::Log(rtc::LS_WARNING, "Estimated available bandwidth " +
                                              std::to_string(capped / 1000) +
                                              " kbps is below configured min bitrate " +
                                              std::to_string(minBps / 1000) + " kbps.");
    capped = minBps;
  }
  return capped;
}

int JitterDelayMs(int rawMs) { return GetZeroJitterDelay() ? 0 : rawMs; }

}  // namespace webrtc
