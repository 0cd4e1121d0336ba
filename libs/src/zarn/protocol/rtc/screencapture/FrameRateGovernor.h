#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// Decides when the current screen composition is sent: turns the arrivals of captured buffers
// into sends that respect a maximum frame rate (at once when a slot is free, at the next slot
// when not) and, while asked to, repeats the last composition at a regular pace when no buffer
// comes. With keep-alives on it also sends the composition again once a second has passed
// without a send, duplicates or not: the engine can make a frame it lost on the way, or a key
// frame its viewer asked for, only from a new one, and a screen that stands still gives none. It
// knows nothing about frames. Every public operation posts to the governor's own
// thread, where all of its state lives.
class FrameRateGovernor {
 public:
  // Runs on a thread of its own, "frame_gov", at time-critical priority.
  explicit FrameRateGovernor(const LogComponentPtr& parent);
  // Runs on `runner` instead, which must outlive the governor (tests pass a manual runner).
  FrameRateGovernor(const LogComponentPtr& parent, ThreadRunner* runner);
  // Joins the thread first: posted tasks refer to the governor.
  ~FrameRateGovernor();
  FrameRateGovernor(const FrameRateGovernor&) = delete;
  FrameRateGovernor& operator=(const FrameRateGovernor&) = delete;

  // A rate that is not a number or not above 0 is ignored; rates above 1,000 are taken as
  // 1,000, so that the interval never reaches 0 and duplicates never spin.
  void SetMaxFPS(double fps);
  // While sending is off nothing is sent, duplicates and keep-alives neither; switching it on
  // resumes them.
  void SetSendFrames(bool send);
  void SendDuplicates(bool send);
  void SendKeepAlives(bool send);
  // Once per captured buffer.
  void OnFrameCaptured();

  // Emitted on the governor's thread whenever the composition is to be sent.
  signals::signal<void()> SendSignal;

  static constexpr double kMaxFps = 1000.0;
  // How long the composition goes without a send before the keep-alive sends it again.
  static constexpr TimeVal kKeepAliveInterval{1, 0};

 private:
  enum class Reason { OnArrival = 0, HeldByTick = 1, Duplicate = 2, KeepAlive = 3 };

  void ApplyMaxFPS(double fps);
  void OnFrameCapturedEmitThread();
  void OnTick();
  void SendFrame(Reason reason);
  // Keeps one pending tick, at the earliest time any of its callers wants it: a tick re-arms
  // itself for every later need, so the send times stay those of one tick per need.
  void ScheduleTick(const TimeVal& due);
  // When the keep-alive is next due; only once something was sent.
  TimeVal KeepAliveDue() const;

  std::unique_ptr<ThreadRunnerStdThread> ownRunner_;
  ThreadRunner* runner_;
  bool sendDuplicates_ = false;
  bool keepAlive_ = false;
  bool sendFrames_ = false;
  TimeVal interval_;
  TimeVal nextSendTime_;
  TimeVal reanchorHoldOff_;
  TimeVal nextDuplicateTime_;
  bool frameHeld_ = false;
  TimeVal lastCaptureTime_;
  std::optional<TimeVal> lastSendTime_;  // none before the first send: nothing to keep alive
  bool tickPending_ = false;
  TimeVal tickDue_;
  uint64_t tickGeneration_ = 0;  // a superseded tick finds another generation and does nothing
  LogComponentPtr log_;
};

}  // namespace zarn
