#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/ScopedRefPtr.h"
#include "webrtc/MediaStreamInterface.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/proxy/desktop/DesktopProxyParts.h"

namespace zarn {

// The desktop's audio as a track of the peer connection: the host's sound that the desktop
// proxy captures into a shared ring. Drain takes every complete 10 ms chunk out of the ring and
// hands it to the sinks, skipping the oldest bytes so that at most the ring's size stays unread.
class RtcAudioTrack : public webrtc::AudioTrackInterface {
 public:
  static rtc::scoped_refptr<RtcAudioTrack> Create(const LogComponentPtr& logger,
                                                  const std::string& name);

  // The ring (kept alive by the caller's block) and the format of its samples; a null ring or
  // an incomplete format stops the draining.
  void SetRing(std::shared_ptr<desktopproxy::AudioRing> ring,
               const desktopproxy::PCMAudioFormat& format);
  // Hands every complete chunk now in the ring to the sinks; returns the chunks handed.
  int Drain();

  // webrtc::AudioTrackInterface.
  std::string kind() const override { return "audio"; }
  std::string id() const override { return name_; }
  bool enabled() const override;
  TrackState state() const override;
  bool set_enabled(bool enable) override;
  bool set_state(TrackState state) override;
  void RegisterObserver(webrtc::ObserverInterface* observer) override;
  void UnregisterObserver(webrtc::ObserverInterface* observer) override;
  webrtc::AudioSourceInterface* GetSource() const override { return nullptr; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;

 protected:
  RtcAudioTrack(const LogComponentPtr& logger, std::string name);
  ~RtcAudioTrack() override = default;

 private:
  LogComponentPtr logger_;
  const std::string name_;
  mutable std::mutex mutex_;
  bool enabled_ = true;                                // guarded by mutex_
  TrackState state_ = kLive;                           // guarded by mutex_
  std::list<webrtc::ObserverInterface*> observers_;    // guarded by mutex_
  std::shared_ptr<desktopproxy::AudioRing> ring_;      // guarded by mutex_
  desktopproxy::PCMAudioFormat format_;                // guarded by mutex_
  std::vector<uint8_t> chunk_;                         // guarded by mutex_
  std::mutex sinkMutex_;                               // held while sinks are called
  std::list<webrtc::AudioTrackSinkInterface*> sinks_;  // guarded by sinkMutex_
};

}  // namespace zarn
