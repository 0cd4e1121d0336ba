/*
 * Fits the host's monitors to a viewer's display request and undoes that later. Matching monitors
 * to displays and modes happens on the control's runner; mode changes with their retry sleeps, and
 * DPI scaling, are posted to displayRunner_, so slow driver calls do not block the session. The
 * state to return to is saved once, before the first change is posted. A request that meets a
 * taken lock is kept in lastRequest_ and replayed by the poller when the lock comes free.
 */
#include "zarn/protocol/rtc/session/setdisplay/RtcSetDisplayWin.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "win32/Errors.h"
#include "win32/Time.h"
#include "zarn/base/StringUtils.h"
#include "zarn/display/tools/DisplayDpi.h"
#include "zarn/display/tools/DisplayTopology.h"
#include "zarn/graphics/ResolutionMatcher.h"
#include "zarn/platform/win/SessionChangeNotify.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

constexpr TimeVal kLockRetry = TimeVal(1, 0);
constexpr int kModeChangeAttempts = 5;
constexpr win32::DWORD kModeRetrySleepMs = 1000;
constexpr win32::DWORD kMinLongSide = 800;
constexpr win32::DWORD kMinShortSide = 600;

// The scan is bounded by the array size, so a name that fills szDevice without a terminator is
// still read correctly.
std::u16string DeviceOf(const MonitorInfo& monitor) {
  const auto* name = monitor.monitorInfo.szDevice;
  size_t n = 0;
  while (n < win32::CCHDEVICENAME && name[n] != 0) ++n;
  return std::u16string(name, n);
}

void SetDevice(MonitorInfo& monitor, const std::u16string& device) {
  std::memset(monitor.monitorInfo.szDevice, 0, sizeof(monitor.monitorInfo.szDevice));
  std::memcpy(monitor.monitorInfo.szDevice, device.data(),
              std::min<size_t>(device.size(), win32::CCHDEVICENAME) * sizeof(char16_t));
}

// EnumDisplaySettingsEx expects the caller to set dmSize. The mode read is the one stored in the
// registry, which can differ from what is on screen after a change that was not saved.
bool ReadRegistryMode(const std::u16string& device, win32::DEVMODEW* mode) {
  std::memset(mode, 0, sizeof(*mode));
  mode->dmSize = sizeof(win32::DEVMODEW);
  return win32::EnumDisplaySettingsExW(device.c_str(), win32::ENUM_REGISTRY_SETTINGS, mode, 0);
}

// The display's mode at once, not saved; DISP_CHANGE_FAILED is retried a second later.
bool ApplyMode(const RtcSetDisplayWin::DisplayConfig& config, const LogComponentPtr& log) {
  const std::u16string device = DeviceOf(config.display);
  // Win32 takes a pointer to a writable DEVMODE, so the const config is copied.
  win32::DEVMODEW mode = config.mode;
  for (int attempt = 0; attempt < kModeChangeAttempts; ++attempt) {
    const win32::LONG result =
        win32::ChangeDisplaySettingsExW(device.c_str(), &mode, nullptr, 0, nullptr);
    if (result == win32::DISP_CHANGE_SUCCESSFUL) return true;
    log->Log(Logger::Error, "ChangeDisplaySettingsEx failed: {} for: {}", result,
             RtcSetDisplayWin::Describe(config));
    // Other codes, such as a rejected mode, end the attempts at once. The sleep follows each
    // failure, the fifth too, so a device that keeps failing holds the display thread for about 5
    // s.
    if (result != win32::DISP_CHANGE_FAILED) return false;
    win32::Sleep(kModeRetrySleepMs);
  }
  return false;
}

