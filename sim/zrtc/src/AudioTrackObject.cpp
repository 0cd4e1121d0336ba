#include <mutex>
#include <vector>

#include "Export.h"
#include "Journal.h"
#include "Object.h"
#include "PeerConnectionObject.h"
#include "TrackObject.h"

namespace zrtcimpl {
namespace {

constexpr uint64_t kMaxChannels = 8;
constexpr uint64_t kMaxSamples = 7680;

}  // namespace

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_MediaStreamTrackOpaque* ZRTC_PeerConnectionFactory_CreateAudioTrack(
    ZRTC_PeerConnectionFactoryOpaque* factory, const char* label) {
  static constexpr const char* kFn = "ZRTC_PeerConnectionFactory_CreateAudioTrack";
  auto* f = As<FactoryObject>(factory, kFn);
  if (f == nullptr || label == nullptr) {
    return nullptr;
  }
  if (ShouldFail(kFn)) {
    return nullptr;
  }
  auto source = rtc::make_ref_counted<HostAudioSource>();
  auto track = f->factory->CreateAudioTrack(label, source.get());
  if (!track) {
    return nullptr;
  }
  return Give<ZRTC_MediaStreamTrackOpaque>(new TrackObject(std::move(track), std::move(source)));
}

ZRTC_EXPORT const char* ZRTC_MediaStreamTrack_GetKind(ZRTC_MediaStreamTrackOpaque* track) {
  auto* t = As<TrackObject>(track, "ZRTC_MediaStreamTrack_GetKind");
  return t == nullptr ? "" : (t->IsAudio() ? "audio" : "video");
}

ZRTC_EXPORT bool ZRTC_AudioTrack_SendData(ZRTC_MediaStreamTrackOpaque* track,
                                          const ZRTC_AudioData* data) {
  static constexpr const char* kFn = "ZRTC_AudioTrack_SendData";
  auto* t = As<TrackObject>(track, kFn);
  if (t == nullptr) {
    return false;
  }
  if (!t->audio) {
    JournalLine(std::string(kFn) + " refused: not an audio track of the host's");
    return false;
  }
  if (data == nullptr || data->samples == nullptr) {
    JournalLine(std::string(kFn) + " refused: no samples");
    return false;
  }
  const ZRTC_AudioData d = *data;  // packed: read the fields once, aligned
  const std::string shape =
      " bits=" + std::to_string(d.bitsPerSample) + " rate=" + std::to_string(d.sampleRate) +
      " channels=" + std::to_string(d.channels) + " frames=" + std::to_string(d.frames);
  const bool tenMs = d.sampleRate > 0 && d.frames * 100 == static_cast<uint64_t>(d.sampleRate);
  const bool fits =
      d.channels >= 1 && d.channels <= kMaxChannels && d.channels * d.frames <= kMaxSamples;
  if (!tenMs || !fits || (d.bitsPerSample != 16 && d.bitsPerSample != 32)) {
    JournalLine(std::string(kFn) + " refused:" + shape +
                (!tenMs  ? " (not a 10 ms chunk)"
                 : !fits ? " (too many channels or samples)"
                         : " (bits must be 16 or 32)"));
    return false;
  }
  JournalLine(std::string(kFn) + shape + " time=" + std::to_string(d.time));
  if (ShouldFail(kFn)) {
    return false;
  }
  const size_t count = d.channels * d.frames;
  int16_t converted[kMaxSamples];
  const int16_t* samples = static_cast<const int16_t*>(d.samples);
  if (d.bitsPerSample == 32) {
    const auto* wide = static_cast<const int32_t*>(d.samples);
    for (size_t i = 0; i < count; ++i) {
      converted[i] = static_cast<int16_t>(wide[i] >> 16);
    }
    samples = converted;
  }
  t->audio->Deliver(samples, d.sampleRate, d.channels, d.frames);
  return true;
}
