#include "zarn/protocol/rtc/peer/PeerConnectionAudioPullerImpl.h"

#include <algorithm>
#include <cstring>

namespace zarn {

PeerConnectionAudioPullerImpl::PeerConnectionAudioPullerImpl(
    const std::shared_ptr<Logger::LogComponent>& log)
    : log_(log->CreateChild("pc2_audiop")) {}

PeerConnectionAudioPullerImpl::~PeerConnectionAudioPullerImpl() {
  if (puller_) puller_->SetPullFunction(nullptr);
}

void PeerConnectionAudioPullerImpl::SetPuller(std::shared_ptr<RDClientAudioStreamPuller> puller,
                                              const TimeVal&) {
  if (puller_) puller_->SetPullFunction(nullptr);
  puller_ = std::move(puller);
  if (puller_) {
    puller_->SetPullFunction([this](const RDClientAudioStreamPuller::StreamDescription& d,
                                    uint32_t frames,
                                    void* out) { return PullAudio(d, frames, out); });
  }
}

bool PeerConnectionAudioPullerImpl::PullAudio(const RDClientAudioStreamPuller::StreamDescription& d,
                                              uint32_t frames, void* out) {
  if (!module_) return false;
  if (d.channels <= 0 || d.bitsPerSample <= 0 || d.sampleRate < 100) return false;
  const size_t bytesPerFrame = static_cast<size_t>(d.channels) * d.bitsPerSample / 8;
  const uint32_t chunkFrames = static_cast<uint32_t>(d.sampleRate / 100);
  if (bytesPerFrame == 0 || chunkFrames * bytesPerFrame > kMaxChunkBytes) return false;

  auto* dst = static_cast<uint8_t*>(out);
  uint32_t left = frames;
  const size_t leftoverFrames = leftoverSize_ / bytesPerFrame;
  if (leftoverFrames > 0) {
    log_->Log(Logger::Trace, "We have leftover frames: {}", leftoverFrames);
    const size_t n = std::min<size_t>(leftoverFrames, left);
    const size_t bytes = n * bytesPerFrame;
    std::memcpy(dst, leftover_, bytes);
    std::memmove(leftover_, leftover_ + bytes, leftoverSize_ - bytes);
    leftoverSize_ -= bytes;
    left -= static_cast<uint32_t>(n);
    dst += bytes;
  }
  while (left >= chunkFrames) {
    if (!ZRTC_AudioDeviceModule_Pull(module_.handle(), d.bitsPerSample, d.sampleRate, d.channels,
                                     static_cast<int32_t>(chunkFrames), dst)) {
      log_->Log(Logger::Error, "Pull audio failed");
      return false;
    }
    left -= chunkFrames;
    dst += chunkFrames * bytesPerFrame;
    log_->Log(Logger::Trace, "Pulled render data directly. Left: {}, Pulled: {}", left,
              chunkFrames);
  }
  if (left > 0) {
    uint8_t scratch[kMaxChunkBytes];
    if (!ZRTC_AudioDeviceModule_Pull(module_.handle(), d.bitsPerSample, d.sampleRate, d.channels,
                                     static_cast<int32_t>(chunkFrames), scratch)) {
      log_->Log(Logger::Error, "Pull audio failed");
      return false;
    }
    const size_t used = left * bytesPerFrame;
    std::memcpy(dst, scratch, used);
    // The ring holds the oldest surplus first; what does not fit is the newest and is dropped.
    const size_t surplus = (chunkFrames - left) * bytesPerFrame;
    const size_t kept = std::min(surplus, kLeftoverCapacity - leftoverSize_);
    std::memcpy(leftover_ + leftoverSize_, scratch + used, kept);
    leftoverSize_ += kept;
    log_->Log(Logger::Trace, "Pulled leftover frames. Left: {}, Pulled: {}", left, chunkFrames);
  }
  return true;
}

}  // namespace zarn
