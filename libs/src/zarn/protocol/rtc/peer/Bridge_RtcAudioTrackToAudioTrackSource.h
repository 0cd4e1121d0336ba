#pragma once

#include <cstdint>
#include <string>

#include "webrtc/MediaStreamInterface.h"
#include "zarn/protocol/rtc/peer/AudioChannelConverter.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

namespace zarn {

// Feeds the blocks of an audio track of the older stack (the session's desktop audio) into a
// library audio source, downmixed to the target channel count (2 at first; the peer connection
// sets the channel count of the codec it switches to). The owner adds the bridge to the track;
// the bridge removes itself from the track before it goes, so the capture thread never calls a
// destroyed bridge. The track must outlive the bridge.
//
// OnData runs on the track's capture thread; SetTargetChannels may run on any thread and
// applies from the next block.
class Bridge_RtcAudioTrackToAudioTrackSource : public webrtc::AudioTrackSinkInterface {
 public:
  Bridge_RtcAudioTrackToAudioTrackSource(std::string trackId, webrtc::AudioTrackInterface* track,
                                         zrtc::AudioSource source);
  ~Bridge_RtcAudioTrackToAudioTrackSource() override;
  Bridge_RtcAudioTrackToAudioTrackSource(const Bridge_RtcAudioTrackToAudioTrackSource&) = delete;
  Bridge_RtcAudioTrackToAudioTrackSource& operator=(const Bridge_RtcAudioTrackToAudioTrackSource&) =
      delete;

  void OnData(const void* audioData, int bitsPerSample, int sampleRate, int numberOfChannels,
              int numberOfFrames) override;

  void SetTargetChannels(int32_t channels) { converter_.SetTargetChannels(channels); }
  int32_t TargetChannels() const { return converter_.TargetChannels(); }
  const std::string& trackId() const { return trackId_; }
  webrtc::AudioTrackInterface* track() const { return track_; }

 private:
  std::string trackId_;
  webrtc::AudioTrackInterface* track_;  // not owned
  zrtc::AudioSource source_;
  AudioChannelConverter converter_{2};
};

}  // namespace zarn
