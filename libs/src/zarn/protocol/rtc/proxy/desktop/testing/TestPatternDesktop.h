/*
 * Gives a client fake desktop parts whose setters store their argument or bump a counter, so that
 * a test can check what the client asked for. The client owns the parts it is given, and the
 * desktop keeps plain pointers and counts through which the test looks at them. The watermark
 * works the other way round and writes into fields of the desktop itself. Apart from the
 * capturer's `started`, the recorded fields have no protection of their own, so a test reads them
 * on the thread that writes them or after waiting for it.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarn/protocol/rtc/proxy/desktop/DesktopProxyParts.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"

namespace zarn::test {

// The desktop the client builds on in tests: every part exists and records what the client
// does with it. The capturer emits test-pattern frames on the calling thread, as composited
// captures that the capture's own CPU compositor turns into I420 frames in shared memory. Pointers
// to the parts the client made stay valid while the client keeps them.
class TestPatternDesktop : public desktopproxy::DesktopProxyParts {
 public:
  // Start and Stop flip a flag and begin no thread or timer, so frames come when the test calls
  // EmitFrame.
  class Capturer : public desktopproxy::VideoCapturer {
   public:
    // The control itself is not kept, only the fact that the call was made; a null control sets
    // the flag as well.
    void SetControl(std::shared_ptr<RtcControl>) override { attached = true; }
    void Start() override { started = true; }
    void Stop() override { started = false; }
    void SetMaxFrameRate(double value) override { fps = value; }
    void SetHardwareYuvConversion(bool on) override { hardwareYuv = on; }
    void SetPackedCaptureLayout(bool on) override { packed = on; }
    // Keeps the shared pointer rather than a copy of the settings, so a test can compare it with
    // the Controller's `settings` and see whether both parts hold the same object.
    void SetCaptureController(std::shared_ptr<desktopproxy::CaptureSettings> value) override {
      settings = std::move(value);
    }
    // Emits one frame of the pattern on the calling thread.
    void EmitFrame(int32_t width, int32_t height, int64_t captureTime);

    // As a member it lasts as long as the capturer, not just for one frame.
    CaptureCompositor compositor{Logger::Instance()->CreateComponent("testpattern", {})};

    // Atomic, so a test thread may poll it while the client starts or stops the capturer on
    // another thread.
    std::atomic<bool> started{false};
    bool attached = false;
    // -1 means that no rate was set yet, which keeps a rate of 0 from the client distinguishable
    // from no call.
    double fps = -1;
    bool hardwareYuv = false;
    bool packed = false;
    std::shared_ptr<desktopproxy::CaptureSettings> settings;
  };

  class Controller : public desktopproxy::DisplayCaptureController {
   public:
    void SetControl(std::shared_ptr<RtcControl>) override {}
    // Repeated calls return the same object, which exists from construction, so changes the client
    // makes through one pointer show through the others.
    std::shared_ptr<desktopproxy::CaptureSettings> GetCaptureSettings() override {
      return settings;
    }
    void SetAllowPeerToChangePixelFormat(bool allow) override { allowPeerFormat = allow; }
    std::shared_ptr<desktopproxy::CaptureSettings> settings =
        std::make_shared<desktopproxy::CaptureSettings>();
    bool allowPeerFormat = false;
  };

  class Injector : public desktopproxy::InputInjector {
   public:
    void SetControl(std::shared_ptr<RtcControl>) override {}
    void SetStylusEnabled(bool enabled) override { stylus = enabled; }
    // Empty until the client calls SetStylusEnabled, so a test can tell an explicit false from no
    // call at all.
    std::optional<bool> stylus;
  };

  class ScreenControl : public desktopproxy::PhysicalScreenControl {
   public:
    void SetControl(std::shared_ptr<RtcControl>) override {}
    // RestoreForSessionEnd does not clear this flag: after one enforced and restored session a
    // test reads `enforced` true and `restores` 1.
    void EnforcePrivacyMode() override { enforced = true; }
    // Counted rather than flagged, so that a second restore shows up; the time passed in is not
    // recorded.
    void RestoreForSessionEnd(TimeVal) override { ++restores; }
    bool enforced = false;
    int restores = 0;
  };

  // Records on the desktop, which outlives a watermark the client dropped.
  class Watermark : public desktopproxy::DisplayWatermark {
   public:
    // The owner is written through without a check, so it must be non-null and outlive the
    // watermark.
    explicit Watermark(TestPatternDesktop* owner) : owner_(owner) {}
    void SetControl(std::shared_ptr<RtcControl>) override {}
    void SetPlaceholders(const std::string& computer, const std::string& device) override {
      owner_->watermarkComputerName = computer;
      owner_->watermarkDeviceId = device;
    }
    void ApplyConfig(const connect::ConnectDeviceConfig_WatermarkConfig&) override {
      owner_->watermarkApplied = true;
    }

   private:
    TestPatternDesktop* owner_;
  };

  class AudioCapture : public desktopproxy::AudioCapture {
   public:
    void SetControl(std::shared_ptr<RtcControl>) override {}
    // Takes a share in the ring, which therefore lives on here even after the client lets go of
    // its own.
    void SetRingBuffer(std::shared_ptr<AudioRingBuffer> value) override { ring = value; }
    // Starts and stops are counted apart: start, stop, start reads as 2 and 1.
    void Start() override { ++starts; }
    void Stop() override { ++stops; }
    std::shared_ptr<AudioRingBuffer> ring;
    int starts = 0;
    int stops = 0;
  };

  class Playback : public desktopproxy::AudioPlayback {
   public:
    void SetAudioStreamPuller(std::shared_ptr<RDClientAudioStreamPuller> value) override;
    void SetChannelLimit(uint32_t channels) override { channelLimit = channels; }
    void StopPlayback() override { ++stops; }
    std::shared_ptr<RDClientAudioStreamPuller> puller;
    std::vector<bool> changes;  // the puller's active changes as the playback saw them
    // 0 until the client sets a limit, so a limit of 0 looks the same as none set.
    uint32_t channelLimit = 0;
    int stops = 0;
    signals::connection connection;
  };

  std::unique_ptr<desktopproxy::VideoCapturer> CreateVideoCapturer(
      const LogComponentPtr& log) override;
  std::unique_ptr<desktopproxy::InputInjector> CreateInputInjector(
      const LogComponentPtr& log) override;
  std::unique_ptr<RtcControlExtension> CreateClipboardExtension(
      const LogComponentPtr& log) override;
  std::unique_ptr<desktopproxy::DisplayCaptureController> CreateDisplayCaptureController(
      const LogComponentPtr& log) override;
  std::unique_ptr<RtcControlExtension> CreatePointerUpdates(const LogComponentPtr& log) override;
  std::unique_ptr<RtcControlExtension> CreateDisplayChanger(const LogComponentPtr& log,
                                                            SessionChangeNotify* notifier,
                                                            bool allowDisplayChanges,
                                                            bool allowVirtualDisplays) override;
  std::unique_ptr<desktopproxy::PhysicalScreenControl> CreatePhysicalScreenControl(
      const LogComponentPtr& log) override;
  std::unique_ptr<desktopproxy::DisplayWatermark> CreateWatermark(
      const LogComponentPtr& log) override;
  std::unique_ptr<desktopproxy::AudioCapture> CreateAudioCapture(
      const LogComponentPtr& log, ThreadRunner* runner,
      const desktopproxy::AudioCaptureOptions& options) override;
  std::unique_ptr<desktopproxy::AudioPlayback> CreateAudioPlayback(
      const LogComponentPtr& log, ThreadRunner* runner, const std::string& device) override;
  std::shared_ptr<AudioRingBufferConsumer> CreateAudioRingConsumer(
      const LogComponentPtr& log) override;

  // What the client made (null until made), and how often.
  Capturer* capturer = nullptr;
  Controller* controller = nullptr;
  Injector* injector = nullptr;
  ScreenControl* screenControl = nullptr;
  std::string watermarkComputerName;  // a watermark is made only when the test asks for one
  std::string watermarkDeviceId;
  bool watermarkApplied = false;
  AudioCapture* audioCapture = nullptr;
  Playback* playback = nullptr;
  // Holds no share, although the consumer is handed out as a shared_ptr: the pointer dangles once
  // the last holder lets go.
  AudioRingBufferConsumer* ringConsumer = nullptr;
  int audioCaptures = 0;
  int playbacks = 0;
  int clipboards = 0;
  int displayChangers = 0;
  int pointerUpdates = 0;
  desktopproxy::AudioCaptureOptions lastCaptureOptions;
  std::string lastPlaybackDevice;
  bool makeWatermark = false;
};

}  // namespace zarn::test
