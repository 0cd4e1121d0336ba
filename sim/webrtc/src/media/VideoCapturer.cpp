/*
 * Base class behaviour for capturers: it stores the state and format and announces each state
 * change. The change is posted to the rtc thread that constructed the object and raised from
 * OnMessage there, or raised directly when there was no such thread.
 */
#include "cricket/VideoCapturer.h"

#include "LiveObjects.h"
#include "rtc/Thread.h"

namespace cricket {
namespace {

constexpr uint32_t kMsgStateChange = 1;

}  // namespace

VideoCapturer::VideoCapturer() : thread_(rtc::Thread::Current()) {
  ++webrtc::internal::gLiveObjects;
}

VideoCapturer::~VideoCapturer() {
  // Removes announcements still queued for this object, so none is delivered after it is gone.
  if (thread_ != nullptr) thread_->Clear(this);
  --webrtc::internal::gLiveObjects;
}

bool VideoCapturer::GetBestCaptureFormat(const VideoFormat& desired, VideoFormat* best) {
  if (best == nullptr) return false;
  *best = desired;
  return true;
}

bool VideoCapturer::Pause(bool paused) {
  SetCaptureState(paused ? CS_PAUSED : CS_RUNNING);
  return true;
}

bool VideoCapturer::Restart(const VideoFormat& format) {
  if (IsRunning()) Stop();
  return Start(format) != CS_FAILED;
}

bool VideoCapturer::MuteToBlackThenPause(bool muted) {
  muted_ = muted;
  return true;
}

void VideoCapturer::SetCaptureState(CaptureState state) {
  state_ = state;
  if (thread_ == nullptr) {
    SignalStateChange(this, state);
    return;
  }
  thread_->Post(this, kMsgStateChange, new rtc::TypedMessageData<CaptureState>(state));
}

void VideoCapturer::SetCaptureFormat(const VideoFormat* format) {
  format_ = format ? std::make_unique<VideoFormat>(*format) : nullptr;
}

void VideoCapturer::OnMessage(rtc::Message* message) {
  // Takes ownership so the data is freed on every return, and clearing pdata leaves no second
  // owner.
  std::unique_ptr<rtc::MessageData> data(message->pdata);
  message->pdata = nullptr;
  if (message->message_id != kMsgStateChange) return;
  auto* state = static_cast<rtc::TypedMessageData<CaptureState>*>(data.get());
  SignalStateChange(this, state->data());
}

}  // namespace cricket