// Puts the saved size back (any refresh rate the device lists for it), then the device's
// registry mode.
bool RestoreMode(const std::u16string& device, const RtcSetDisplayWin::DisplayConfig& config,
                 const LogComponentPtr& log) {
  bool result = false;
  const auto modes = RtcSetDisplayWin::EnumerateDisplayModes(device, log);
  const auto& want = config.mode;
  // The refresh rate is not compared, so the first entry in the driver's order wins: with
  // 1920x1080 listed at 60 Hz and then 144 Hz, a saved 144 Hz mode matches the 60 Hz entry.
  const auto match = std::find_if(modes.begin(), modes.end(), [&](const auto& m) {
    return m.mode.dmPelsWidth == want.dmPelsWidth && m.mode.dmPelsHeight == want.dmPelsHeight &&
           m.mode.dmBitsPerPel == want.dmBitsPerPel &&
           m.mode.dmDisplayOrientation == want.dmDisplayOrientation;
  });
  if (match != modes.end()) result = ApplyMode(*match, log);
  // A null mode returns the device to its registry settings. This runs even when no saved size was
  // matched or applied, but the result then stays false and the caller leaves the DPI scale alone.
  const win32::LONG reset =
      win32::ChangeDisplaySettingsExW(device.c_str(), nullptr, nullptr, 0, nullptr);
  if (reset != win32::DISP_CHANGE_SUCCESSFUL) {
    log->Log(Logger::Error, "Could not restore display: {}", reset);
    return false;
  }
  return result;
}

}  // namespace

RtcSetDisplayWin::RtcSetDisplayWin(const LogComponentPtr& logger, const std::string& lockName,
                                   SessionChangeNotify* sessionNotifier, bool applyToPhysical,
                                   bool applyToVirtual)
    : logger_(logger->CreateChild("rtc_setdisp")),
      lock_(lockName),
      sessionNotifier_(sessionNotifier),
      applyToPhysical_(applyToPhysical),
      applyToVirtual_(applyToVirtual),
      connections_(nullptr, "rtc_setdisp"),
      displayRunner_(
          ThreadRunnerStdThread::Create("com.tevlo.setdisplay.change", ThreadPriority::Normal)) {}

RtcSetDisplayWin::~RtcSetDisplayWin() {
  // The restore is posted first, and the runner runs it before its thread ends.
  RestoreDisplayConfig();
  displayRunner_.reset();
  lockRetry_.Stop();
  connections_.DisconnectAll(false);
}

void RtcSetDisplayWin::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  if (!control) return;
  ThreadRunner* runner = control->GetRunner();
  connections_.SetRunner(runner);
  connections_.Add(control->OnDisplayCaptureControllerCommands.connect(
      SignalConnections::SameThreadWithLifetimeCheck(
          connections_,
          [this](const rtcproto::ControlEvent_DisplayCaptureControllerCommands& commands) {
            if (commands.has_set_display() && commands.set_display().has_set_display())
              OnSetDisplay(commands.set_display().set_display());
          })));
  connections_.Add(control->OnSessionClosing.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this] { RestoreDisplayConfig(); })));
  // Only configured here; OnSetDisplay starts it when the lock is taken.
  lockRetry_.Configure(runner, kLockRetry, [this] { RetryWithLock(); });
  if (sessionNotifier_) {
    connections_.Add(sessionNotifier_->SessionChanged.connect(
        SignalConnections::AsyncWithLifetimeCheck(connections_, [this] {
          // The copy keeps the argument apart from lastRequest_, which OnSetDisplay assigns.
          // Before the first request it holds no displays, so the call returns without touching a
          // monitor.
          const rtcproto::SetDisplayMesg last = lastRequest_;
          OnSetDisplay(last);
        })));
  }
}

