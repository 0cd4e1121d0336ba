/*
 * Passes audio blocks from a track of the older stack to a library source, on the thread that
 * delivers them. A block first goes through the channel converter, then leaves as one record
 * stamped with the current time.
 */
#include "zarn/protocol/rtc/peer/Bridge_RtcAudioTrackToAudioTrackSource.h"

#include <utility>

namespace zarn {

Bridge_RtcAudioTrackToAudioTrackSource::Bridge_RtcAudioTrackToAudioTrackSource(
    std::string trackId, webrtc::AudioTrackInterface* track, zrtc::AudioSource source)
    : trackId_(std::move(trackId)), track_(track), source_(std::move(source)) {}

Bridge_RtcAudioTrackToAudioTrackSource::~Bridge_RtcAudioTrackToAudioTrackSource() {
  // The track stops calling once RemoveSink has returned; only then may the members go.
  if (track_ != nullptr) track_->RemoveSink(this);
}

void Bridge_RtcAudioTrackToAudioTrackSource::OnData(const void* audioData, int bitsPerSample,
                                                    int sampleRate, int numberOfChannels,
                                                    int numberOfFrames) {
  int32_t channels = numberOfChannels;
  // Convert writes the count it produced into channels, so the record matches the samples it
  // points to. With a target of 2, 480 frames of 6 channels leave as 480 frames of 2.
  const void* samples = converter_.Convert(audioData, bitsPerSample, sampleRate, numberOfChannels,
                                           numberOfFrames, &channels);
  ZRTC_AudioData data{};
  data.samples = samples;
  data.bitsPerSample = bitsPerSample;
  data.sampleRate = sampleRate;
  data.channels = static_cast<uint64_t>(channels);
  data.frames = static_cast<uint64_t>(numberOfFrames);
  data.time = ZRTC_AudioSink_GetCurrentTimestampMillis();
  ZRTC_AudioSource_SendData(source_.handle(), &data);
}

}  // namespace zarn
