#include "zarn/protocol/rtc/screencapture/FrameRateGovernor.h"

#include <algorithm>
#include <cmath>

#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {
namespace {

// A buffer this close to its slot goes out at once instead of waiting for a timer that would
// fire late.
constexpr uint64_t kEarlySendSlackUs = 2000;
// At most this often a held frame's send moves the grid back onto the capture times.
constexpr TimeVal kReanchorHoldOff{1, 0};
constexpr double kDuplicateDelayFactor = 2.1;

TimeVal Threshold(const TimeVal& nextSend) {
  const uint64_t at = nextSend.TotalMicroseconds();
  return at < kEarlySendSlackUs ? TimeVal() : TimeVal::FromMicroseconds(at - kEarlySendSlackUs);
}

void TraceSend(const char* name) {
  if (IsTraceCategoryEnabled(TraceCategory::FramePacing)) {
    TraceInstant(TraceCategory::FramePacing, name);
  }
}

}  // namespace

FrameRateGovernor::FrameRateGovernor(const LogComponentPtr& parent)
    : ownRunner_(ThreadRunnerStdThread::Create("frame_gov", ThreadPriority::TimeCritical)),
      runner_(ownRunner_.get()),
      log_(parent->CreateSubComponent("frame_gov")) {
  ApplyMaxFPS(60.0);
}

FrameRateGovernor::FrameRateGovernor(const LogComponentPtr& parent, ThreadRunner* runner)
    : runner_(runner), log_(parent->CreateSubComponent("frame_gov")) {
  ApplyMaxFPS(60.0);
}

FrameRateGovernor::~FrameRateGovernor() {
  // Queued tasks, ticks included, are dropped with the thread.
  ownRunner_.reset();
}

void FrameRateGovernor::SetMaxFPS(double fps) {
  if (!std::isfinite(fps) || fps <= 0) return;
  runner_->RunAsync([this, fps] { ApplyMaxFPS(fps); });
}

void FrameRateGovernor::SetSendFrames(bool send) {
  runner_->RunAsync([this, send] {
    sendFrames_ = send;
    // Duplicates and keep-alives stop while sending is off; switched on again, they go on (with
    // whatever was composed meanwhile).
    if (send && (sendDuplicates_ || keepAlive_)) OnTick();
  });
}

void FrameRateGovernor::SendDuplicates(bool send) {
  runner_->RunAsync([this, send] {
    sendDuplicates_ = send;
    OnTick();
  });
}

void FrameRateGovernor::SendKeepAlives(bool send) {
  runner_->RunAsync([this, send] {
    keepAlive_ = send;
    OnTick();
  });
}

void FrameRateGovernor::OnFrameCaptured() {
  runner_->RunAsync([this] { OnFrameCapturedEmitThread(); });
}

void FrameRateGovernor::ApplyMaxFPS(double fps) {
  const uint64_t nanoseconds = static_cast<uint64_t>(1e9 / std::min(fps, kMaxFps));
  interval_ = TimeVal(static_cast<int64_t>(nanoseconds / 1000000000u),
                      static_cast<uint32_t>(nanoseconds % 1000000000u / 1000u));
}

void FrameRateGovernor::OnFrameCapturedEmitThread() {
  const TimeVal now = TimeVal::Now();
  lastCaptureTime_ = now;
  if (!sendFrames_) return;
  if (now >= Threshold(nextSendTime_)) {
    TraceSend("send-no-delay");
    SendFrame(Reason::OnArrival);
    return;
  }
  TraceSend("send-limit");
  frameHeld_ = true;
  ScheduleTick(nextSendTime_);
}

void FrameRateGovernor::OnTick() {
  if (!sendFrames_) return;
  const TimeVal now = TimeVal::Now();
  if (now >= Threshold(nextSendTime_)) {
    if (frameHeld_) {
      TraceSend("send-tick");
      SendFrame(Reason::HeldByTick);
    } else if (!sendDuplicates_) {
      if (keepAlive_ && lastSendTime_ && KeepAliveDue() <= now) {
        TraceSend("send-keepalive");
        SendFrame(Reason::KeepAlive);
      }
    } else if (nextDuplicateTime_ <= now) {
      // Due at its own time as well: a tick that runs exactly then would otherwise re-arm for
      // the same instant and run again without sending.
      TraceSend("send-dupe");
      SendFrame(Reason::Duplicate);
    }
  }
  if (sendDuplicates_) {
    ScheduleTick(nextDuplicateTime_);
  } else if (keepAlive_ && lastSendTime_) {
    ScheduleTick(KeepAliveDue());
  }
  // The held frame's own tick may have been merged into this one.
  if (frameHeld_) ScheduleTick(nextSendTime_);
}

void FrameRateGovernor::SendFrame(Reason reason) {
  const TimeVal now = TimeVal::Now();
  SendSignal();
  frameHeld_ = false;
  lastSendTime_ = now;
  const TimeVal duplicateDelay = TimeVal::FromMicroseconds(static_cast<uint64_t>(
      static_cast<double>(interval_.TotalMicroseconds()) * kDuplicateDelayFactor));
  const auto advanceGrid = [&] {
    nextSendTime_ = nextSendTime_ + interval_;
    if (nextSendTime_ < now) nextSendTime_ = now + interval_;
  };
  switch (reason) {
    case Reason::OnArrival:
      nextSendTime_ = lastCaptureTime_ + interval_;
      nextDuplicateTime_ = lastCaptureTime_ + duplicateDelay;
      break;
    case Reason::HeldByTick:
      if (now >= reanchorHoldOff_ && now < lastCaptureTime_ + interval_) {
        nextSendTime_ = lastCaptureTime_ + interval_;
        reanchorHoldOff_ = now + kReanchorHoldOff;
      } else {
        advanceGrid();
      }
      nextDuplicateTime_ = nextSendTime_ + duplicateDelay;
      break;
    case Reason::Duplicate:
    case Reason::KeepAlive:
      advanceGrid();
      nextDuplicateTime_ = nextSendTime_;
      break;
  }
  if (keepAlive_ && !sendDuplicates_) ScheduleTick(KeepAliveDue());
}

TimeVal FrameRateGovernor::KeepAliveDue() const {
  // Never before the rate allows the next send.
  return std::max(*lastSendTime_ + kKeepAliveInterval, nextSendTime_);
}

void FrameRateGovernor::ScheduleTick(const TimeVal& due) {
  if (tickPending_ && tickDue_ <= due) return;
  tickPending_ = true;
  tickDue_ = due;
  const uint64_t generation = ++tickGeneration_;
  runner_->RunAsyncAt(
      [this, generation] {
        if (generation != tickGeneration_) return;
        tickPending_ = false;
        OnTick();
      },
      due);
}

}  // namespace zarn
