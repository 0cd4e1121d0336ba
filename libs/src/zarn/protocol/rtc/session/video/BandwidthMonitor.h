#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// Watches the bitrate an encoder really produces against the target the real-time stack grants.
// On a sustained overshoot it first lowers the bitrate the encoder should use, then drops frames
// at up to three levels; it recovers a step at a time once the output falls back under the
// target. Bitrates are bits per second; times are on the monotonic clock (TimeVal::Now).
//
// The encoder's thread calls every operation; the statistics report reads and zeroes the
// dropped-frame count from another thread.
class BandwidthMonitor {
 public:
  struct Decision {
    bool drop = false;
    int64_t bitrate = 0;  // the bitrate the encoder should configure
    double ratio = 1.0;   // measured / target
    bool throttled = false;
  };

  explicit BandwidthMonitor(const LogComponentPtr& parent);

  // Back to normal: empty window, bitrate in use = target, no throttling or dropping.
  void Reset();
  // A new target; 0 or below is ignored.
  void SetTargetBps(int64_t bitrate);
  // Before each frame: whether to drop it. A requested key frame always passes.
  Decision NextFrameDecision(bool keyFrameRequested);
  // After each encoded frame.
  void OnFrameEncoded(int64_t bytes);
  // The bitrate of the last second's samples.
  int64_t MeasuredBps();

  // The encoders add a frame they dropped; the statistics report takes the count.
  void AddDroppedFrame() { droppedFrames_.fetch_add(1); }
  uint64_t TakeDroppedFrames() { return droppedFrames_.exchange(0); }

  int64_t TargetBps() const { return target_.load(); }
  int64_t BitrateInUse() const { return inUse_.load(); }
  int32_t DropLevel() const { return dropLevel_.load(); }
  bool IsThrottled();
  // While set, no frame is dropped: the encoder throttles through the bitrate alone (encoders
  // whose runtime cannot skip a frame cheaply). Reset leaves it as it is.
  void SetNoDrop(bool noDrop) { noDrop_.store(noDrop ? 1 : 0); }
  bool NoDrop() const { return noDrop_.load() != 0; }

 private:
  struct Sample {
    TimeVal time;
    int64_t bytes;
  };
  int64_t MeasuredLocked() const;

  LogComponentPtr log_;
  std::atomic<int64_t> target_{0};
  std::atomic<int64_t> inUse_{0};
  std::deque<Sample> window_;
  std::mutex mutex_;
  bool throttled_ = false;
  std::atomic<int32_t> dropLevel_{0};
  int32_t dropCounter_ = 0;
  TimeVal lastAction_;
  TimeVal overTargetStart_;
  bool overTarget_ = false;
  std::atomic<uint64_t> droppedFrames_{0};
  std::atomic<int32_t> noDrop_{0};
};

}  // namespace zarn
