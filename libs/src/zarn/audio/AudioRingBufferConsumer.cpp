/*
 * Fills a playback buffer from the shared ring. Read first lets ReduceLag discard audio that has
 * grown too old, then copies what is left and pads any shortfall with zeros, so the buffer is full
 * even when the writer has fallen behind. The cut must come before the copy, or the stale bytes
 * would be played first. Only the ring's read counter is moved here.
 */
#include "zarn/audio/AudioRingBufferConsumer.h"

#include <algorithm>
#include <cstring>

namespace zarn {

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000u;
constexpr TimeVal kPublisherPeriod(0, 10000);
// Below this rate one millisecond is less than a frame: the lag cut could never step.
constexpr uint32_t kMinimumRate = 1000;

uint64_t Nanoseconds(const TimeVal& t) { return t.TotalMicroseconds() * 1000u; }

}  // namespace

AudioRingBufferConsumer::AudioRingBufferConsumer(const LogComponentPtr& logger)
    : logger_(logger->CreateChild("audio_ring_consume")) {}

void AudioRingBufferConsumer::Read(const RDClientAudioStreamDescription& d, int32_t frames,
                                   void* buffer, AudioRingBuffer& ring) {
  if (frames <= 0) return;
  const uint64_t bytesPerFrame = BytesPerFrame(d);
  const uint64_t want = uint64_t(frames) * bytesPerFrame;
  auto* out = static_cast<uint8_t*>(buffer);
  if (bytesPerFrame == 0 || d.sampleRate < kMinimumRate || !ring) {
    logger_->Log(Logger::Error,
                 "Audio input format cannot be played from the ring: {} Hz, {} bits, {} channels",
                 d.sampleRate, d.bitsPerSample, d.channels);
    std::memset(out, 0, want);
    return;
  }
  // Fits in 64 bits: the largest int32_t count times 10^9 is about 2.1 × 10^18.
  const uint64_t requestNs = uint64_t(frames) * kNanosPerSecond / d.sampleRate;
  ReduceLag(d, ring, TimeVal::FromMicroseconds(requestNs / 1000u));

  // A lower bound from here on: the writer can only add bytes, and this thread alone consumes
  // them.
  const uint32_t available = ring.Available();
  logger_->Log(Logger::Trace, "Ringbuffer size is: {}", available);
  uint64_t copy = want;
  if (want > available) {
    logger_->Log(Logger::Debug,
                 "Don't have enough audio: Audio input wants to read {}, Buffer size is: {}", want,
                 available);
    copy = available;
  }
  ring.Read(out, static_cast<uint32_t>(copy));
  std::memset(out + copy, 0, want - copy);
}

void AudioRingBufferConsumer::ReduceLag(const RDClientAudioStreamDescription& d,
                                        AudioRingBuffer& ring, const TimeVal& request) {
  const uint64_t bytesPerFrame = BytesPerFrame(d);
  // One millisecond in whole frames, so a cut never splits a frame. 48000 Hz at 4 bytes per frame
  // gives 48 × 4 = 192 bytes.
  const uint64_t step = uint64_t{d.sampleRate / 1000u} * bytesPerFrame;
  if (step == 0 || step > AudioRingBuffer::kCapacity) return;  // Read refuses such formats
  const uint64_t maxLagNs = std::max(2 * Nanoseconds(kPublisherPeriod), 2 * Nanoseconds(request));
  // 128 bits: a request of minutes at a high rate passes 2^64 before the division.
  const auto maxLagFrames =
      static_cast<unsigned __int128>(maxLagNs) * d.sampleRate / kNanosPerSecond;
  const unsigned __int128 maxLagBytes = maxLagFrames * bytesPerFrame;
  // Counted afresh after each step because the writer may add meanwhile. With a 10 ms request in
  // that format the limit is 20 ms, 3840 bytes: 4000 unread bytes become 3808 after one step.
  for (uint32_t available = ring.Available(); available > maxLagBytes;
       available = ring.Available()) {
    const uint64_t lagNs = uint64_t(available / bytesPerFrame) * kNanosPerSecond / d.sampleRate;
    logger_->Log(Logger::Debug, "Reducing lag - max lag = {}ms, current lag = {}ms",
                 maxLagNs / 1000000u, lagNs / 1000000u);
    ring.Consume(static_cast<uint32_t>(step));
  }
}

}  // namespace zarn
