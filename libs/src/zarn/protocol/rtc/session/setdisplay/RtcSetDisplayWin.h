#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win32/Display.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/display/tools/DisplayTools.h"
#include "zarn/platform/win/SingleInstance.h"
#include "zarn/protocol/messages/control_event.pb.h"
#include "zarn/protocol/messages/display.pb.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

class SessionChangeNotify;

// Gives the host's monitors the modes closest to the viewer's displays (and, when the viewer
// sends a scale, a matching DPI scale), and puts back the modes and scales found before the
// first change when the session closes or the viewer asks for it. Requests, restores and the
// lock retry run on the control's runner; the display changes themselves run one after the
// other on the thread "com.tevlo.setdisplay.change". One desktop proxy of a Windows session
// changes displays at a time: the first to take the named lock keeps it for its life.
class RtcSetDisplayWin : public RtcControlExtension {
 public:
  struct DisplayConfig {
    DisplayConfig() { mode.dmSize = sizeof(win32::DEVMODEW); }
    MonitorInfo display;  // in a mode list only the device name is set
    win32::DEVMODEW mode{};
    std::optional<std::u16string> monitorDevicePath;
    std::optional<int32_t> dpiStep;  // absolute index into the scale table
  };

  struct PendingDisplayChange {
    DisplayConfig config;
    float scale = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::optional<std::u16string> dpiKey;
  };

  RtcSetDisplayWin(const LogComponentPtr& logger, const std::string& lockName,
                   SessionChangeNotify* sessionNotifier, bool applyToPhysical, bool applyToVirtual);
  ~RtcSetDisplayWin() override;
  RtcSetDisplayWin(const RtcSetDisplayWin&) = delete;
  RtcSetDisplayWin& operator=(const RtcSetDisplayWin&) = delete;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  // A viewer's display request; on the control's runner.
  void OnSetDisplay(const rtcproto::SetDisplayMesg& request);
  // Waits until the display changes posted so far have run.
  void FlushDisplayChanges();

  // The usable modes of a device: at its registry colour depth and at least 800 x 600 either
  // way round, in the driver's order.
  static std::vector<DisplayConfig> EnumerateDisplayModes(const std::u16string& device,
                                                          const LogComponentPtr& log);
  // The mode the resolution matcher finds closest to the viewer's display; none for no modes.
  static std::optional<DisplayConfig> FindBestMode(const rtcproto::DisplayInfo& info,
                                                   const std::vector<DisplayConfig>& modes,
                                                   const LogComponentPtr& log);
  // "{w}x{h} ar:{} rot:{} freq:{} dev:{}".
  static std::string Describe(const DisplayConfig& config);

 private:
  const rtcproto::DisplayInfo& FindDisplayInfo(const rtcproto::SetDisplayMesg& request,
                                               const MonitorInfo& monitor) const;
  std::vector<DisplayConfig> GetCurrentDisplayConfigs();
  void SetDisplayModes(std::vector<PendingDisplayChange> changes);
  void RestoreDisplayConfig();
  void RetryWithLock();

  LogComponentPtr logger_;
  SingleInstance lock_;
  RunnerPoller lockRetry_;
  SessionChangeNotify* sessionNotifier_;
  bool saved_ = false;
  std::vector<DisplayConfig> savedConfigs_;
  bool applyToPhysical_;
  bool applyToVirtual_;
  rtcproto::SetDisplayMesg lastRequest_;
  SignalConnections connections_;
  std::unique_ptr<ThreadRunnerStdThread> displayRunner_;
};

}  // namespace zarn
