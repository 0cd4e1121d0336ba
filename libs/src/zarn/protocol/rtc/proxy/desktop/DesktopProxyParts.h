#pragma once

// What the desktop proxy client builds of the user's desktop, seen through the few operations
// the client calls on it. The capture, input, displays, remote bitmaps, encoders, audio and the
// watermark live in their own parts of the system; the client reaches them through a
// DesktopProxyParts, which the process's creator supplies (tests use a test-pattern desktop).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zarn/audio/AudioRingBufferConsumer.h"
#include "zarn/audio/MappedRingBuffer.h"
#include "zarn/audio/PCMAudioFormat.h"
#include "zarn/audio/RDClientAudioStreamPuller.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Observable.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/graphics/remote/RemoteBitmapServer.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/rtc/frames/SharedMemoryCPUCompositor.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

class DesktopScreenCaptureControl;
class SessionChangeNotify;

namespace desktopproxy {

// ---- Audio ----

// The ring laid over a shared-memory block: the two counters, then the data.
using AudioRing = AudioRingBuffer::Layout;

// Captures the host's system audio into a ring.
class AudioCapture : public RtcControlExtension {
 public:
  // The engine writes through this handle on the client's block, which it does not own.
  virtual void SetRingBuffer(std::shared_ptr<AudioRingBuffer> ring) = 0;
  virtual void Start() = 0;
  // Switches the capturing flag off and stops the device capture when one exists.
  virtual void Stop() = 0;
  // The format of audio that was just captured into the ring, on the capture's thread.
  signals::signal<void(const PCMAudioFormat&)> AudioCaptured;
};

struct AudioCaptureOptions {
  std::string preferredDevice;            // "RtcPreferredAudioCaptureDeviceName"
  bool changeSystemOutputDevice = false;  // "RtcChangeSystemOutputDevice"
  uint32_t maxChannels = 0;
};

// Plays the viewer's audio: pulls from the puller while it is active.
class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;
  virtual void SetAudioStreamPuller(std::shared_ptr<RDClientAudioStreamPuller> puller) = 0;
  virtual void SetChannelLimit(uint32_t channels) = 0;
  // Synchronous on the playback's own runner.
  virtual void StopPlayback() = 0;
};

// ---- Video ----

// The capture settings the display capture controller shares with the capturer: the capture
// control that decides when and how capture runs, and the first encoding format it is to use.
struct CaptureSettings {
  std::optional<PixelFormat> initialEncodingFormat;
  std::shared_ptr<DesktopScreenCaptureControl> captureControl;
};

class DisplayCaptureController : public RtcControlExtension {
 public:
  virtual std::shared_ptr<CaptureSettings> GetCaptureSettings() = 0;
  virtual void SetAllowPeerToChangePixelFormat(bool allow) = 0;
};

class VideoCapturer : public RtcControlExtension {
 public:
  virtual void Start() = 0;  // with an empty capture format
  virtual void Stop() = 0;
  virtual void SetMaxFrameRate(double fps) = 0;
  virtual void SetHardwareYuvConversion(bool on) = 0;
  virtual void SetPackedCaptureLayout(bool on) = 0;
  virtual void SetCaptureController(std::shared_ptr<CaptureSettings> settings) = 0;
  // One captured frame and its capture time, on the capturer's thread.
  signals::signal<void(const BitmapBuffer&, int64_t)> Frame;
};

// ---- Input and the physical screen ----

class InputInjector : public RtcControlExtension {
 public:
  virtual void SetStylusEnabled(bool enabled) = 0;
};

class PhysicalScreenControl : public RtcControlExtension {
 public:
  // Blanking, input blocking and lock on disconnect switched on, none changeable by the viewer.
  virtual void EnforcePrivacyMode() = 0;
  // At the session's end: lock when configured (confirming within `lockConfirm`), un-blank,
  // unblock input.
  virtual void RestoreForSessionEnd(TimeVal lockConfirm) = 0;
};

// ---- Watermark ----