// A request may restore, set modes, or do both; the two jobs are posted in that order to one
// thread, so the restore is finished when the new modes are applied. The request is stored before
// the lock is tried, so a retry uses the newest one. A request without displays does not replace
// it.
void RtcSetDisplayWin::OnSetDisplay(const rtcproto::SetDisplayMesg& request) {
  if (request.restore()) {
    logger_->Log(Logger::Debug, "Restoring displays");
    RestoreDisplayConfig();
  }
  if (request.displays_size() == 0) return;
  lastRequest_ = request;
  // This is asked again for each request, also after RetryWithLock has taken the lock, so TryLock
  // has to succeed for the present holder.
  if (!lock_.TryLock()) {
    logger_->Log(Logger::Debug, "Do not have single instance lock");
    // A running poller is left alone; restarting it would let frequent requests keep pushing the
    // retry back.
    if (!lockRetry_.IsRunning()) lockRetry_.StartWithInitialDelay(kLockRetry);
    return;
  }

  std::vector<PendingDisplayChange> changes;
  for (const MonitorInfo& monitor : DisplayTools::EnumerateMonitors(logger_)) {
    const std::u16string device = DeviceOf(monitor);
    const std::string name = WideToUtf8(device);
    const bool isVirtual = DisplayTools::IsVirtualDisplayMonitor(monitor.monitor);
    if (isVirtual ? !applyToVirtual_ : !applyToPhysical_) {
      logger_->Log(Logger::Info, "Skipping setting displays for monitor");
      continue;
    }
    // The reference points into request, which outlives the loop.
    const rtcproto::DisplayInfo& info = FindDisplayInfo(request, monitor);
    const auto best = FindBestMode(info, EnumerateDisplayModes(device, logger_), logger_);
    if (!best) {
      logger_->Log(Logger::Error, "Could not find suitable mode for: {}", name);
      continue;
    }
    PendingDisplayChange change;
    change.config = *best;
    change.scale = info.scale_factor();
    change.width = info.pixel_size().width();
    change.height = info.pixel_size().height();
    // Without a scale dpiKey stays empty, and only the mode is changed.
    if (change.scale > 0) {
      const auto source = DisplayTools::FindActiveSourceByGdiName(device, logger_);
      if (source && !source->targetDevicePath.empty()) change.dpiKey = source->targetDevicePath;
    }
    logger_->Log(Logger::Debug,
                 "Got mode for {}: Remote display: {}x{} scale:{} ar:{:.2} hz:{}, Mode:{}", name,
                 change.width, change.height, change.scale,
                 static_cast<float>(change.width) / static_cast<float>(change.height),
                 info.has_refresh_rate() ? info.refresh_rate() : 60, Describe(*best));
    changes.push_back(std::move(change));
  }
  // saved_ stays true from here on, so a later request cannot record a DPI scale set by an earlier
  // one as the state to restore.
  if (!saved_) {
    savedConfigs_ = GetCurrentDisplayConfigs();
    saved_ = true;
  }
  SetDisplayModes(std::move(changes));
}

void RtcSetDisplayWin::FlushDisplayChanges() {
  if (displayRunner_) displayRunner_->RunSync([] {});
}

// Looks for the same id first, then for the display at the monitor's position among the host's
// screens, then takes the first display. With two displays whose ids match nothing, the monitor at
// position 1 gets the second display and the one at position 2 gets the first. The request must
// hold at least one display, which OnSetDisplay checks.
const rtcproto::DisplayInfo& RtcSetDisplayWin::FindDisplayInfo(
    const rtcproto::SetDisplayMesg& request, const MonitorInfo& monitor) const {
  for (const auto& display : request.displays())
    if (display.id() == monitor.id) return display;
  const auto screens = DisplayTools::GetScreenConfigs();
  for (size_t i = 0; i < screens.size(); ++i)
    if (screens[i].id == monitor.id && i < static_cast<size_t>(request.displays_size()))
      return request.displays(static_cast<int>(i));
  return request.displays(0);
}

std::vector<RtcSetDisplayWin::DisplayConfig> RtcSetDisplayWin::EnumerateDisplayModes(
    const std::u16string& device, const LogComponentPtr& log) {
  std::vector<DisplayConfig> modes;
  win32::DEVMODEW registry;
  // The registry mode supplies the colour depth to filter by. Without it the list is empty, and
  // FindBestMode then returns no mode.
  if (!ReadRegistryMode(device, &registry)) {
    log->Log(Logger::Error, "Could not current dev mode: {}", win32::GetLastError());
    return modes;
  }
  for (win32::DWORD index = 0;; ++index) {
    DisplayConfig config;
    SetDevice(config.display, device);
    // EDS_ROTATEDMODE also lists the modes of other orientations, and a failing call marks the end
    // of the list.
    if (!win32::EnumDisplaySettingsExW(device.c_str(), index, &config.mode, win32::EDS_ROTATEDMODE))
      break;
    if (config.mode.dmBitsPerPel != registry.dmBitsPerPel) continue;
    // Comparing long and short sides ignores the orientation: 600x800 passes as 800 and 600, while
    // 799x600 fails on its long side.
    const auto longSide = std::max(config.mode.dmPelsWidth, config.mode.dmPelsHeight);
    const auto shortSide = std::min(config.mode.dmPelsWidth, config.mode.dmPelsHeight);
    if (longSide < kMinLongSide || shortSide < kMinShortSide) {
      log->Log(Logger::Debug, "Removing mode thats too small: {}",
               fmt::format("(w:{}, h:{})", longSide, shortSide));
      continue;
    }
    modes.push_back(std::move(config));
  }
  return modes;
}

