/*
 * Exports C entry points that create audio sources and tracks, view a track as a media stream
 * track, and push PCM into a source. Handles are turned back into objects with As, and a null
 * result ends the call with null, false or an empty string. Samples enter through the source: each
 * chunk is checked, narrowed to 16 bits if needed, then passed to Deliver.
 */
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
// Counts samples across all channels, so 8 channels of 480 frames use 3840 of it.
constexpr uint64_t kMaxSamples = 7680;

}  // namespace

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_AudioSourceOpaque* ZRTC_AudioSource_Create(void) {
  if (ShouldFail("ZRTC_AudioSource_Create")) {
    return nullptr;
  }
  return Give<ZRTC_AudioSourceOpaque>(new AudioSourceObject());
}

ZRTC_EXPORT ZRTC_AudioTrackOpaque* ZRTC_PeerConnectionFactory_CreateAudioTrack(
    ZRTC_PeerConnectionFactoryOpaque* factory, ZRTC_AudioSourceOpaque* source, const char* label) {
  static constexpr const char* kFn = "ZRTC_PeerConnectionFactory_CreateAudioTrack";
  auto* f = As<FactoryObject>(factory, kFn);
  auto* a = As<AudioSourceObject>(source, kFn);
  if (f == nullptr || a == nullptr) {
    return nullptr;
  }
  if (label == nullptr) {
    JournalLine(std::string(kFn) + " refused: no label");
    return nullptr;
  }
  if (ShouldFail(kFn)) {
    return nullptr;
  }
  auto track = f->factory->CreateAudioTrack(label, a->source.get());
  if (!track) {
    return nullptr;
  }
  return Give<ZRTC_AudioTrackOpaque>(new TrackObject(std::move(track), a->source));
}

ZRTC_EXPORT ZRTC_MediaStreamTrackOpaque* ZRTC_AudioTrack_To_MediaStreamTrack(
    ZRTC_AudioTrackOpaque* track) {
  static constexpr const char* kFn = "ZRTC_AudioTrack_To_MediaStreamTrack";
  auto* t = As<TrackObject>(track, kFn);
  if (t == nullptr) {
    return nullptr;
  }
  if (!t->IsAudio()) {
    JournalLine(std::string(kFn) + " refused: a video track");
    return nullptr;
  }
  // Both handles name the same object, so the new one needs its own reference before it is handed
  // out.
  t->AddRef();
  return Give<ZRTC_MediaStreamTrackOpaque>(t);
}

ZRTC_EXPORT const char* ZRTC_MediaStreamTrack_GetKind(ZRTC_MediaStreamTrackOpaque* track) {
  auto* t = As<TrackObject>(track, "ZRTC_MediaStreamTrack_GetKind");
  return t == nullptr ? "" : (t->IsAudio() ? "audio" : "video");
}

ZRTC_EXPORT bool ZRTC_AudioSource_SendData(ZRTC_AudioSourceOpaque* source,
                                           const ZRTC_AudioData* data) {
  static constexpr const char* kFn = "ZRTC_AudioSource_SendData";
  auto* a = As<AudioSourceObject>(source, kFn);
  if (a == nullptr) {
    return false;
  }
  if (data == nullptr || data->samples == nullptr) {
    JournalLine(std::string(kFn) + " refused: no samples");
    return false;
  }
  // Runs before the format checks, so refused chunks are recorded too; the size covers the
  // descriptor, not the samples.
  KeepRecord(kFn, data, sizeof(*data));
  const ZRTC_AudioData d = *data;  // packed: read the fields once, aligned
  const std::string shape =
      " bits=" + std::to_string(d.bitsPerSample) + " rate=" + std::to_string(d.sampleRate) +
      " channels=" + std::to_string(d.channels) + " frames=" + std::to_string(d.frames);
  // At 48000 Hz only 480 frames pass. Testing the rate first keeps a zero rate with zero frames
  // from matching.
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
  // Comes after the journal line, so a forced failure still logs the chunk's shape but delivers
  // nothing.
  if (ShouldFail(kFn)) {
    return false;
  }
  const size_t count = d.channels * d.frames;
  // The fits check above caps count at this array's size, which keeps the conversion loop in
  // bounds.
  int16_t converted[kMaxSamples];
  const int16_t* samples = static_cast<const int16_t*>(d.samples);
  if (d.bitsPerSample == 32) {
    const auto* wide = static_cast<const int32_t*>(d.samples);
    for (size_t i = 0; i < count; ++i) {
      // Keeps the upper half of each sample: 0x12345678 becomes 0x1234.
      converted[i] = static_cast<int16_t>(wide[i] >> 16);
    }
    samples = converted;
  }
  a->source->Deliver(samples, d.sampleRate, d.channels, d.frames);
  return true;
}
