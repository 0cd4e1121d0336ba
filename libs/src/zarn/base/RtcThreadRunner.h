#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "rtc/MessageHandler.h"
#include "rtc/Thread.h"

// Hands closures to one rtc thread as messages: posted (ids counting up from 1), posted with a
// delay, or sent (the caller waits; inline on that thread). Shutting down, rebinding or
// destroying it withdraws the closures not yet run and, on an rtc thread, waits a bounded time
// for closures still running on the target thread.
class RtcThreadRunner : public rtc::MessageHandler {
 public:
  using Closure = std::function<void()>;

  RtcThreadRunner() = default;
  explicit RtcThreadRunner(rtc::Thread* thread) : thread_(thread) {}
  ~RtcThreadRunner() override;

  // Shuts down on the current thread, then binds to `thread`.
  void SetThread(rtc::Thread* thread);
  rtc::Thread* thread() const { return thread_.load(); }

  // Without a thread a closure is dropped unrun.
  void RunAsync(Closure closure);
  void RunAsyncDelayed(Closure closure, int delay_ms);
  void RunSync(Closure closure);
  void Shutdown();

  void OnMessage(rtc::Message* msg) override;

  // Messages made by this runner whose data still exists.
  int32_t InFlight() const { return in_flight_->load(); }

  // The data of one message: the closure. Its destruction (run or withdrawn) lowers the
  // runner's in-flight count; the count outlives the runner, so data deleted after it is safe.
  class RunMessage : public rtc::MessageData {
   public:
    RunMessage(Closure closure, std::shared_ptr<std::atomic<int32_t>> in_flight);
    ~RunMessage() override;
    void Run() { closure_(); }

   private:
    Closure closure_;
    std::shared_ptr<std::atomic<int32_t>> in_flight_;
  };

 private:
  RunMessage* MakeMessage(Closure closure);

  std::atomic<rtc::Thread*> thread_{nullptr};
  std::atomic<uint32_t> next_id_{0};
  std::shared_ptr<std::atomic<int32_t>> in_flight_ = std::make_shared<std::atomic<int32_t>>(0);
};
