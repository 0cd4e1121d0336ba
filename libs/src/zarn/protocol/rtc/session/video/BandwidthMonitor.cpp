/*
 * Turns the sizes of encoded frames into a measured bitrate and steers the encoder by its ratio to
 * the target. OnFrameEncoded does the steering: it fills a one-second window and changes the
 * bitrate in use or the drop level, and NextFrameDecision hands both to the encoder before the
 * next frame. Above 1.05 it throttles, below 0.95 it recovers, and in between it holds. The mutex
 * guards the window and the plain fields, while the atomics can also be read without it.
 */
#include "zarn/protocol/rtc/session/video/BandwidthMonitor.h"

#include <algorithm>

namespace zarn {
namespace {

constexpr uint64_t kWindowUs = 1000000;
// Serves twice: how long an overshoot must last before the first step, and the least time between
// two steps in either direction.
constexpr uint64_t kActionIntervalMs = 1000;
constexpr int32_t kMaxDropLevel = 3;

// Gives 0 when `then` is not in the past, as a negative difference would become huge in the
// unsigned result.
uint64_t MsSince(const TimeVal& now, const TimeVal& then) {
  return now > then ? (now.TotalMicroseconds() - then.TotalMicroseconds()) / 1000 : 0;
}

// t * t / m without overflowing for any target.
int64_t Scaled(int64_t target, int64_t measured) {
  // For a target of 1,000,000 and a measured 2,000,000 this gives 500,000. `measured` must be
  // above 0, which OnFrameEncoded checks before it calls.
  const auto wide = static_cast<unsigned __int128>(target) * static_cast<uint64_t>(target) /
                    static_cast<uint64_t>(measured);
  return wide > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(wide);
}

}  // namespace

BandwidthMonitor::BandwidthMonitor(const LogComponentPtr& parent)
    : log_(parent->CreateChild("bw_monitor")) {}

void BandwidthMonitor::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  window_.clear();
  inUse_.store(target_.load());
  throttled_ = false;
  dropLevel_.store(0);
  dropCounter_ = 0;
  overTarget_ = false;
  lastAction_ = TimeVal();
  overTargetStart_ = TimeVal();
  droppedFrames_.store(0);
}

// True only from the first drop level on. A lowered bitrate alone does not count here, though
// NextFrameDecision reports it as throttled.
bool BandwidthMonitor::IsThrottled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return throttled_;
}

// Call with mutex_ held. A result of 0 means there is no usable measurement yet, not that the
// encoder is silent.
int64_t BandwidthMonitor::MeasuredLocked() const {
  if (window_.size() <= 1) return 0;
  const TimeVal& oldest = window_.front().time;
  const TimeVal& newest = window_.back().time;
  const uint64_t span = MsSince(newest, oldest);
  if (span < 100) return 0;
  uint64_t bytes = 0;
  // The oldest sample only marks where the span starts, so its bytes stay out. Samples of 100,000
  // bytes at 0, 99 and 100 ms give 200,000 * 8000 / 100 = 16,000,000 bps.
  for (size_t i = 1; i < window_.size(); ++i) bytes += static_cast<uint64_t>(window_[i].bytes);
  return static_cast<int64_t>(bytes * 8000 / span);
}

int64_t BandwidthMonitor::MeasuredBps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return MeasuredLocked();
}

