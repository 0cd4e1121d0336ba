#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cricket/VideoFrame.h"
#include "rtc/MessageHandler.h"
#include "sigslot/Sigslot.h"

namespace rtc {
class Thread;
}

namespace cricket {

enum CaptureState {
  CS_STOPPED = 0,
  CS_STARTING = 1,
  CS_RUNNING = 2,
  CS_PAUSED = 3,
  CS_FAILED = 4,
};

constexpr uint32_t FOURCC_I420 = 0x30323449;  // "I420"

// A capture format; an all-zero format asks for whatever the capturer does best.
struct VideoFormat {
  static constexpr int64_t kNumNanosecsPerSec = 1000000000;

  VideoFormat() = default;
  VideoFormat(int w, int h, int64_t intervalNs, uint32_t cc)
      : width(w), height(h), interval(intervalNs), fourcc(cc) {}

  // The frame interval of `fps` frames a second; 0 for no rate.
  static int64_t FpsToInterval(int fps) { return fps > 0 ? kNumNanosecsPerSec / fps : 0; }

  friend bool operator==(const VideoFormat&, const VideoFormat&) = default;

  int width = 0;
  int height = 0;
  int64_t interval = 0;  // nanoseconds between frames
  uint32_t fourcc = 0;
};

// A source of video frames. Its thread is the rtc thread current at construction (none when
// built elsewhere). State changes are posted to that thread and raised there through
// SignalStateChange, so receivers see them in order and never from inside Start or Stop;
// without a thread they are raised inline. Frames go out through SignalVideoFrame on whatever
// thread captures them. Destroy the capturer on its own thread.
class VideoCapturer : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  VideoCapturer();
  ~VideoCapturer() override;

  // The base answers with `desired` itself.
  virtual bool GetBestCaptureFormat(const VideoFormat& desired, VideoFormat* best);
  virtual CaptureState Start(const VideoFormat& format) = 0;
  // The base moves to CS_PAUSED or back to CS_RUNNING.
  virtual bool Pause(bool paused);
  virtual void Stop() = 0;
  virtual bool IsRunning() = 0;
  // The base stops a running capturer and starts it again with `format`.
  virtual bool Restart(const VideoFormat& format);
  virtual bool MuteToBlackThenPause(bool muted);
  virtual bool IsMuted() const { return muted_; }
  virtual void SetApplyRotation(bool enable) { applyRotation_ = enable; }
  virtual bool GetApplyRotation() { return applyRotation_; }
  virtual bool IsScreencast() const = 0;
  virtual bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) = 0;

  // Raises the state posted by SetCaptureState.
  void OnMessage(rtc::Message* message) override;

  CaptureState capture_state() const { return state_; }
  // Null until a format is set.
  const VideoFormat* GetCaptureFormat() const { return format_.get(); }
  rtc::Thread* thread() const { return thread_; }

  sigslot::signal2<VideoCapturer*, CaptureState> SignalStateChange;
  sigslot::signal2<VideoCapturer*, const VideoFrame*, sigslot::multi_threaded_local>
      SignalVideoFrame;

 protected:
  // Stores the state and posts its announcement to the capturer's thread.
  void SetCaptureState(CaptureState state);
  // Copies the format; null drops it.
  void SetCaptureFormat(const VideoFormat* format);

 private:
  rtc::Thread* const thread_;
  CaptureState state_ = CS_STOPPED;
  std::unique_ptr<VideoFormat> format_;
  bool muted_ = false;
  bool applyRotation_ = true;
};

}  // namespace cricket
