/*
 * Gathers frames under one mutex and hands them over from a timer. Arm opens a collection, the
 * first frame starts the timer, and either the timeout or Disarm closes it. Arm also raises the
 * generation number, by which a late timeout recognises that its collection is gone.
 */
#include "zarn/graphics/VideoDiagnosticsFrameSink.h"

#include <algorithm>
#include <utility>

namespace zarn {

VideoDiagnosticsFrameSink::VideoDiagnosticsFrameSink(
    const std::shared_ptr<Logger::LogComponent>& ownerLog, ThreadRunner* runner)
    : log_(ownerLog->CreateChild("viddiag-sink")), runner_(runner) {}

VideoDiagnosticsFrameSink::~VideoDiagnosticsFrameSink() {
  Disarm();
  // Repeated here because Disarm returns before its own Cancel when nothing is armed, and the
  // posted task holds a bare `this`.
  runner_.Cancel();
}

void VideoDiagnosticsFrameSink::OnFrame(const FrameTraceEntry& entry) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!armed_ || entries_.size() >= kMaxEntries) return;
  const bool seen = std::any_of(entries_.begin(), entries_.end(),
                                [&](const FrameTraceEntry& e) { return e.name == entry.name; });
  if (seen) return;
  entries_.push_back(entry);
  log_->Log(Logger::Debug, "Collected frame for stage={} (total={})", entry.name, entries_.size());
  // The deadline counts from the first frame: later frames do not move it.
  if (entries_.size() == 1) {
    // The generation is captured by value, as the member may have moved on when the task runs.
    runner_.RunAsync([this, generation = generation_] { OnCollectionTimeout(generation); },
                     TimeVal::FromMilliseconds(timeoutMs_));
  }
}

bool VideoDiagnosticsFrameSink::Arm(const std::string& traceId) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (armed_) return false;
  armed_ = true;
  traceId_ = traceId;
  ++generation_;
  log_->Log(Logger::Info, "Armed: traceId={}", traceId);
  return true;
}

void VideoDiagnosticsFrameSink::Disarm() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!armed_) return;
  armed_ = false;
  runner_.Cancel();
  entries_.clear();
  traceId_.clear();
  log_->Log(Logger::Info, "Disarmed");
}

void VideoDiagnosticsFrameSink::OnCollectionTimeout(uint64_t generation) {
  std::string traceId;
  std::vector<FrameTraceEntry> entries;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A task from generation 1 that runs when generation_ is 2 must leave the new collection
    // alone.
    if (!armed_ || generation != generation_) return;
    traceId = std::exchange(traceId_, {});
    entries = std::exchange(entries_, {});
    armed_ = false;
    log_->Log(Logger::Info, "Collection timeout, emitting {} frames for traceId={}", entries.size(),
              traceId);
  }
  // The mutex is not recursive: a slot that calls Arm or IsArmed from here would block on itself
  // if it were still held.
  FramesCollected(traceId, std::move(entries));
}

bool VideoDiagnosticsFrameSink::IsArmed() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return armed_;
}

}  // namespace zarn
