/*
 * Serves a pull for audio frames in three steps: bytes kept from an earlier pull, then whole 10-ms
 * chunks pulled straight into the caller's buffer, then one chunk pulled into a stack scratch,
 * whose unused end is kept. SetPuller ties PullAudio to the puller's signal, and PullAudio writes
 * nothing until a module is set. The leftover buffer is the state that links one pull to the next,
 * so requests of odd sizes still give a continuous run of samples.
 */
#include "zarn/protocol/rtc/peer/PeerConnectionAudioPullerImpl.h"

#include <algorithm>
#include <cstring>

namespace zarn {

PeerConnectionAudioPullerImpl::PeerConnectionAudioPullerImpl(
    const std::shared_ptr<Logger::LogComponent>& log)
    : log_(log->CreateChild("pc2_audiop")) {}

PeerConnectionAudioPullerImpl::~PeerConnectionAudioPullerImpl() {
  // The puller may outlive the connection: once this returns no pull of it runs here.
  connections_.DisconnectAll(true);
}

void PeerConnectionAudioPullerImpl::SetPuller(std::shared_ptr<RDClientAudioStreamPuller> puller,
                                              const TimeVal&) {
  connections_.DisconnectAll(true);
  puller_ = std::move(puller);
  if (!puller_) return;
  connections_.Add(puller_->pull.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const RDClientAudioStreamDescription& description, unsigned frames,
                           void* data) { PullAudio(description, frames, data); })));
}

void PeerConnectionAudioPullerImpl::PullAudio(const RDClientAudioStreamDescription& d,
                                              unsigned frames, void* data) {
  if (!module_) return;
  const uint64_t bytesPerFrame = BytesPerFrame(d);
  const uint32_t chunkFrames = d.sampleRate / 100;
  auto* out = static_cast<uint8_t*>(data);
  // Has to come before the division and the loop below: 99 Hz gives a chunkFrames of 0, and the
  // loop would then never bring left down.
  if (RefusePullOutsideScratch(d, frames, data, kScratchSize, *log_)) return;
  const auto bits = static_cast<int32_t>(d.bitsPerSample);
  const auto rate = static_cast<int32_t>(d.sampleRate);
  const auto channels = static_cast<int32_t>(d.channels);

  uint64_t left = frames;
  const uint64_t leftoverFrames = leftover_.Available() / bytesPerFrame;
  if (leftoverFrames > 0) {
    log_->Log(Logger::Trace, "We have leftover frames: {}", leftoverFrames);
    const uint64_t n = std::min(leftoverFrames, left);
    leftover_.Take(out, n * bytesPerFrame);
    left -= n;
    out += n * bytesPerFrame;
  }
  // At 48000 Hz with 4 bytes per frame a chunk is 480 frames or 1920 bytes; with no leftovers, a
  // pull of 1000 frames takes two chunks here and leaves 40 frames for the tail.
  const uint64_t chunkBytes = chunkFrames * bytesPerFrame;
  while (left >= chunkFrames) {
    if (!ZRTC_AudioDeviceModule_Pull(module_.handle(), bits, rate, channels,
                                     static_cast<int32_t>(chunkFrames), out)) {
      log_->Log(Logger::Error, "Pull audio failed");
      // What the library did not deliver is silence, not what the buffer held before.
      std::memset(out, 0, left * bytesPerFrame);
      return;
    }
    left -= chunkFrames;
    out += chunkBytes;
    log_->Log(Logger::Trace, "Pulled render data directly. Left: {}, Pulled: {}", left,
              chunkFrames);
  }
  if (left > 0) {
    uint8_t scratch[kScratchSize];
    if (!ZRTC_AudioDeviceModule_Pull(module_.handle(), bits, rate, channels,
                                     static_cast<int32_t>(chunkFrames), scratch)) {
      log_->Log(Logger::Error, "Pull audio failed");
      std::memset(out, 0, left * bytesPerFrame);
      return;
    }
    const uint64_t used = left * bytesPerFrame;
    std::memcpy(out, scratch, used);
    // The tail is shorter than a chunk, so there is always a surplus to keep: 40 frames used of
    // 480 leave 440.
    leftover_.Store(scratch + used, chunkBytes - used);
    log_->Log(Logger::Trace, "Pulled leftover frames. Left: {}, Pulled: {}", left, chunkFrames);
  }
}

}  // namespace zarn
