#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/ScopedRefPtr.h"
#include "webrtc/MediaStreamInterface.h"
#include "zarn/audio/MappedRingBuffer.h"
#include "zarn/audio/PCMAudioFormat.h"
#include "zarn/base/Logger.h"

namespace zarn {

// The source of the desktop's audio track. It has no state of its own: it reports ended,
// ignores the volume and keeps no observers; the track hands the audio on by itself.
class RtcAudioSource : public webrtc::LocalAudioSource {
 public:
  SourceState state() const override;
  void SetVolume(double volume) override;
  void RegisterAudioObserver(AudioObserver* observer) override;
  void UnregisterAudioObserver(AudioObserver* observer) override;
  void RegisterObserver(webrtc::ObserverInterface* observer) override;
  void UnregisterObserver(webrtc::ObserverInterface* observer) override;

 protected:
  explicit RtcAudioSource(const LogComponentPtr& logger);
  ~RtcAudioSource() override;

 private:
  LogComponentPtr logger_;
};

// The desktop's audio as a track of the peer connection: the host's sound that the desktop
// proxy captures into a shared ring. Each capture message hands the ring to
// DeliverCapturedAudio, which passes every whole 10 ms chunk in it to the sinks. The track is
// live and enabled for its whole life; it keeps no observers because nothing about it changes.
class RtcAudioTrack : public webrtc::AudioTrackInterface {
 public:
  static constexpr uint32_t kDeliveryBufferSize = 32768;

  static rtc::scoped_refptr<RtcAudioTrack> Create(const LogComponentPtr& logger,
                                                  const std::string& id);

  // Delivers every whole chunk of 10 ms now in `ring` to the sinks, back to back, and consumes
  // it; less than a chunk waits for the next call. Once the writer has lapped this reader the
  // first chunk comes from the read position, then only the newest ring-full is kept. The format
  // comes from the desktop proxy's message: one whose chunk is empty or does not fit the
  // delivery buffer is refused with an error, once per format, and the ring is left alone.
  // One call at a time.
  void DeliverCapturedAudio(const PCMAudioFormat& format, AudioRingBuffer& ring);

  // webrtc::AudioTrackInterface.
  std::string kind() const override;
  std::string id() const override;
  bool enabled() const override;
  TrackState state() const override;
  bool set_enabled(bool enable) override;
  bool set_state(TrackState state) override;
  webrtc::AudioSourceInterface* GetSource() const override;
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;
  bool GetSignalLevel(int* level) override;
  rtc::scoped_refptr<webrtc::AudioProcessorInterface> GetAudioProcessor() override;
  webrtc::AudioRendererInterface* GetRenderer() override;
  void RegisterObserver(webrtc::ObserverInterface* observer) override;
  void UnregisterObserver(webrtc::ObserverInterface* observer) override;

 protected:
  RtcAudioTrack(const LogComponentPtr& logger, std::string id);
  ~RtcAudioTrack() override;

 private:
  void Trace(const char* text) const;

  LogComponentPtr logger_;
  const std::string id_;
  rtc::scoped_refptr<RtcAudioSource> source_;
  std::mutex sinkMutex_;                               // held while the sinks are called
  std::list<webrtc::AudioTrackSinkInterface*> sinks_;  // guarded by sinkMutex_
  // Used by DeliverCapturedAudio alone, one call at a time.
  std::optional<PCMAudioFormat> refusedFormat_;
  std::array<uint8_t, kDeliveryBufferSize> delivery_{};
};

}  // namespace zarn
