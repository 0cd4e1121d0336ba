#include "zarn/base/ThreadRunnerRtc.h"

#include <algorithm>
#include <cstdint>

#include "zarn/base/KeepForever.h"

namespace zarn {
namespace {

// The per-thread slot "trrtc".
thread_local ThreadRunnerRtc* t_runner = nullptr;

}  // namespace

ThreadRunnerRtc* ThreadRunnerRtc::Current() {
  if (!t_runner) {
    t_runner = new ThreadRunnerRtc(rtc::ThreadManager::Instance()->CurrentThread());
    KeepForever(t_runner);
  }
  return t_runner;
}

ThreadRunnerRtc* ThreadRunnerRtc::RunnerFor(rtc::Thread* thread) {
  struct Fetch : rtc::MessageHandler {
    void OnMessage(rtc::Message*) override { runner = ThreadRunnerRtc::Current(); }
    ThreadRunnerRtc* runner = nullptr;
  } fetch;
  thread->Send(&fetch, 0, nullptr);
  return fetch.runner;
}

ThreadRunnerRtc::~ThreadRunnerRtc() { queue_.Clear(); }

void ThreadRunnerRtc::RunAsync(Task task, const TimeVal& delay) {
  queue_.Push(std::move(task), delay);
  if (thread_) thread_->Post(this, 0, nullptr, false);
}

void ThreadRunnerRtc::RunSync(Task task) { RunSyncByPosting(std::move(task)); }

bool ThreadRunnerRtc::IsCurrent() { return Current() == this; }

void ThreadRunnerRtc::OnMessage(rtc::Message*) {
  queue_.RunNextIfDue();
  // Surplus wake-ups go: what is left is covered by the one delayed message below. The queue
  // is read after the clear, so a task pushed meanwhile is either seen here or its own wake-up
  // message survives.
  thread_->Clear(this, rtc::MQID_ANY);
  if (const std::optional<TimeVal> next = queue_.TimeUntilNext()) {
    // A longer delay wakes early, runs nothing and re-arms.
    const uint64_t ms = std::min<uint64_t>(next->ToMilliseconds(), INT32_MAX);
    thread_->PostDelayed(static_cast<int>(ms), this, 0, nullptr);
  }
}

}  // namespace zarn