std::optional<RtcSetDisplayWin::DisplayConfig> RtcSetDisplayWin::FindBestMode(
    const rtcproto::DisplayInfo& info, const std::vector<DisplayConfig>& modes,
    const LogComponentPtr& log) {
  if (modes.empty()) return std::nullopt;
  ResolutionMatcher matcher(log);
  matcher.candidates.reserve(modes.size());
  for (size_t i = 0; i < modes.size(); ++i) {
    const auto& mode = modes[i].mode;
    // The last value is the position in modes, which leads from the best match back to its full
    // DEVMODE.
    matcher.candidates.push_back({static_cast<int32_t>(mode.dmPelsWidth),
                                  static_cast<int32_t>(mode.dmPelsHeight), 1.0f,
                                  static_cast<uint16_t>(mode.dmDisplayFrequency), i});
  }
  const ResolutionMatcher::Mode target{info.pixel_size().width(), info.pixel_size().height(),
                                       info.scale_factor(),
                                       static_cast<uint16_t>(info.refresh_rate()), 0};
  const auto best = matcher.FindBestMatch(target);
  return modes[static_cast<size_t>(best.index)];
}

std::string RtcSetDisplayWin::Describe(const DisplayConfig& config) {
  const auto& m = config.mode;
  // For floats, .2 means two significant digits: 1920/1080 prints as 1.8 and 600/800 as 0.75.
  return fmt::format("{}x{} ar:{:.2} rot:{} freq:{} dev:{}", m.dmPelsWidth, m.dmPelsHeight,
                     static_cast<float>(m.dmPelsWidth) / static_cast<float>(m.dmPelsHeight),
                     m.dmDisplayOrientation, m.dmDisplayFrequency,
                     WideToUtf8(DeviceOf(config.display)));
}

std::vector<RtcSetDisplayWin::DisplayConfig> RtcSetDisplayWin::GetCurrentDisplayConfigs() {
  std::vector<DisplayConfig> configs;
  for (const MonitorInfo& monitor : DisplayTools::EnumerateMonitors(logger_)) {
    DisplayConfig config;
    config.display = monitor;
    const std::u16string device = DeviceOf(monitor);
    // Clears codes left by earlier calls, so that a 0 after a failure means this call set none.
    win32::SetLastError(0);
    if (!ReadRegistryMode(device, &config.mode)) {
      const win32::DWORD error = win32::GetLastError();
      if (error != 0)
        logger_->Log(Logger::Error, "Could not get current dev mode for {}: {}", WideToUtf8(device),
                     error);
      else
        logger_->Log(Logger::Error,
                     "Could not get current dev mode for {} (no error code from Win32)",
                     WideToUtf8(device));
      continue;
    }
    const auto source = DisplayTools::FindActiveSourceByGdiName(device, logger_);
    if (source && !source->targetDevicePath.empty())
      config.monitorDevicePath = source->targetDevicePath;
    if (const auto dpi = DisplayTools::GetDpiScaleForMonitor(monitor.monitor, logger_)) {
      // Only a percentage that is exactly in the scale table is saved. For one between two entries
      // dpiStep stays empty, and a restore leaves the scale alone.
      if (DisplayTools::NearestDpiScaleIndex(dpi->effectivePercent).distance == 0)
        config.dpiStep = dpi->currentIdx;
    }
    configs.push_back(std::move(config));
  }
  return configs;
}