void BandwidthMonitor::SetTargetBps(int64_t bitrate) {
  if (bitrate <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t old = target_.exchange(bitrate);
  const int64_t inUse = inUse_.load();
  // The first target is adopted as it is and a lower one caps the bitrate at once. A higher one
  // does not raise it here.
  if (inUse == 0 || inUse > bitrate) inUse_.store(bitrate);
  if (bitrate > old && old > 0) {
    // While frames are being dropped, a higher target restarts the bitrate at a tenth of it,
    // unless the output measured so far fits and clears the throttling below.
    if (throttled_) inUse_.store(static_cast<int64_t>(static_cast<double>(bitrate) * 0.1));
    const int64_t measured = MeasuredLocked();
    if (measured > 0 && static_cast<double>(measured) / static_cast<double>(bitrate) < 1.05) {
      log_->Log(Logger::Debug, "Target increased {}bps -> {}bps, actual={}bps fits — resetting",
                old, bitrate, measured);
      dropLevel_.store(0);
      dropCounter_ = 0;
      throttled_ = false;
      overTarget_ = false;
      inUse_.store(bitrate);
    }
  }
}

BandwidthMonitor::Decision BandwidthMonitor::NextFrameDecision(bool keyFrameRequested) {
  Decision decision;
  const int64_t target = target_.load();
  const int64_t inUse = inUse_.load();
  decision.bitrate = inUse > 0 ? inUse : target;
  if (target <= 0) return decision;
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t level = dropLevel_.load();
  decision.throttled = inUse_.load() < target || level > 0;
  const int64_t measured = MeasuredLocked();
  if (measured > 0) decision.ratio = static_cast<double>(measured) / static_cast<double>(target);
  if (!keyFrameRequested && level > 0 && !NoDrop()) {
    ++dropCounter_;
    // Level n passes every (n + 1)th frame: at level 2, counts 1 and 2 are dropped and 3 passes.
    // Key frames skip the count, so they do not shift the pattern.
    decision.drop = dropCounter_ % (level + 1) != 0;
  }
  return decision;
}

void BandwidthMonitor::OnFrameEncoded(int64_t bytes) {
  const TimeVal now = TimeVal::Now();
  std::lock_guard<std::mutex> lock(mutex_);
  window_.push_back({now, bytes});
  const uint64_t nowUs = now.TotalMicroseconds();
  // The first comparison keeps nowUs - kWindowUs from wrapping below zero on a clock that has just
  // started.
  while (!window_.empty() && nowUs > kWindowUs &&
         window_.front().time.TotalMicroseconds() < nowUs - kWindowUs) {
    window_.pop_front();
  }
  const int64_t measured = MeasuredLocked();
  const int64_t target = target_.load();
  if (measured <= 0 || target <= 0) return;
  const double ratio = static_cast<double>(measured) / static_cast<double>(target);
  const int32_t level = dropLevel_.load();

  if (ratio > 1.05) {
    if (!overTarget_) {
      overTarget_ = true;
      overTargetStart_ = now;
    }
    if (MsSince(now, overTargetStart_) < kActionIntervalMs ||
        MsSince(now, lastAction_) < kActionIntervalMs) {
      return;
    }
    // The first step lowers the bitrate, but to no less than a tenth of the target. If the
    // overshoot goes on, inUse_ no longer equals the target and later steps raise the drop level.
    if (!throttled_ && inUse_.load() == target) {
      const int64_t floor = static_cast<int64_t>(static_cast<double>(target) * 0.1);
      const int64_t reduced = std::max(Scaled(target, measured), floor);
      inUse_.store(reduced);
      log_->Log(Logger::Info, "Throttling: {}bps -> {}bps (actual={}bps, ratio={:.0f}%)", target,
                reduced, measured, ratio * 100);
    } else {
      if (level >= kMaxDropLevel) return;
      throttled_ = true;
      dropLevel_.store(level + 1);
      dropCounter_ = 0;
      log_->Log(Logger::Debug, "Drop level {}: actual={}bps, target={}bps", level + 1, measured,
                target);
    }
    lastAction_ = now;
    return;
  }

  overTarget_ = false;
  if (ratio >= 0.95) return;
  // At level n dropping lets through about 1 / (n + 1) of the frames, so a low ratio may be due to
  // the dropping itself. At level 2 a ratio of 0.40 stays and 0.30 steps down.
  if (level > 0 && throttled_ && ratio > 1.0 / (level + 1)) return;
  if (MsSince(now, lastAction_) < kActionIntervalMs) return;
  if (level > 0) {
    dropLevel_.store(level - 1);
    dropCounter_ = 0;
    if (level - 1 == 0) {
      inUse_.store(target);
      throttled_ = false;
    }
    log_->Log(Logger::Debug, "Recovery to drop level {}: actual={}bps, target={}bps", level - 1,
              measured, target);
  } else {
    const int64_t previous = inUse_.load();
    if (previous >= target) return;
    // The ratio is below 0.95 here, so the scaled value exceeds the target and min brings the
    // bitrate back to the target in one step.
    const int64_t restored = std::min(Scaled(target, measured), target);
    inUse_.store(restored);
    throttled_ = false;
    log_->Log(Logger::Debug, "Recovery bitrate: {}bps -> {}bps", previous, restored);
  }
  lastAction_ = now;
}

}  // namespace zarn
