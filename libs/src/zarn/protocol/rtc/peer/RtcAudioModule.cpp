#include "zarn/protocol/rtc/peer/RtcAudioModule.h"

namespace zarn {

RtcAudioModule::RtcAudioModule(std::shared_ptr<Logger::LogComponent> log)
    : log_(std::move(log)), gap_(0, 150000) {}

RtcAudioModule::~RtcAudioModule() {
  // The puller may outlive the module: its pull function must not reach it any more.
  if (puller_) puller_->SetPullFunction(nullptr);
}

void RtcAudioModule::SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller> puller) {
  std::shared_ptr<RDClientAudioStreamPuller> old;
  {
    std::lock_guard lock(mutex_);
    if (puller_ == puller) return;
    old = std::exchange(puller_, puller);
  }
  if (old) old->SetPullFunction(nullptr);
  if (puller) {
    puller->SetPullFunction([this](const RDClientAudioStreamPuller::StreamDescription& description,
                                   uint32_t frames,
                                   void* out) { return Pull(description, frames, out); });
  }
}

void RtcAudioModule::SetGap(const TimeVal& gap) {
  std::lock_guard lock(mutex_);
  gap_ = gap;
}

TimeVal RtcAudioModule::Gap() const {
  std::lock_guard lock(mutex_);
  return gap_;
}

void RtcAudioModule::OnIncomingAudioPacket() {
  std::shared_ptr<RDClientAudioStreamPuller> puller;
  {
    std::lock_guard lock(mutex_);
    puller = puller_;
  }
  if (puller && !puller->IsPresent()) puller->SetPresent(true);
}

bool RtcAudioModule::Pull(const RDClientAudioStreamPuller::StreamDescription& description,
                          uint32_t frames, void* out) {
  if (!out || frames == 0 || description.channels <= 0 || description.bitsPerSample != 16) {
    return false;
  }
  std::lock_guard lock(transportMutex_);
  if (!transport_) return false;
  int64_t elapsedMs = 0;
  int64_t ntpMs = 0;
  transport_->PullRenderData(description.bitsPerSample, description.sampleRate,
                             static_cast<size_t>(description.channels), frames, out, &elapsedMs,
                             &ntpMs);
  return true;
}

int32_t RtcAudioModule::ActiveAudioLayer(AudioLayer* layer) const {
  if (!layer) return -1;
  *layer = kDummyAudio;
  return 0;
}

int32_t RtcAudioModule::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  std::lock_guard lock(transportMutex_);
  transport_ = transport;
  return 0;
}

int32_t RtcAudioModule::Init() {
  std::lock_guard lock(mutex_);
  initialized_ = true;
  return 0;
}

int32_t RtcAudioModule::Terminate() {
  std::lock_guard lock(mutex_);
  initialized_ = false;
  return 0;
}

bool RtcAudioModule::Initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

int32_t RtcAudioModule::PlayoutDelay(uint16_t* delayMs) const {
  if (!delayMs) return -1;
  *delayMs = 0;
  return 0;
}

int32_t RtcAudioModule::RecordingDelay(uint16_t* delayMs) const {
  if (!delayMs) return -1;
  *delayMs = 0;
  return 0;
}

int32_t RtcAudioModule::CPULoad(uint16_t* load) const {
  if (!load) return -1;
  *load = 0;
  return 0;
}

}  // namespace zarn
