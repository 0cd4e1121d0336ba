#pragma once

// An audio track of the older stack for tests: it keeps its sinks and calls them under its
// mutex, as the desktop audio track does, only when the test delivers; it delivers nothing by
// itself. Its own AddRef and Release count nothing, so a test may own it and outlive its
// users; made through rtc::RefCountedObject it is counted like the real tracks.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/MediaStreamInterface.h"

namespace zarn::test {

class TestAudioTrack : public webrtc::AudioTrackInterface {
 public:
  std::string kind() const override { return "audio"; }
  std::string id() const override { return "desktopaudio"; }
  bool enabled() const override { return true; }
  TrackState state() const override { return kLive; }
  bool set_enabled(bool) override { return true; }
  bool set_state(TrackState) override { return true; }
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}
  webrtc::AudioSourceInterface* GetSource() const override { return nullptr; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
  }
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  }
  size_t Sinks() {
    std::lock_guard lock(mutex_);
    return sinks_.size();
  }
  // Returns how many sinks it called.
  size_t Deliver(const void* data, int bits, int rate, int channels, int frames) {
    std::lock_guard lock(mutex_);
    for (auto* sink : sinks_) sink->OnData(data, bits, rate, channels, frames);
    return sinks_.size();
  }
  int AddRef() const override { return 1; }
  int Release() const override { return 1; }

 private:
  std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
};

}  // namespace zarn::test
