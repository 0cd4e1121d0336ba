#pragma once

#include <memory>
#include <string>

#include "zarn/protocol/rtc/input/RtcPointerUpdates.h"
#include "zarn/protocol/rtc/proxy/desktop/DesktopProxyParts.h"
#include "zarn/protocol/rtc/proxy/desktop/audio/DesktopAudioPlayback.h"
#include "zarn/protocol/rtc/proxy/desktop/audio/RtcAudioCapture.h"
#include "zarn/protocol/rtc/proxy/desktop/capture/DesktopCaptureParts.h"
#include "zarn/protocol/rtc/session/watermark/RtcDisplayWatermark.h"

namespace zarn {

// The desktop proxy client's watermark: hands the client's calls to an RtcDisplayWatermark in
// the order its creation expects (control, host name, computer id, then the policy). The client
// reports an unreadable policy itself, so nothing here reads the settings.
class DesktopWatermark : public desktopproxy::DisplayWatermark {
 public:
  explicit DesktopWatermark(const LogComponentPtr& log) : watermark_(log) {}

  void SetControl(std::shared_ptr<RtcControl> control) override;
  void SetPlaceholders(const std::string& computerName, const std::string& deviceId) override;
  void ApplyConfig(const connect::ConnectDeviceConfig_WatermarkConfig& config) override;

  const RtcDisplayWatermark& Watermark() const { return watermark_; }

 private:
  RtcDisplayWatermark watermark_;
};

// The parts of the desktop proxy role: everything the local desktop offers here, which is the
// screen capture with its display capture controller, the pointer updates, the watermark, the
// reader of the viewer-audio ring, privacy mode, the input injector and the clipboard.
class RoleDesktopParts : public desktopproxy::NoDesktopParts {
 public:
  std::unique_ptr<desktopproxy::VideoCapturer> CreateVideoCapturer(
      const LogComponentPtr& log) override {
    return std::make_unique<DesktopProxyVideoCapturer>(log);
  }
  std::unique_ptr<RtcControlExtension> CreatePointerUpdates(const LogComponentPtr& log) override {
    return std::make_unique<RtcPointerUpdates>(log);
  }
  std::unique_ptr<desktopproxy::DisplayCaptureController> CreateDisplayCaptureController(
      const LogComponentPtr& log) override {
    return std::make_unique<DesktopProxyDisplayCaptureController>(log);
  }
  std::shared_ptr<AudioRingBufferConsumer> CreateAudioRingConsumer(
      const LogComponentPtr& log) override {
    return std::make_shared<AudioRingBufferConsumer>(log);
  }
  // The session's audio capture and the playback of the viewer's audio.
  std::unique_ptr<desktopproxy::AudioCapture> CreateAudioCapture(
      const LogComponentPtr& log, ThreadRunner* runner,
      const desktopproxy::AudioCaptureOptions& options) override {
    return std::make_unique<RtcAudioCapture>(log, runner, options.preferredDevice,
                                             options.changeSystemOutputDevice, std::string(),
                                             options.maxChannels);
  }
  std::unique_ptr<desktopproxy::AudioPlayback> CreateAudioPlayback(
      const LogComponentPtr& log, ThreadRunner*, const std::string& device) override {
    // The playback has a thread of its own: the client's runner never waits for the library.
    return std::make_unique<DesktopAudioPlayback>(log, device);
  }
  std::unique_ptr<desktopproxy::DisplayWatermark> CreateWatermark(
      const LogComponentPtr& log) override {
    return std::make_unique<DesktopWatermark>(log);
  }
  std::unique_ptr<desktopproxy::PhysicalScreenControl> CreatePhysicalScreenControl(
      const LogComponentPtr& log) override;
  // The changer of display modes for the viewer ("dp_setdisp_instance"): only when physical or
  // virtual monitors may be changed.
  std::unique_ptr<RtcControlExtension> CreateDisplayChanger(const LogComponentPtr& log,
                                                            SessionChangeNotify* notifier,
                                                            bool allowDisplayChanges,
                                                            bool allowVirtualDisplays) override;
  // The local desktop's input injector and clipboard.
  std::unique_ptr<desktopproxy::InputInjector> CreateInputInjector(
      const LogComponentPtr& log) override;
  std::unique_ptr<RtcControlExtension> CreateClipboardExtension(
      const LogComponentPtr& log) override;
};

}  // namespace zarn
