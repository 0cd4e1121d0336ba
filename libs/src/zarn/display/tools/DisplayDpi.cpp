/*
 * Reads and changes a display's scale by combining two answers: the relative steps of the display
 * configuration and the effective DPI of the monitor. GetDpiScale turns both into positions in
 * kDpiScalePercents; the current position minus the current step gives the recommended one.
 * ApplyDpiScale builds on that: it finds the source by its path, reads, clamps the step, sets it
 * and reads again, starting over from the lookup when a stage fails. The system functions looked
 * up at run time are kept in function statics for the whole process.
 */
#include "zarn/display/tools/DisplayDpi.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "win32/Time.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/display/tools/DisplayTopology.h"

namespace zarn::DisplayTools {
namespace {

// A failed attempt sleeps either kRetrySleepMs or kVerifySleepMs, not both, so two attempts wait 2
// * 500 ms at worst.
constexpr int kApplyAttempts = 2;
constexpr win32::DWORD kRetrySleepMs = 500;
constexpr win32::DWORD kVerifySleepMs = 100;
// Wider answers come from displays whose steps cannot be trusted.
constexpr int32_t kMaxRelRange = 32;

// Sets the thread's previous DPI awareness back however the read ends.
class ScopedPerMonitorAwareness {
 public:
  ScopedPerMonitorAwareness() {
    // When the function is missing, or the call answers null, previous_ stays null and the
    // destructor leaves the thread as it is.
    if (const auto set = GetSetThreadDpiAwarenessContext())
      previous_ = set(win32::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  ~ScopedPerMonitorAwareness() {
    if (previous_ != nullptr) GetSetThreadDpiAwarenessContext()(previous_);
  }
  ScopedPerMonitorAwareness(const ScopedPerMonitorAwareness&) = delete;
  ScopedPerMonitorAwareness& operator=(const ScopedPerMonitorAwareness&) = delete;

 private:
  win32::DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

std::u16string DeviceName(const win32::MONITORINFOEXW& info) {
  // Bounded by the array size, so a name that fills szDevice without a terminating zero is still
  // read correctly.
  size_t n = 0;
  while (n < win32::CCHDEVICENAME && info.szDevice[n] != 0) ++n;
  return std::u16string(info.szDevice, n);
}

struct MonitorSearch {
  std::u16string device;
  win32::HMONITOR found = nullptr;
};

// TRUE continues the enumeration and FALSE ends it at the first match. A monitor whose info cannot
// be read is passed over like one with another name.
win32::BOOL MatchMonitorDevice(win32::HMONITOR monitor, win32::HDC, win32::RECT*,
                               win32::LPARAM data) {
  auto* search = reinterpret_cast<MonitorSearch*>(data);
  win32::MONITORINFOEXW info{};
  // GetMonitorInfoW tells the extended structure, the one with szDevice, from the plain one by
  // this size.
  info.cbSize = sizeof(info);
  if (!win32::GetMonitorInfoW(monitor, &info) || DeviceName(info) != search->device)
    return win32::TRUE;
  search->found = monitor;
  return win32::FALSE;
}

// The monitor whose device name is exactly `device`; null when none.
win32::HMONITOR MonitorOfDevice(const std::u16string& device) {
  MonitorSearch search{device};
  win32::EnumDisplayMonitors(nullptr, nullptr, &MatchMonitorDevice,
                             reinterpret_cast<win32::LPARAM>(&search));
  return search.found;
}

}  // namespace

DpiIndexMatch NearestDpiScaleIndex(uint32_t percent) {
  DpiIndexMatch best{0, std::numeric_limits<int64_t>::max()};
  for (size_t i = 0; i < kDpiScalePercents.size(); ++i) {
    // Widened to signed 64 bits because an unsigned difference would wrap for a percentage below
    // the entry, such as 100 - 125.
    const int64_t distance = std::abs(int64_t{percent} - int64_t{kDpiScalePercents[i]});
    // Strictly less, so the first of two equal distances stays: 275 is 25 away from both 250
    // (index 6) and 300 (index 7), and index 6 wins.
    if (distance < best.distance) best = {static_cast<int32_t>(i), distance};
  }
  return best;
}

SetThreadDpiAwarenessContextFn GetSetThreadDpiAwarenessContext() {
  static std::once_flag once;
  static SetThreadDpiAwarenessContextFn fn = nullptr;
  // A failed lookup is kept too: a null result is not tried again.
  std::call_once(once, [] {
    fn = reinterpret_cast<SetThreadDpiAwarenessContextFn>(
        LoadSystemLibraryProc("SetThreadDpiAwarenessContext", u"user32.dll"));
  });
  return fn;
}

GetDpiForMonitorFn GetGetDpiForMonitor() {
  static std::once_flag once;
  static GetDpiForMonitorFn fn = nullptr;
  std::call_once(once, [] {
    fn = reinterpret_cast<GetDpiForMonitorFn>(
        LoadSystemLibraryProc("GetDpiForMonitor", u"shcore.dll"));
  });
  return fn;
}

// The configuration answers only relative steps, so the monitor's effective DPI is what anchors
// them to the table. The handle and the source must therefore belong to the same display.
std::optional<DpiScaleInfo> GetDpiScale(const win32::LUID& adapterId, uint32_t sourceId,
                                        const std::u16string& targetDevicePath,
                                        win32::HMONITOR monitor, const LogComponentPtr& log) {
  win32::DISPLAYCONFIG_SOURCE_DPI_SCALE_GET request;
  std::memset(&request, 0, sizeof(request));
  request.header.type = win32::DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE;
  request.header.size = sizeof(request);
  request.header.adapterId = adapterId;
  request.header.id = sourceId;
  const win32::LONG result = win32::DisplayConfigGetDeviceInfo(&request.header);
  if (result != 0) {
    log->Log(Logger::Error, "DisplayConfigGetDeviceInfo(GET_DPI_SCALE) failed: {}", result);
    return std::nullopt;
  }

  // Must be in place before the DPI call: a thread that is not DPI aware is told 96 whatever the
  // monitor's scale is. The destructor undoes it on the early returns below as well.
  ScopedPerMonitorAwareness awareness;
  const auto getDpi = GetGetDpiForMonitor();
  win32::UINT dpiX = 96;
  win32::UINT dpiY = 96;
  if (monitor == nullptr || getDpi == nullptr ||
      getDpi(monitor, win32::MDT_EFFECTIVE_DPI, &dpiX, &dpiY) != 0) {
    log->Log(Logger::Info, "GetDpiForMonitor failed — DPI read unavailable");
    return std::nullopt;
  }
  DpiScaleInfo info;
  info.adapterId = adapterId;
  info.sourceId = sourceId;
  info.targetDevicePath = targetDevicePath;
  info.minRel = request.minScaleRel;
  info.curRel = request.curScaleRel;
  info.maxRel = request.maxScaleRel;
  // Adding 48, half of 96, rounds to the nearest percent: 110 DPI gives 11048 / 96 = 115, where
  // plain division would give 114.
  info.effectivePercent = (dpiX * 100 + 48) / 96;
  // The width is computed in 64 bits because the steps are unchecked 32-bit values whose
  // difference could overflow. Steps -1 to 31 span 32 and pass; -2 to 31 span 33 and do not.
  // Bounding curRel also keeps the subtraction for recommendedIdx small.
  const bool plausible = info.minRel <= info.maxRel &&
                         int64_t{info.maxRel} - info.minRel <= kMaxRelRange &&
                         info.curRel >= -kMaxRelRange && info.curRel <= kMaxRelRange;
  if (!plausible) {
    log->Log(Logger::Error,
             "DPI GET returned implausible range (min={}, cur={}, max={}) — disabling DPI on "
             "this source",
             info.minRel, info.curRel, info.maxRel);
    return std::nullopt;
  }
  info.nearestIdx = NearestDpiScaleIndex(info.effectivePercent).index;
  // For example, a display at 150 % (index 2) that is one step below its recommended scale (curRel
  // -1) has 2 - (-1) = 3, which is 175 %.
  info.recommendedIdx = info.nearestIdx - info.curRel;
  info.currentIdx = info.nearestIdx;
  return info;
}

std::optional<DpiScaleInfo> GetDpiScaleForMonitor(win32::HMONITOR monitor,
                                                  const LogComponentPtr& log) {
  if (monitor == nullptr) return std::nullopt;
  win32::MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (!win32::GetMonitorInfoW(monitor, &info)) return std::nullopt;
  // The GDI device name is the link between a monitor handle and the adapter and source ids that
  // the configuration calls need.
  const auto source = FindActiveSourceByGdiName(DeviceName(info), log);
  if (!source) return std::nullopt;
  return GetDpiScale(source->adapterId, source->sourceId, source->targetDevicePath, monitor, log);
}

// True means only that the request was accepted; ApplyDpiScale reads the scale back to learn
// whether it took effect.
bool SetDpiScale(const win32::LUID& adapterId, uint32_t sourceId, int32_t step,
                 const LogComponentPtr& log) {
  win32::DISPLAYCONFIG_SOURCE_DPI_SCALE_SET request;
  std::memset(&request, 0, sizeof(request));
  request.header.type = win32::DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE;
  request.header.size = sizeof(request);
  request.header.adapterId = adapterId;
  request.header.id = sourceId;
  request.scaleRel = step;
  const win32::LONG result = win32::DisplayConfigSetDeviceInfo(&request.header);
  if (result != 0) {
    log->Log(Logger::Error, "DisplayConfigSetDeviceInfo(SET_DPI_SCALE) failed: {}", result);
    return false;
  }
  return true;
}

bool ApplyDpiScale(const std::u16string& targetDevicePath, uint32_t absoluteIdx,
                   const LogComponentPtr& log) {
  const std::string path = WideToUtf8(targetDevicePath);
  // Checked before the conversion to int32_t and before the table is indexed for the log line
  // below.
  if (absoluteIdx >= kDpiScalePercents.size()) {
    log->Log(Logger::Error, "DPI apply: absoluteIdx {} out of range [0,{})", absoluteIdx,
             kDpiScalePercents.size());
    return false;
  }
  const auto wanted = static_cast<int32_t>(absoluteIdx);
  for (int attempt = 0; attempt < kApplyAttempts; ++attempt) {
    // Looked up anew in each attempt, so ids from before a topology change are not reused.
    const auto source = FindActiveSourceByTargetPath(targetDevicePath, log);
    if (!source) {
      log->Log(Logger::Info, "DPI apply: source not yet resolvable for {} (attempt {})", path,
               attempt);
      win32::Sleep(kRetrySleepMs);
      continue;
    }
    // A null handle needs no check here: GetDpiScale answers it with nullopt, which leads to the
    // retry below.
    const win32::HMONITOR monitor = MonitorOfDevice(source->gdiDeviceName);
    const auto read =
        GetDpiScale(source->adapterId, source->sourceId, source->targetDevicePath, monitor, log);
    if (!read) {
      log->Log(Logger::Info, "DPI apply: read unavailable for {} (attempt {})", path, attempt);
      win32::Sleep(kRetrySleepMs);
      continue;
    }
    // Compares with the index asked for, not the clamped one. A display already at the end of its
    // range is therefore sent the same step again when the index lies beyond it.
    if (read->currentIdx == wanted) {
      log->Log(Logger::Trace, "DPI apply: {} already at target idx {} ({}%) - noop", path,
               absoluteIdx, kDpiScalePercents[absoluteIdx]);
      return true;
    }
    // With the recommended index 2 and steps -2 to 5, index 9 asks for step 7, which is clamped to
    // 5.
    const int32_t step =
        std::min(std::max(wanted - read->recommendedIdx, read->minRel), read->maxRel);
    // The index the clamped step leads to, 2 + 5 = 7 in that example. The verification uses it
    // because comparing with wanted would fail for an index outside the range.
    const int32_t want = read->recommendedIdx + step;
    if (!SetDpiScale(source->adapterId, source->sourceId, step, log)) {
      win32::Sleep(kRetrySleepMs);
      continue;
    }
    win32::Sleep(kVerifySleepMs);
    const auto check =
        GetDpiScale(source->adapterId, source->sourceId, source->targetDevicePath, monitor, log);
    // An unreadable scale counts as a mismatch and is logged as -1. No further sleep follows, so
    // the next attempt starts at once.
    if (check && check->currentIdx == want) return true;
    log->Log(Logger::Info, "DPI apply: verify mismatch for {} (want idx {}, got {}) - retry", path,
             want, check ? check->currentIdx : -1);
  }
  log->Log(Logger::Error, "DPI apply: failed after retry for {} (target idx {})", path,
           absoluteIdx);
  return false;
}

}  // namespace zarn::DisplayTools
