#pragma once

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/RefCount.h"
#include "rtc/RefCountedObject.h"
#include "rtc/ScopedRefPtr.h"

namespace cricket {
class VideoCapturer;
class VideoFrame;
}  // namespace cricket

namespace webrtc {

class ObserverInterface {
 public:
  virtual void OnChanged() = 0;

 protected:
  virtual ~ObserverInterface() = default;
};

class NotifierInterface {
 public:
  virtual void RegisterObserver(ObserverInterface* observer) = 0;
  virtual void UnregisterObserver(ObserverInterface* observer) = 0;
  virtual ~NotifierInterface() = default;
};

class MediaSourceInterface : public rtc::RefCountInterface, public NotifierInterface {
 public:
  enum SourceState { kInitializing, kLive, kEnded, kMuted };
  virtual SourceState state() const = 0;

 protected:
  ~MediaSourceInterface() override = default;
};

class MediaStreamTrackInterface : public rtc::RefCountInterface, public NotifierInterface {
 public:
  enum TrackState { kInitializing, kLive, kEnded, kFailed };

  virtual std::string kind() const = 0;
  virtual std::string id() const = 0;
  virtual bool enabled() const = 0;
  virtual TrackState state() const = 0;
  virtual bool set_enabled(bool enable) = 0;
  virtual bool set_state(TrackState state) = 0;

 protected:
  ~MediaStreamTrackInterface() override = default;
};

// Receives the samples of an audio track: interleaved, `frames` per channel, on the track's
// capture thread.
class AudioTrackSinkInterface {
 public:
  virtual void OnData(const void* audioData, int bitsPerSample, int sampleRate,
                      int numberOfChannels, int numberOfFrames) = 0;

 protected:
  virtual ~AudioTrackSinkInterface() = default;
};

class AudioSourceInterface : public MediaSourceInterface {
 public:
  class AudioObserver {
   public:
    virtual void OnSetVolume(double volume) = 0;

   protected:
    virtual ~AudioObserver() = default;
  };

  // 0 to 10.
  virtual void SetVolume(double) {}
  virtual void RegisterAudioObserver(AudioObserver*) {}
  virtual void UnregisterAudioObserver(AudioObserver*) {}

 protected:
  ~AudioSourceInterface() override = default;
};

class AudioProcessorInterface : public rtc::RefCountInterface {
 protected:
  ~AudioProcessorInterface() override = default;
};

class AudioRendererInterface {
 protected:
  virtual ~AudioRendererInterface() = default;
};

class AudioTrackInterface : public MediaStreamTrackInterface {
 public:
  virtual AudioSourceInterface* GetSource() const = 0;
  // The track calls each sink for every block; a removed sink is never called again once
  // RemoveSink has returned.
  virtual void AddSink(AudioTrackSinkInterface* sink) = 0;
  virtual void RemoveSink(AudioTrackSinkInterface* sink) = 0;
  virtual bool GetSignalLevel(int*) { return false; }
  virtual rtc::scoped_refptr<AudioProcessorInterface> GetAudioProcessor() { return nullptr; }
  virtual AudioRendererInterface* GetRenderer() { return nullptr; }

 protected:
  ~AudioTrackInterface() override = default;
};

// A live local audio source with no options: it only keeps its observers and passes volume
// changes to the audio observers.
class LocalAudioSource : public AudioSourceInterface {
 public:
  static rtc::scoped_refptr<LocalAudioSource> Create() {
    return new rtc::RefCountedObject<LocalAudioSource>();
  }

  SourceState state() const override { return kLive; }
  void RegisterObserver(ObserverInterface* observer) override;
  void UnregisterObserver(ObserverInterface* observer) override;
  void SetVolume(double volume) override;
  void RegisterAudioObserver(AudioObserver* observer) override;
  void UnregisterAudioObserver(AudioObserver* observer) override;

 protected:
  LocalAudioSource() = default;
  ~LocalAudioSource() override = default;

 private:
  std::mutex mutex_;
  std::list<ObserverInterface*> observers_;   // guarded by mutex_
  std::list<AudioObserver*> audioObservers_;  // guarded by mutex_
};

// Receives the decoded frames of a remote video track, on the thread where the stack renders.
class VideoRendererInterface {
 public:
  virtual void SetSize(int width, int height, int reserved) = 0;
  virtual void RenderFrame(const cricket::VideoFrame* frame) = 0;
  virtual bool CanApplyRotation() { return false; }

 protected:
  virtual ~VideoRendererInterface() = default;
};

// A video source over a capturer it owns. Stop stops the capturer; Restart starts it again with
// the last format.
class VideoSourceInterface : public MediaSourceInterface {
 public:
  virtual cricket::VideoCapturer* GetVideoCapturer() = 0;
  virtual void Stop() = 0;
  virtual void Restart() = 0;

 protected:
  ~VideoSourceInterface() override = default;
};

class VideoTrackInterface : public MediaStreamTrackInterface {
 public:
  virtual void AddRenderer(VideoRendererInterface* renderer) = 0;
  virtual void RemoveRenderer(VideoRendererInterface* renderer) = 0;
  // Null for a remote track.
  virtual VideoSourceInterface* GetSource() const = 0;

 protected:
  ~VideoTrackInterface() override = default;
};

using AudioTrackVector = std::vector<rtc::scoped_refptr<AudioTrackInterface>>;
using VideoTrackVector = std::vector<rtc::scoped_refptr<VideoTrackInterface>>;

class MediaStreamInterface : public rtc::RefCountInterface, public NotifierInterface {
 public:
  virtual std::string label() const = 0;
  virtual AudioTrackVector GetAudioTracks() = 0;
  virtual VideoTrackVector GetVideoTracks() = 0;
  virtual rtc::scoped_refptr<AudioTrackInterface> FindAudioTrack(const std::string& id) = 0;
  virtual rtc::scoped_refptr<VideoTrackInterface> FindVideoTrack(const std::string& id) = 0;
  // False when a track with that id is there already.
  virtual bool AddTrack(AudioTrackInterface* track) = 0;
  virtual bool AddTrack(VideoTrackInterface* track) = 0;
  virtual bool RemoveTrack(AudioTrackInterface* track) = 0;
  virtual bool RemoveTrack(VideoTrackInterface* track) = 0;

 protected:
  ~MediaStreamInterface() override = default;
};

class StreamCollectionInterface : public rtc::RefCountInterface {
 public:
  virtual size_t count() = 0;
  virtual MediaStreamInterface* at(size_t index) = 0;
  virtual MediaStreamInterface* find(const std::string& label) = 0;

 protected:
  ~StreamCollectionInterface() override = default;
};

}  // namespace webrtc
