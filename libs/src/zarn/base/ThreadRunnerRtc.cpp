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
  if (thread_) Wake();
}

void ThreadRunnerRtc::Wake() {
  // A plain read first: in a burst the flag stays up, and the exchange is a locked write to a
  // line the thread writes too. A poster that reads it up has pushed before the thread lowers
  // it and reads the queue again, so its task is seen.
  if (wake_queued_.load(std::memory_order_relaxed)) return;
  if (wake_queued_.exchange(true, std::memory_order_acq_rel)) return;
  PostWake();
}

void ThreadRunnerRtc::PostWake() {
  thread_->Post(this, kWakeId, nullptr, false);
  // A quitting thread drops posts: the flag must not stay up for a wake-up that never comes.
  if (thread_->IsQuitting()) wake_queued_.store(false);
}

bool ThreadRunnerRtc::OthersWaiting() const { return thread_->size() > (delayed_armed_ ? 1u : 0u); }

void ThreadRunnerRtc::RunSync(Task task) { RunSyncByPosting(std::move(task)); }

bool ThreadRunnerRtc::IsCurrent() { return Current() == this; }

void ThreadRunnerRtc::OnMessage(rtc::Message* msg) {
  // At most one wake-up is queued (the one running now, when it is one) and at most one delayed
  // message: nothing surplus is left to clear. While a wake-up runs its flag stays up, so that
  // posts meanwhile queue nothing: this turn or the one it hands on to sees their tasks.
  const bool wake = msg->message_id != kDelayedId;
  if (!wake) delayed_armed_ = false;
  std::optional<TimeVal> next_due;
  for (int ran = 1;; ++ran) {
    queue_.RunNextIfDue(next_due);
    if (!next_due || !next_due->IsZero() || ran == kMaxTasksPerTurn || OthersWaiting()) break;
  }
  if (wake) {
    if (next_due && next_due->IsZero()) {
      PostWake();  // the flag passes on to the next wake-up
      return;
    }
    // Lowered before the queue is read again: a post from here on queues its own wake-up.
    wake_queued_.store(false, std::memory_order_seq_cst);
    next_due = queue_.NextDue();
  }
  if (!next_due) {
    if (delayed_armed_) thread_->Clear(this, kDelayedId);
    delayed_armed_ = false;
    return;
  }
  const TimeVal wait = next_due->IsZero() ? TimeVal() : TimeVal::Until(*next_due, TimeVal::Now());
  if (wait.IsZero()) {
    // A delayed message still armed fires later, runs what is due then and re-arms.
    Wake();
    return;
  }
  // The delayed message is re-armed for the earliest due time. A longer delay wakes early, runs
  // nothing and re-arms.
  if (delayed_armed_) thread_->Clear(this, kDelayedId);
  const uint64_t ms = std::min<uint64_t>(wait.ToMilliseconds(), INT32_MAX);
  thread_->PostDelayed(static_cast<int>(ms), this, kDelayedId, nullptr);
  delayed_armed_ = true;
}

}  // namespace zarn