class DisplayWatermark : public RtcControlExtension {
 public:
  // The values of "{computer_name}" and "{device_id}" in the watermark text.
  virtual void SetPlaceholders(const std::string& computerName, const std::string& deviceId) = 0;
  virtual void ApplyConfig(const connect::ConnectDeviceConfig_WatermarkConfig& config) = 0;
};

// ---- The factory ----

// Makes the desktop's components. Each may return null when that part is not available; the
// client then goes without it. Called on the client's runner.
class DesktopProxyParts {
 public:
  virtual ~DesktopProxyParts() = default;

  // What the local desktop creates.
  virtual std::unique_ptr<VideoCapturer> CreateVideoCapturer(const LogComponentPtr& log) = 0;
  virtual std::unique_ptr<InputInjector> CreateInputInjector(const LogComponentPtr& log) = 0;
  virtual std::unique_ptr<RtcControlExtension> CreateClipboardExtension(
      const LogComponentPtr& log) = 0;

  virtual std::unique_ptr<DisplayCaptureController> CreateDisplayCaptureController(
      const LogComponentPtr& log) = 0;
  virtual std::unique_ptr<RtcControlExtension> CreatePointerUpdates(const LogComponentPtr& log) = 0;
  virtual std::unique_ptr<RtcControlExtension> CreateDisplayChanger(const LogComponentPtr& log,
                                                                    SessionChangeNotify* notifier,
                                                                    bool allowDisplayChanges,
                                                                    bool allowVirtualDisplays) = 0;
  virtual std::unique_ptr<PhysicalScreenControl> CreatePhysicalScreenControl(
      const LogComponentPtr& log) = 0;
  virtual std::unique_ptr<DisplayWatermark> CreateWatermark(const LogComponentPtr& log) = 0;

  virtual std::unique_ptr<AudioCapture> CreateAudioCapture(const LogComponentPtr& log,
                                                           ThreadRunner* runner,
                                                           const AudioCaptureOptions& options) = 0;
  virtual std::unique_ptr<AudioPlayback> CreateAudioPlayback(const LogComponentPtr& log,
                                                             ThreadRunner* runner,
                                                             const std::string& device) = 0;
  virtual std::shared_ptr<AudioRingBufferConsumer> CreateAudioRingConsumer(
      const LogComponentPtr& log) = 0;
};

// A desktop of which nothing is available: every part is null.
class NoDesktopParts : public DesktopProxyParts {
 public:
  std::unique_ptr<VideoCapturer> CreateVideoCapturer(const LogComponentPtr&) override {
    return nullptr;
  }
  std::unique_ptr<InputInjector> CreateInputInjector(const LogComponentPtr&) override {
    return nullptr;
  }
  std::unique_ptr<RtcControlExtension> CreateClipboardExtension(const LogComponentPtr&) override {
    return nullptr;
  }
  std::unique_ptr<DisplayCaptureController> CreateDisplayCaptureController(
      const LogComponentPtr&) override {
    return nullptr;
  }
  std::unique_ptr<RtcControlExtension> CreatePointerUpdates(const LogComponentPtr&) override {
    return nullptr;
  }
  std::unique_ptr<RtcControlExtension> CreateDisplayChanger(const LogComponentPtr&,
                                                            SessionChangeNotify*, bool,
                                                            bool) override {
    return nullptr;
  }
  std::unique_ptr<PhysicalScreenControl> CreatePhysicalScreenControl(
      const LogComponentPtr&) override {
    return nullptr;
  }
  std::unique_ptr<DisplayWatermark> CreateWatermark(const LogComponentPtr&) override {
    return nullptr;
  }
  std::unique_ptr<AudioCapture> CreateAudioCapture(const LogComponentPtr&, ThreadRunner*,
                                                   const AudioCaptureOptions&) override {
    return nullptr;
  }
  std::unique_ptr<AudioPlayback> CreateAudioPlayback(const LogComponentPtr&, ThreadRunner*,
                                                     const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<AudioRingBufferConsumer> CreateAudioRingConsumer(
      const LogComponentPtr&) override {
    return nullptr;
  }
};

}  // namespace desktopproxy
}  // namespace zarn
