#include "zarn/protocol/rtc/proxy/desktop/server/RtcAudioTrack.h"

#include <algorithm>
#include <atomic>

#include "rtc/RefCountedObject.h"

namespace zarn {

namespace {

constexpr uint32_t kRingBytes = sizeof(desktopproxy::AudioRing::data);

// The bytes of 10 ms of audio in `format`; 0 when the format cannot make whole chunks.
uint64_t ChunkBytes(const desktopproxy::PCMAudioFormat& format) {
  if (format.sampleRate < 100 || format.channels == 0 || format.bitsPerSample == 0 ||
      format.bitsPerSample % 8 != 0)
    return 0;
  const uint64_t bytes =
      uint64_t{format.sampleRate / 100} * format.channels * (format.bitsPerSample / 8);
  return bytes <= kRingBytes ? bytes : 0;
}

}  // namespace

rtc::scoped_refptr<RtcAudioTrack> RtcAudioTrack::Create(const LogComponentPtr& logger,
                                                        const std::string& name) {
  return new rtc::RefCountedObject<RtcAudioTrack>(logger, name);
}

RtcAudioTrack::RtcAudioTrack(const LogComponentPtr& logger, std::string name)
    : logger_(logger), name_(std::move(name)) {}

void RtcAudioTrack::SetRing(std::shared_ptr<desktopproxy::AudioRing> ring,
                            const desktopproxy::PCMAudioFormat& format) {
  std::lock_guard lock(mutex_);
  ring_ = std::move(ring);
  format_ = format;
}

int RtcAudioTrack::Drain() {
  int chunks = 0;
  for (;;) {
    desktopproxy::PCMAudioFormat format;
    {
      std::lock_guard lock(mutex_);
      if (!ring_) return chunks;
      const uint64_t size = ChunkBytes(format_);
      if (size == 0) return chunks;
      // The desktop proxy writes the counters from its own process.
      std::atomic_ref<uint32_t> readCounter(ring_->readCounter);
      std::atomic_ref<uint32_t> writeCounter(ring_->writeCounter);
      const uint32_t write = writeCounter.load(std::memory_order_acquire);
      uint32_t read = readCounter.load(std::memory_order_relaxed);
      uint32_t unread = write - read;
      if (unread > kRingBytes) {
        // The writer lapped us: the oldest bytes are gone, keep the newest ring-full.
        read = write - kRingBytes;
        unread = kRingBytes;
      }
      if (unread < size) {
        readCounter.store(read, std::memory_order_release);
        return chunks;
      }
      chunk_.resize(size);
      for (uint64_t i = 0; i < size;) {
        const uint32_t at = (read + static_cast<uint32_t>(i)) % kRingBytes;
        const uint64_t run = std::min<uint64_t>(size - i, kRingBytes - at);
        std::copy_n(ring_->data + at, run, chunk_.data() + i);
        i += run;
      }
      readCounter.store(read + static_cast<uint32_t>(size), std::memory_order_release);
      format = format_;
    }
    const int frames = static_cast<int>(format.sampleRate / 100);
    {
      std::lock_guard sinkLock(sinkMutex_);
      for (auto* sink : sinks_)
        sink->OnData(chunk_.data(), static_cast<int>(format.bitsPerSample),
                     static_cast<int>(format.sampleRate), static_cast<int>(format.channels),
                     frames);
    }
    ++chunks;
  }
}

bool RtcAudioTrack::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

webrtc::MediaStreamTrackInterface::TrackState RtcAudioTrack::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool RtcAudioTrack::set_enabled(bool enable) {
  std::list<webrtc::ObserverInterface*> observers;
  {
    std::lock_guard lock(mutex_);
    if (enabled_ == enable) return true;
    enabled_ = enable;
    observers = observers_;
  }
  for (auto* observer : observers) observer->OnChanged();
  return true;
}

bool RtcAudioTrack::set_state(TrackState state) {
  std::list<webrtc::ObserverInterface*> observers;
  {
    std::lock_guard lock(mutex_);
    if (state_ == state) return true;
    state_ = state;
    observers = observers_;
  }
  for (auto* observer : observers) observer->OnChanged();
  return true;
}

void RtcAudioTrack::RegisterObserver(webrtc::ObserverInterface* observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
}

void RtcAudioTrack::UnregisterObserver(webrtc::ObserverInterface* observer) {
  std::lock_guard lock(mutex_);
  observers_.remove(observer);
}

void RtcAudioTrack::AddSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard lock(sinkMutex_);
  sinks_.push_back(sink);
}

void RtcAudioTrack::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard lock(sinkMutex_);
  sinks_.remove(sink);
}

}  // namespace zarn
