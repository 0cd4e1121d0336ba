/*
 * Wraps each closure in a heap-allocated message, which the target thread runs and deletes in
 * OnMessage. A shared counter follows the messages from construction to destruction, and Shutdown
 * polls it after clearing the queue.
 */
#include "zarn/base/RtcThreadRunner.h"

namespace {
// 100 steps of 5 ms bound the wait at about half a second.
constexpr int kWaitStepMs = 5;
constexpr int kWaitSteps = 100;
}  // namespace

RtcThreadRunner::RunMessage::RunMessage(Closure closure,
                                        std::shared_ptr<std::atomic<int32_t>> in_flight)
    : closure_(std::move(closure)), in_flight_(std::move(in_flight)) {
  ++*in_flight_;
}

RtcThreadRunner::RunMessage::~RunMessage() { --*in_flight_; }

RtcThreadRunner::~RtcThreadRunner() { Shutdown(); }

void RtcThreadRunner::SetThread(rtc::Thread* thread) {
  // Must come first, as it clears the queue of the thread still stored in thread_.
  Shutdown();
  thread_ = thread;
}

RtcThreadRunner::RunMessage* RtcThreadRunner::MakeMessage(Closure closure) {
  return new RunMessage(std::move(closure), in_flight_);
}

void RtcThreadRunner::RunAsync(Closure closure) {
  // One load, so the null check and the call use the same pointer.
  rtc::Thread* thread = thread_;
  if (!thread) return;
  thread->Post(this, ++next_id_, MakeMessage(std::move(closure)));
}

void RtcThreadRunner::RunAsyncDelayed(Closure closure, int delay_ms) {
  rtc::Thread* thread = thread_;
  if (!thread) return;
  thread->PostDelayed(delay_ms, this, ++next_id_, MakeMessage(std::move(closure)));
}

void RtcThreadRunner::RunSync(Closure closure) {
  rtc::Thread* thread = thread_;
  if (!thread) return;
  thread->Send(this, 0, MakeMessage(std::move(closure)));
}

void RtcThreadRunner::OnMessage(rtc::Message* msg) {
  auto* data = static_cast<RunMessage*>(msg->pdata);
  data->Run();
  // Deleted only after Run returns, so a running closure still counts as in flight.
  delete data;
}

void RtcThreadRunner::Shutdown() {
  rtc::Thread* thread = thread_;
  if (!thread) return;
  thread->Clear(this, rtc::MQID_ANY);
  // Only closures running right now are left. Waiting for them helps only from another rtc
  // thread: on the target thread itself they are the caller's own callers and cannot finish
  // before it returns.
  rtc::Thread* current = rtc::Thread::Current();
  if (current && current != thread) {
    for (int step = 0; step < kWaitSteps && *in_flight_ != 0; ++step) {
      if (thread->IsQuitting() || !thread->IsRunning()) break;
      // Keeps serving this thread's messages, which a running closure may depend on.
      current->ProcessMessages(kWaitStepMs);
    }
  }
  thread_ = nullptr;
}
