#pragma once

#include <mutex>
#include <vector>

#include "Object.h"
#include "api/media_stream_interface.h"
#include "api/notifier.h"

namespace zrtcimpl {

// The host's sound: what SendData gives goes to the sinks of every sender of the track.
class HostAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
  }
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
  }
  void Deliver(const int16_t* samples, int rate, size_t channels, size_t frames) {
    std::lock_guard lock(mutex_);
    for (auto* sink : sinks_) {
      sink->OnData(samples, 16, rate, channels, frames);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
};

class TrackObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::Track;
  TrackObject(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track,
              rtc::scoped_refptr<HostAudioSource> audio)
      : Object(kKind), track(std::move(track)), audio(std::move(audio)) {}
  const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
  const rtc::scoped_refptr<HostAudioSource> audio;  // null for video

 private:
  ~TrackObject() override = default;
};

}  // namespace zrtcimpl
