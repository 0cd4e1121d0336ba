#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/graphics/FrameTracer.h"

namespace zarn {

// Collects a short burst of traced frames for diagnostics: once armed, the first frame of each
// name (at most 32) is kept, and 2000 ms after the first one the batch is handed over through
// FramesCollected and the sink disarms itself. Frames arrive on the tracer's thread; Arm, Disarm,
// the timeout and the emission run on the runner given at construction.
class VideoDiagnosticsFrameSink : public FrameTraceSink {
 public:
  static constexpr size_t kMaxEntries = 32;
  static constexpr int32_t kCollectionTimeoutMs = 2000;

  VideoDiagnosticsFrameSink(const std::shared_ptr<Logger::LogComponent>& ownerLog,
                            ThreadRunner* runner);
  ~VideoDiagnosticsFrameSink() override;
  VideoDiagnosticsFrameSink(const VideoDiagnosticsFrameSink&) = delete;
  VideoDiagnosticsFrameSink& operator=(const VideoDiagnosticsFrameSink&) = delete;

  void OnFrame(const FrameTraceEntry& entry) override;
  // Starts a collection under `traceId`; false, changing nothing, while one is armed already.
  bool Arm(const std::string& traceId);
  // Ends a collection without handing anything over; a pending timeout is dropped.
  void Disarm();
  // The timeout of the collection of `generation`; does nothing for an older one.
  void OnCollectionTimeout(uint64_t generation);
  bool IsArmed() const;

  // (trace id, entries in arrival order), emitted outside the sink's lock.
  signals::signal<void(const std::string&, std::vector<FrameTraceEntry>)> FramesCollected;

 private:
  std::shared_ptr<Logger::LogComponent> log_;  // "viddiag-sink"
  TrackedRunner runner_;
  mutable std::mutex mutex_;
  bool armed_ = false;                        // mutex_
  std::string traceId_;                       // mutex_
  int32_t timeoutMs_ = kCollectionTimeoutMs;  // mutex_
  uint64_t generation_ = 0;                   // mutex_
  std::vector<FrameTraceEntry> entries_;      // mutex_
};

}  // namespace zarn
