/*
 * Moves audio from a puller into a ring shared with another process, one 10 ms chunk per poller
 * tick. The setters and the poller's control calls are run synchronously on one runner thread,
 * which is why the fields need no lock. PublishOnce checks the format, the block's length and the
 * free space before it pulls, and moves the write counter only after the bytes are in place.
 */
#include "zarn/protocol/rtc/proxy/desktop/server/AudioRingBufferPublisher.h"

#include <atomic>
#include <fstream>

namespace zarn {

namespace {
constexpr uint32_t kRingBytes = sizeof(desktopproxy::AudioRing::data);
constexpr TimeVal kPeriod = TimeVal::FromMilliseconds(10);
}  // namespace

AudioRingBufferPublisher::AudioRingBufferPublisher(const LogComponentPtr& logger)
    : logger_(logger),
      runner_(ThreadRunnerStdThread::Create("audio_ring_pub", ThreadPriority::AboveNormal)) {
  runner_->RunSync(
      [this] { poller_.Configure(runner_.get(), kPeriod, [this] { PublishOnce(); }); });
}

AudioRingBufferPublisher::~AudioRingBufferPublisher() {
  // The poller is stopped on the thread it ticks on. The runner is then destroyed explicitly,
  // while the members its tasks use still exist.
  runner_->RunSync([this] { poller_.Stop(); });
  runner_.reset();
}

void AudioRingBufferPublisher::SetPuller(std::shared_ptr<RDClientAudioStreamPuller> puller) {
  // RunSync waits for the task, so the parameter can be captured by reference and moved from.
  runner_->RunSync([this, &puller] { puller_ = std::move(puller); });
}

void AudioRingBufferPublisher::Start() {
  runner_->RunSync([this] { poller_.StartWithInitialDelay(kPeriod); });
}

void AudioRingBufferPublisher::SetRingBuffer(std::shared_ptr<desktopproxy::AudioRing> ring,
                                             std::shared_ptr<const SharedMem> block) {
  runner_->RunSync([this, &ring, &block] {
    ring_ = std::move(ring);
    block_ = std::move(block);
  });
}

void AudioRingBufferPublisher::SetRingFormat(const desktopproxy::PCMAudioFormat& format) {
  runner_->RunSync([this, &format] { format_ = format; });
}

void AudioRingBufferPublisher::SetDumpPath(const std::string& path) {
  runner_->RunSync([this, &path] {
    if (path.empty())
      dumpPath_.reset();
    else
      dumpPath_ = path;
  });
}

bool AudioRingBufferPublisher::PublishOnce() {
  if (!puller_ || !ring_ || !format_ || !puller_->IsPresent()) return false;
  const auto& f = *format_;
  // Below 100 Hz, 10 ms would hold no whole frame; sample sizes must be whole bytes.
  if (f.sampleRate < 100 || f.channels == 0 || f.bitsPerSample == 0 || f.bitsPerSample % 8 != 0)
    return false;
  // For 48000 Hz, 16 bits and 2 channels this gives 480 frames, and 480 * 2 * 2 = 1920 bytes.
  const uint32_t frames = f.sampleRate / 100;
  const uint64_t bytes = uint64_t{frames} * f.channels * (f.bitsPerSample / 8);
  if (bytes > kRingBytes) return false;

  // The desktop proxy can shrink the ring's file at any time; a write past its end would kill
  // this process.
  if (block_ && !block_->LengthUnchanged()) {
    // This comes before the counters are touched, since they lie in the same mapping as the data.
    logger_->Log(Logger::Error, "Audio input shared mem changed its length - dropping it: {}",
                 block_->Path());
    ring_.reset();
    block_.reset();
    return false;
  }
  // The desktop proxy reads the ring from its own process.
  std::atomic_ref<uint32_t> readCounter(ring_->readCounter);
  std::atomic_ref<uint32_t> writeCounter(ring_->writeCounter);
  // Relaxed is enough for the counter this side advances itself; the reader's counter is loaded
  // with acquire before the space it frees is reused.
  const uint32_t write = writeCounter.load(std::memory_order_relaxed);
  const uint32_t read = readCounter.load(std::memory_order_acquire);
  // Unsigned subtraction holds across the counters' wrap: write 100 and read 4294967196 give 200
  // bytes used.
  const uint32_t used = write - read;
  // More used than the ring holds means the counters disagree; testing that first also keeps the
  // subtraction from wrapping.
  if (used > kRingBytes || kRingBytes - used < bytes) return false;

  chunk_.assign(bytes, 0);
  RDClientAudioStreamPuller::StreamDescription description;
  description.sampleRate = static_cast<int32_t>(f.sampleRate);
  description.channels = static_cast<int32_t>(f.channels);
  description.bitsPerSample = static_cast<int32_t>(f.bitsPerSample);
  // The pull fills a private buffer, so a failed one leaves the ring and its counter unchanged.
  if (!puller_->Pull(description, frames, chunk_.data())) return false;

  // At most two runs are needed. With 1000 bytes left before the ring's end, a 1920-byte chunk is
  // copied as 1000 bytes there and 920 at offset 0.
  for (uint64_t i = 0; i < bytes;) {
    const uint32_t at = (write + static_cast<uint32_t>(i)) % kRingBytes;
    const uint64_t run = std::min<uint64_t>(bytes - i, kRingBytes - at);
    std::copy_n(chunk_.data() + i, run, ring_->data + at);
    i += run;
  }
  // The release store makes the copied bytes visible before the counter that announces them.
  writeCounter.store(write + static_cast<uint32_t>(bytes), std::memory_order_release);
  if (dumpPath_) {
    std::ofstream dump(*dumpPath_, std::ios::binary | std::ios::app);
    dump.write(reinterpret_cast<const char*>(chunk_.data()), static_cast<std::streamsize>(bytes));
  }
  return true;
}

}  // namespace zarn
