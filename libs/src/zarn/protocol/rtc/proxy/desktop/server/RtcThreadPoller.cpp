/*
 * Numbers each posted tick and lets a tick work only while its number equals pendingId_, so
 * withdrawing one takes no call to the runner.
 */
#include "zarn/protocol/rtc/proxy/desktop/server/RtcThreadPoller.h"

namespace zarn {

RtcThreadPoller::RtcThreadPoller(ThreadRunner* runner, int periodMs, std::function<void()> task)
    : runner_(runner), periodMs_(periodMs), task_(std::move(task)) {}

RtcThreadPoller::~RtcThreadPoller() = default;

void RtcThreadPoller::Start() {
  stopped_ = false;
  if (pendingId_ == -1) Post(TimeVal());
}

void RtcThreadPoller::Stop() {
  stopped_ = true;
  pendingId_ = -1;  // the posted tick finds itself withdrawn
}

void RtcThreadPoller::Post(const TimeVal& delay) {
  const int64_t id = ++nextId_;
  pendingId_ = id;
  runner_->RunAsyncTracked([this, id] { RunAndSchedule(id); }, std::weak_ptr<int>(token_), delay);
}

void RtcThreadPoller::RunAndSchedule(int64_t id) {
  if (id != pendingId_) return;
  pendingId_ = -1;
  task_();
  // The task may have called Start, which already posted a tick; checking pendingId_ keeps a
  // second chain from starting.
  if (!stopped_ && pendingId_ == -1) Post(TimeVal::FromMilliseconds(periodMs_));
}

}  // namespace zarn
