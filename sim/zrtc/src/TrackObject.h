#pragma once

#include <mutex>
#include <vector>

#include "Object.h"
#include "api/make_ref_counted.h"
#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "api/video/video_frame.h"
#include "media/base/adapted_video_track_source.h"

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

// A handle on the host's sound source.
class AudioSourceObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::AudioSource;
  AudioSourceObject() : Object(kKind), source(rtc::make_ref_counted<HostAudioSource>()) {}
  const rtc::scoped_refptr<HostAudioSource> source;

 private:
  ~AudioSourceObject() override = default;
};

// The host's screen: frames come from DeliverFrame, already in the host's native buffers.
class HostVideoSource : public rtc::AdaptedVideoTrackSource {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }

  // Honours the framerate adaptation; the frame itself is passed on unscaled.
  void Deliver(const webrtc::VideoFrame& frame) {
    int outWidth = 0, outHeight = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    if (!AdaptFrame(frame.width(), frame.height(), frame.timestamp_us(), &outWidth, &outHeight,
                    &cropWidth, &cropHeight, &cropX, &cropY)) {
      return;
    }
    OnFrame(frame);
  }
};

// A track of either kind, the host's own or the engine's (a remote track, a sender's).
class TrackObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::Track;
  explicit TrackObject(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track,
                       rtc::scoped_refptr<HostAudioSource> audio = nullptr,
                       rtc::scoped_refptr<HostVideoSource> video = nullptr)
      : Object(kKind), track(std::move(track)), audio(std::move(audio)), video(std::move(video)) {}
  const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
  const rtc::scoped_refptr<HostAudioSource> audio;  // the host's sound, when it is fed by it
  const rtc::scoped_refptr<HostVideoSource> video;  // the host's screen, when it is fed by it

  bool IsAudio() const { return track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind; }

 private:
  ~TrackObject() override = default;
};

// A source of video: the host's screen, or the engine's source of a track.
class SourceObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::VideoTrackSource;
  explicit SourceObject(rtc::scoped_refptr<HostVideoSource> host)
      : Object(kKind), host(host), engine(host) {}
  explicit SourceObject(rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> engine)
      : Object(kKind), engine(std::move(engine)) {}
  const rtc::scoped_refptr<HostVideoSource> host;  // null for the engine's sources
  const rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> engine;

 private:
  ~SourceObject() override = default;
};

}  // namespace zrtcimpl
