#include "zarn/audio/AudioRingBufferPublisher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "zarn/audio/WavHeader.h"

namespace zarn {

namespace {
constexpr long kWavHeaderSize = 44;
}  // namespace

AudioRingBufferPublisher::AudioRingBufferPublisher(const LogComponentPtr& logger)
    : AudioRingBufferPublisher(logger, nullptr) {}

AudioRingBufferPublisher::AudioRingBufferPublisher(const LogComponentPtr& logger,
                                                   ThreadRunner* runner)
    : logger_(logger->CreateChild("audio_ring_pub")),
      ownRunner_(runner ? nullptr
                        : ThreadRunnerStdThread::Create("com.tevlo.audio.ring.pub.puller",
                                                        ThreadPriority::Highest)),
      runner_(runner ? runner : ownRunner_.get()),
      tracked_(runner_),
      connections_(runner_, "adpul"),
      chunk_(new uint8_t[kChunkBufferSize]) {
  // Not started: Start, SetRingBuffer, SetPuller or a change of the puller's flag start it.
  poller_.Configure(runner_, period_, [this] { Pull(); });
}

AudioRingBufferPublisher::~AudioRingBufferPublisher() {
  connections_.DisconnectAll(false);
  tracked_.Cancel();
  // The poller belongs to the publisher's thread: it is stopped there, so that no run is
  // pulling when the thread is asked to quit.
  runner_->RunSync([this] {
    logger_->Log(Logger::Trace, "Stopping audio!");
    poller_.Stop();
  });
  ownRunner_.reset();
}

void AudioRingBufferPublisher::SetPuller(std::shared_ptr<RDClientAudioStreamPuller> puller) {
  tracked_.RunAsync([this, puller = std::move(puller)]() mutable {
    connections_.DisconnectAll(false);
    puller_ = std::move(puller);
    if (puller_) {
      // Whatever the new value, the next run tests the flag and stops again if it is off.
      connections_.Add(puller_->active.Changed.connect(SignalConnections::AsyncWithLifetimeCheck(
          connections_, [this](const bool&) { poller_.StartWithInitialDelay(period_); })));
    }
    poller_.StartWithInitialDelay(period_);
  });
}

void AudioRingBufferPublisher::Start() {
  tracked_.RunAsync([this] {
    logger_->Log(Logger::Trace, "Starting audio");
    poller_.StartWithInitialDelay(period_);
  });
}

void AudioRingBufferPublisher::Stop() {
  tracked_.RunAsync([this] {
    logger_->Log(Logger::Trace, "Stopping audio!");
    poller_.Stop();
  });
}

void AudioRingBufferPublisher::SetRingBuffer(std::shared_ptr<AudioRingBuffer> ring,
                                             std::shared_ptr<SharedMem> block) {
  tracked_.RunAsync([this, ring = std::move(ring), block = std::move(block)]() mutable {
    ring_ = std::move(ring);
    sharedMem_ = std::move(block);
    poller_.StartWithInitialDelay(period_);
  });
}

void AudioRingBufferPublisher::SetDescription(const RDClientAudioStreamDescription& description) {
  tracked_.RunAsync([this, description] {
    if (!IsAcceptedRemoteDescription(description)) {
      logger_->Log(Logger::Error,
                   "Audio input format refused: {} Hz, {} bits, {} channels; keeping {} Hz, {} "
                   "bits, {} channels",
                   description.sampleRate, description.bitsPerSample, description.channels,
                   description_.sampleRate, description_.bitsPerSample, description_.channels);
      return;
    }
    description_ = description;
  });
}

void AudioRingBufferPublisher::SetDumpPath(const std::string& path) {
  tracked_.RunAsync([this, path] { dumpPath_ = path; });
}

void AudioRingBufferPublisher::Pull() {
  if (!puller_ || !ring_ || !*ring_ || !puller_->active.Get()) {
    logger_->Log(Logger::Trace, "Stopping puller");
    poller_.Stop();
    return;
  }
  const RDClientAudioStreamDescription d = description_;
  const uint64_t frames =
      period_.TotalMicroseconds() * 1000u * uint64_t{d.sampleRate} / 1000000000u;
  const uint64_t bytesPerFrame = BytesPerFrame(d);
  const auto bytes = static_cast<uint32_t>(frames * bytesPerFrame);
  if (bytes >= kChunkBufferSize) {
    logger_->Log(Logger::Error, "Buffer is too small");
    return;
  }
  if (bytesPerFrame == 0) return;  // never set: descriptions are checked when they arrive
  logger_->Log(Logger::Trace, "Pulling audio: {}ms", period_.ToMilliseconds());

  // A handler with nothing to give leaves the chunk alone: what it leaves is silence, never
  // the audio of an earlier run.
  std::memset(chunk_.get(), 0, bytes);
  puller_->pull(d, static_cast<unsigned>(bytes / bytesPerFrame), chunk_.get());
  if (!dumpPath_.empty()) Dump(bytes);
  ring_->Write(chunk_.get(), bytes);
}

void AudioRingBufferPublisher::Dump(uint32_t bytes) {
  // Created for this account only, and never through a link someone put at the path.
  const int fd = ::open(dumpPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  FILE* file = ::fdopen(fd, "rb+");
  if (!file) {
    ::close(fd);
    return;
  }
  const RDClientAudioStreamDescription& d = description_;
  const auto channels = static_cast<int32_t>(d.channels);
  const auto rate = static_cast<int32_t>(d.sampleRate);
  std::fseek(file, 0, SEEK_END);
  long length = std::ftell(file);
  if (length == 0) {
    WriteWavHeader(file, channels, rate, d.bitsPerSample, 0);
    length = kWavHeaderSize;
  }
  std::fwrite(chunk_.get(), 1, bytes, file);
  std::fseek(file, 0, SEEK_SET);
  WriteWavHeader(file, channels, rate, d.bitsPerSample,
                 static_cast<int32_t>(length - kWavHeaderSize + bytes));
  std::fclose(file);
}

}  // namespace zarn
