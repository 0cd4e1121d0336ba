/*
 * Serves audio pulls whose length need not be a multiple of 10 ms from a callback that renders 10
 * ms at a time. A pull first drains the ring of earlier surplus. It then fills the rest with
 * silence if the last packet is too old, or else renders whole chunks straight into the consumer's
 * buffer and a last partial one through a scratch buffer. An arriving packet stamps the time and
 * raises the puller's active flag; a silent pull lowers it.
 */
#include "zarn/protocol/rtc/peer/RtcAudioModule.h"

#include <algorithm>
#include <cstring>

namespace zarn {

namespace {

// Truncates to whole milliseconds: 2 s and 345678 us give 2345.
int64_t NowMs() {
  const TimeVal now = TimeVal::Now();
  return now.seconds * 1000 + now.microseconds / 1000;
}

}  // namespace

RtcAudioModule::RtcAudioModule(std::shared_ptr<Logger::LogComponent> log)
    : log_(log->CreateChild("audiom")) {
  log_->Log(Logger::Trace, "zarn::RtcAudioModule::RtcAudioModule");
}

RtcAudioModule::~RtcAudioModule() {
  // The puller may outlive the module: once this returns no pull of it runs or starts.
  connections_.DisconnectAll(true);
}

void RtcAudioModule::SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller> puller) {
  // Disconnecting comes before the swap, so a pull from the old puller cannot lower the new one's
  // active flag. Hold neither mutex here: a running pull takes both, and this call waits for it.
  connections_.DisconnectAll(true);
  {
    std::lock_guard lock(stateMutex_);
    puller_ = puller;
  }
  if (!puller) return;
  connections_.Add(puller->pull.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const RDClientAudioStreamDescription& description, unsigned frames,
                           void* data) { PullAudio(description, frames, data); })));
}

void RtcAudioModule::SetSilenceTimeout(const TimeVal& timeout) {
  std::lock_guard lock(stateMutex_);
  silenceTimeout_ = timeout;
}

TimeVal RtcAudioModule::SilenceTimeout() const {
  std::lock_guard lock(stateMutex_);
  return silenceTimeout_;
}

void RtcAudioModule::OnIncomingAudioPacket() {
  // Stamped before the flag goes up; otherwise a pull in between would still see the old time and
  // lower it again.
  lastPacketMs_.exchange(NowMs());
  std::shared_ptr<RDClientAudioStreamPuller> puller;
  {
    std::lock_guard lock(stateMutex_);
    puller = puller_;
  }
  if (puller) puller->active.Set(true);
  log_->Log(Logger::Trace, "Incomming audio packet");
}

int64_t RtcAudioModule::TimeUntilNextProcess() {
  // The stack's process thread practically never comes for Process.
  return Stub<int64_t>("TimeUntilNextProcess", 100000000);
}

int32_t RtcAudioModule::RegisterAudioCallback(webrtc::AudioTransport* callback) {
  Stub("RegisterAudioCallback");
  // Waits for a running pull, which holds this mutex throughout, so the old callback gets no call
  // after the return. Calling this from inside PullRenderData would deadlock.
  std::lock_guard lock(mutex_);
  audioCallback_ = callback;
  return 0;
}

void RtcAudioModule::PullAudio(const RDClientAudioStreamDescription& d, unsigned frames,
                               void* data) {
  std::lock_guard lock(mutex_);
  if (!audioCallback_) return;
  const uint64_t bytesPerFrame = BytesPerFrame(d);
  const uint32_t chunkFrames = d.sampleRate / 100;
  auto* out = static_cast<uint8_t*>(data);
  // Has to precede the arithmetic below: a frame of zero bytes would divide by zero, a rate under
  // 100 Hz makes chunkFrames 0 and the loop endless, and a chunk larger than the scratch buffer
  // would overrun it.
  if (RefusePullOutsideScratch(d, frames, data, kScratchSize, *log_)) return;
  log_->Log(Logger::Trace, "Pulling audio requested frames: {}, webrtcframes: {}", frames,
            chunkFrames);

  uint64_t left = frames;
  const uint64_t leftoverFrames = leftover_.Available() / bytesPerFrame;
  if (leftoverFrames > 0) {
    log_->Log(Logger::Trace, "We have leftover frames: {}", leftoverFrames);
    const uint64_t n = std::min(leftoverFrames, left);
    leftover_.Take(out, n * bytesPerFrame);
    left -= n;
    out += n * bytesPerFrame;
  }

  std::shared_ptr<RDClientAudioStreamPuller> puller;
  TimeVal timeout;
  {
    std::lock_guard state(stateMutex_);
    puller = puller_;
    timeout = silenceTimeout_;
  }
  // A clock set back gives a negative difference, which as unsigned would look like a huge gap.
  const int64_t elapsedMs = std::max<int64_t>(0, NowMs() - lastPacketMs_.load());
  // The comparison is strict: with a timeout of 150 ms, a gap of 150 still plays and 151 is
  // silent.
  if (timeout < TimeVal::FromMilliseconds(static_cast<uint64_t>(elapsedMs))) {
    if (puller) {
      puller->active.Set(false);
      // Drops what this pull did not take, so stale audio is not heard when packets resume.
      leftover_.Clear();
    }
    std::memset(out, 0, left * bytesPerFrame);
    log_->Log(Logger::Trace, "Returning silence");
    return;
  }

  const uint64_t chunkBytes = chunkFrames * bytesPerFrame;
  int64_t elapsed = 0;
  int64_t ntp = 0;
  while (left >= chunkFrames) {
    // Whatever the callback leaves unwritten is silence, not what the buffer held before.
    std::memset(out, 0, chunkBytes);
    audioCallback_->PullRenderData(static_cast<int>(d.bitsPerSample),
                                   static_cast<int>(d.sampleRate), d.channels, chunkFrames, out,
                                   &elapsed, &ntp);
    left -= chunkFrames;
    out += chunkBytes;
    log_->Log(Logger::Trace,
              "Pulled render data directly. Frames left: {}, pulled: {} elapsed: {}, ntp: {}", left,
              chunkFrames, elapsed, ntp);
  }
  // Less than a chunk is wanted, yet a whole one is rendered. For 200 frames of 48 kHz 16-bit
  // stereo, 800 bytes go out and 1120 into the ring, which has no whole frame left by now.
  if (left > 0) {
    uint8_t scratch[kScratchSize];
    std::memset(scratch, 0, chunkBytes);
    audioCallback_->PullRenderData(static_cast<int>(d.bitsPerSample),
                                   static_cast<int>(d.sampleRate), d.channels, chunkFrames, scratch,
                                   &elapsed, &ntp);
    const uint64_t used = left * bytesPerFrame;
    std::memcpy(out, scratch, used);
    leftover_.Store(scratch + used, chunkBytes - used);
    log_->Log(Logger::Trace,
              "Pulled leftover frames. Frames left: {}, pulled: {} elapsed: {}, ntp: {}", left,
              chunkFrames, elapsed, ntp);
  }
}

}  // namespace zarn