void RtcSetDisplayWin::SetDisplayModes(std::vector<PendingDisplayChange> changes) {
  // The job owns its list and logger and does not capture this, so it shares no members with the
  // control's runner.
  displayRunner_->RunAsync(
      [changes = std::move(changes), log = logger_] {
        for (const PendingDisplayChange& change : changes) {
          if (!ApplyMode(change.config, log)) continue;
          if (!change.dpiKey || change.scale < 1.0f || change.scale >= 10.0f) continue;
          const auto& mode = change.config.mode;
          float applied = change.scale;
          if (change.width > 0 && change.height > 0 && mode.dmPelsWidth > 0 &&
              mode.dmPelsHeight > 0) {
            // The axis that shrinks more decides. A viewer at 2560x1440 and 2.0 on a 1920x1080
            // mode gives a ratio of 0.75 and a scale of 1.5. A scale of 1.2 would give 0.9 and is
            // raised to 1.0. A larger mode keeps the requested scale.
            const float ratio =
                std::min(static_cast<float>(mode.dmPelsHeight) / static_cast<float>(change.height),
                         static_cast<float>(mode.dmPelsWidth) / static_cast<float>(change.width));
            if (ratio < 1.0f) applied = std::max(change.scale * ratio, 1.0f);
          }
          // The cast truncates, so adding 0.5 rounds to the nearest percent.
          const auto appliedPercent = static_cast<uint32_t>(applied * 100.0f + 0.5f);
          const auto requestedPercent = static_cast<uint32_t>(change.scale * 100.0f + 0.5f);
          if (appliedPercent != requestedPercent)
            log->Log(Logger::Info,
                     "Scaling DPI down: requested {}x{}@{}%, got {}x{} — applying {}%",
                     change.width, change.height, requestedPercent, mode.dmPelsWidth,
                     mode.dmPelsHeight, appliedPercent);
          DisplayTools::ApplyDpiScale(
              *change.dpiKey,
              static_cast<uint32_t>(DisplayTools::NearestDpiScaleIndex(appliedPercent).index), log);
        }
      },
      TimeVal());
}

// One virtual monitor is enough to skip the restore for all monitors. Otherwise a copy of
// savedConfigs_ is posted and the original kept, so the same state can be restored again, for
// example on a session close and then in the destructor. An instance that never got past the lock
// has nothing saved and changes nothing.
void RtcSetDisplayWin::RestoreDisplayConfig() {
  for (const MonitorInfo& monitor : DisplayTools::EnumerateMonitors(logger_)) {
    if (DisplayTools::IsVirtualDisplayMonitor(monitor.monitor)) {
      logger_->Log(Logger::Info,
                   "Skipping physical display restore — virtual displays still active");
      return;
    }
  }
  if (!saved_ || !displayRunner_) return;
  displayRunner_->RunAsync(
      [configs = savedConfigs_, log = logger_] {
        for (const DisplayConfig& config : configs) {
          std::u16string device = DeviceOf(config.display);
          if (config.monitorDevicePath) {
            // A monitor plugged in again can have another GDI name, so the current one is looked
            // up by the device path. The saved name serves only when no path was recorded.
            const auto source =
                DisplayTools::FindActiveSourceByTargetPath(*config.monitorDevicePath, log);
            if (!source || source->gdiDeviceName.empty()) {
              log->Log(Logger::Info, "Skipping restore for {} - panel not currently attached",
                       WideToUtf8(*config.monitorDevicePath));
              continue;
            }
            device = source->gdiDeviceName;
          }
          const bool ok = RestoreMode(device, config, log);
          // The DPI call is the last operand below, so it runs only after the mode came back and
          // when both path and step were saved.
          if (!ok && config.monitorDevicePath) {
            log->Log(Logger::Info, "Skipping DPI restore for {} - mode restore failed",
                     WideToUtf8(*config.monitorDevicePath));
          } else if (ok && config.monitorDevicePath && config.dpiStep &&
                     !DisplayTools::ApplyDpiScale(*config.monitorDevicePath,
                                                  static_cast<uint32_t>(*config.dpiStep), log)) {
            log->Log(Logger::Error, "DPI restore failed for {}",
                     WideToUtf8(*config.monitorDevicePath));
          }
        }
      },
      TimeVal());
}

// The poller calls this until the lock is obtained. It is stopped before the stored request is
// replayed, so the replay happens once.
void RtcSetDisplayWin::RetryWithLock() {
  if (!lock_.TryLock()) return;
  logger_->Log(Logger::Debug, "Single instance lock acquired");
  lockRetry_.Stop();
  const rtcproto::SetDisplayMesg last = lastRequest_;
  OnSetDisplay(last);
}

}  // namespace zarn
