// The screen layout pass of VirtualDisplayManagerWin: while virtual monitors exist they are the
// only active displays, the lowest wire id primary at (0, 0); once they are gone the physical
// displays come back from the registry. Runs on the manager's runner only.

#include <algorithm>

#include "zarn/base/StringUtils.h"
#include "zarn/display/tools/DisplayTools.h"
#include "zarn/display/tools/DisplayTopology.h"
#include "zarn/display/tools/VirtualDisplayManagerWin.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"

namespace zarn {
namespace {

// Stops at the terminator or at the end of the fixed array, so a name that fills the whole array
// is not read past its end.
std::u16string DeviceName(const MonitorInfo& monitor) {
  const auto* text = monitor.monitorInfo.szDevice;
  size_t n = 0;
  while (n < win32::CCHDEVICENAME && text[n] != 0) ++n;
  return std::u16string(text, n);
}

}  // namespace

// Runs one layout pass and announces it only when the pass reports a change; deferred and retried
// passes stay silent. virtualLayoutApplied_ keeps the pass going after the lock and the last
// display are gone, since the physical displays must still be restored then.
void VirtualDisplayManagerWin::ReconfigureVirtualDisplays() {
  if (!HoldsGlobalLock() && LiveDisplayCount() == 0 && !virtualLayoutApplied_) {
    log_->Log(Logger::Debug, "Skipping screen layout, virtual displays not ours");
    return;
  }
  log_->Log(Logger::Debug, "Firing virtual display reconfiguration");
  if (ApplyScreenLayout()) {
    log_->Log(Logger::Debug, "Virtual displays were reconfigured");
    reconfigured();
  }
}

// Each step relies on the ones before it: monitors can be sorted into virtual and physical only
// once classified, and laid out only once each has a source of its own. A step that has to wait
// requests another pass through layoutNeeded_ and returns false. True means that the pass ran to
// its end and something changed.
bool VirtualDisplayManagerWin::ApplyScreenLayout() {
  bool changed = false;
  bool retry = false;

  // 1. Windows may not yet know which monitors are the driver's.
  const std::optional<bool> cloned = DisplayTools::IsVirtualDisplayCloned();
  // An unknown clone state counts as incomplete too. Once the attempts are used up, step 3 treats
  // it as not cloned.
  const bool incomplete = DisplayTools::IsMonitorClassificationIncomplete() || !cloned;
  if (incomplete) {
    // The counter stays at its limit after giving up, so later incomplete passes go on without
    // deferring until a complete classification resets it.
    if (classificationAttempts_ < kMaxClassificationAttempts) {
      ++classificationAttempts_;
      log_->Log(Logger::Info,
                "Monitor classification incomplete, deferring screen layout (attempt {})",
                classificationAttempts_);
      layoutNeeded_();
      return false;
    }
    log_->Log(Logger::Error,
              "Monitor classification still incomplete after {} attempts, proceeding with "
              "conservative classification",
              kMaxClassificationAttempts);
  } else {
    classificationAttempts_ = 0;
  }

  // 2. Virtual monitors left without a path.
  const auto all = DisplayTools::QueryDisplayPaths(win32::QDC_ALL_PATHS);
  const auto enable = DisplayTools::ComputePathsToEnable(all.paths);
  if (enable.changed) {
    log_->Log(Logger::Debug, "Disconnected virtual monitors detected, attempting to reconnect");
    if (!DisplayTools::ApplyTopology())
      log_->Log(Logger::Error, "Could not connect virtual monitors");
    changed = true;
  }

  // 3. A virtual monitor sharing its source with another display.
  if (cloned && *cloned) {
    if (cloneSeparationAttempts_ < kMaxCloneSeparationAttempts) {
      ++cloneSeparationAttempts_;
      log_->Log(Logger::Info,
                "Virtual display is cloned with another display, moving it to its own source "
                "(attempt {})",
                cloneSeparationAttempts_);
      if (!DisplayTools::SeparateClonedVirtualDisplay())
        log_->Log(Logger::Error, "Could not separate cloned virtual display");
      layoutNeeded_();
      return false;
    }
    // Here too the counter stays at its limit, so passes stop at this point without asking for
    // another until one no longer sees a clone.
    log_->Log(Logger::Error,
              "Virtual display still cloned after {} separation attempts; skipping screen layout",
              kMaxCloneSeparationAttempts);
    return false;
  }
  cloneSeparationAttempts_ = 0;

  // 4. The monitors; the virtual ones by wire id.
  const std::vector<MonitorInfo> monitors = DisplayTools::EnumerateMonitors(log_);
  // These point into monitors, which must stay alive and unmodified until the end of the pass.
  std::vector<const MonitorInfo*> virtuals;
  for (const auto& m : monitors)
    if (m.isVirtual) virtuals.push_back(&m);
  std::stable_sort(virtuals.begin(), virtuals.end(), [](const auto* a, const auto* b) {
    return ParseVirtualDisplayWireId(a->id) < ParseVirtualDisplayWireId(b->id);
  });

  // 5. None: the physical displays come back.
  if (virtuals.empty()) {
    // Forgetting the keys makes the next virtual monitor count as a new topology, even under a
    // wire id used before.
    lastAppliedKeys_.clear();
    if (lastVirtualMonitorCount_ != 0) changed = true;
    lastVirtualMonitorCount_ = 0;
    std::vector<std::shared_ptr<VirtualDisplayWin>> live;
    for (const auto& weak : displays_)
      if (auto d = weak.lock()) live.push_back(std::move(d));
    if (!live.empty()) {
      log_->Log(Logger::Info,
                "Wedge detected: {} live VirtualDisplay objects but OS topology has zero virtual "
                "monitors",
                live.size());
      if (log_->IsEnabled(Logger::Debug))
        for (const auto& d : live)
          log_->Log(Logger::Debug, "  wedged VD wireId={} modeCount={}", d->WireId(),
                    d->GetModes().size());
    }
    // Live display objects without any virtual monitor also lead to a restore, even if no virtual
    // layout was ever applied, so that the user is not left without a screen.
    if (virtualLayoutApplied_ || !live.empty()) {
      if (live.empty()) log_->Log(Logger::Debug, "No virtual monitors. Restoring displays.");
      // Gives up the temporary strong references first, so that this pass no longer keeps displays
      // alive when the restore goes on to release the lock.
      live.clear();
      OnPhysicalDisplaysRestored(DisplayTools::ResetDisplaySettings());
    }
    return changed;
  }

  // 6. Virtual monitors present.
  log_->Log(Logger::Debug, "Applying Screen Layout now. Number of monitors: {}", monitors.size());
  // Set before anything is touched, so that a pass failing halfway still leaves the manager bound
  // to restore the physical displays.
  MarkVirtualLayoutApplied();

  std::vector<AppliedKey> keys;
  for (const auto* m : virtuals)
    keys.push_back(AppliedKey{creationCounter_, ParseVirtualDisplayWireId(m->id)});
  // A change of the creation counter alone makes the keys differ, even with the same wire ids.
  // While they are equal, the primary monitor and the positions are left as they are; physical
  // monitors are disconnected either way.
  const bool topologyChanged = keys != lastAppliedKeys_;
  const MonitorInfo& first = *virtuals.front();
  // Taken from the enumeration made before SetPrimaryMonitor, so a first monitor that was not
  // primary gets its positions applied in this pass as well.
  const bool firstWasPrimary = (first.monitorInfo.dwFlags & win32::MONITORINFOF_PRIMARY) != 0;

  if (topologyChanged && !DisplayTools::SetPrimaryMonitor(DeviceName(first)))
    log_->Log(Logger::Error, "Could not set primary");

  for (const auto& m : monitors) {
    if (m.isVirtual) continue;
    const std::u16string device = DeviceName(m);
    log_->Log(Logger::Debug, "Disabling monitor: {}", WideToUtf8(device));
    if (!DisplayTools::DisconnectDisplay(device)) {
      log_->Log(Logger::Error, "Could not disable: {}", WideToUtf8(device));
      retry = true;
    }
    changed = true;
  }

  std::vector<VirtualDisplayLayout::Size> sizes;
  std::vector<bool> byRect;
  for (const auto* m : virtuals) {
    int32_t width = static_cast<int32_t>(m->currentMode.dmPelsWidth);
    int32_t height = static_cast<int32_t>(m->currentMode.dmPelsHeight);
    // Without a usable current mode the monitor rectangle supplies the size: left 1920 and right
    // 3200 give a width of 1280.
    const bool fallback = width <= 0 || height <= 0;
    if (fallback) {
      const auto& r = m->monitorInfo.rcMonitor;
      width = r.right - r.left;
      height = r.bottom - r.top;
    }
    sizes.push_back({width, height});
    byRect.push_back(fallback);
  }
  VirtualDisplayLayout::Result layout = layout_->Layout(sizes);
  if (!layout.positions.empty()) {
    // A copy, because the loop overwrites the front element first; a reference would turn to (0,
    // 0) and leave the others unshifted. Positions (100, 50) and (2020, 50) become (0, 0) and
    // (1920, 0), which puts the primary at the origin.
    const auto origin = layout.positions.front();
    for (auto& p : layout.positions) p = {p.x - origin.x, p.y - origin.y};
  }
  for (size_t i = 0; i < virtuals.size(); ++i)
    if (byRect[i])
      log_->Log(Logger::Info, "Using monitor rect fallback for: {}",
                WideToUtf8(DeviceName(*virtuals[i])));

  bool positionsDiffer = false;
  for (size_t i = 0; i < virtuals.size() && i < layout.positions.size(); ++i) {
    const auto* m = virtuals[i];
    // The position comes from the same source as the size, since a mode without a size is not
    // relied on for its position either.
    const VirtualDisplayLayout::Position current =
        byRect[i] ? VirtualDisplayLayout::Position{m->monitorInfo.rcMonitor.left,
                                                   m->monitorInfo.rcMonitor.top}
                  : VirtualDisplayLayout::Position{m->currentMode.dmPosition.x,
                                                   m->currentMode.dmPosition.y};
    if (current != layout.positions[i]) positionsDiffer = true;
  }

  if (topologyChanged && (positionsDiffer || !firstWasPrimary)) {
    changed = true;
    log_->Log(Logger::Debug, "Applying virtual monitor layout: frame {}x{} for {} monitors",
              layout.frame.width, layout.frame.height, virtuals.size());
    std::vector<DisplayTools::MonitorPosition> positions;
    for (size_t i = 0; i < virtuals.size() && i < layout.positions.size(); ++i) {
      const std::u16string device = DeviceName(*virtuals[i]);
      const auto& p = layout.positions[i];
      log_->Log(Logger::Debug, "Setting monitor position: {} to {}", WideToUtf8(device),
                fmt::format("(x:{}, y:{})", p.x, p.y));
      positions.push_back({device, p.x, p.y});
    }
    if (!DisplayTools::ApplyMonitorPositions(positions)) {
      log_->Log(Logger::Error, "Could not set monitor positions");
      retry = true;
    }
  }

  // Leaves without storing the keys, so the next pass still sees a changed topology and tries the
  // primary and the positions again.
  if (retry) {
    log_->Log(Logger::Debug, "Retrying apply due to error");
    layoutNeeded_();
    return false;
  }
  // The keys are stored only by a pass that found nothing to correct. The pass that disconnects a
  // physical monitor leaves them alone, and a later one that finds everything in place settles
  // them. The monitor count is compared afterwards so that a new count does not prevent this.
  if (topologyChanged && !changed) lastAppliedKeys_ = keys;
  if (static_cast<int32_t>(virtuals.size()) != lastVirtualMonitorCount_) {
    lastVirtualMonitorCount_ = static_cast<int32_t>(virtuals.size());
    changed = true;
  }
  return changed;
}

// Returns whether a retry was scheduled. On failure virtualLayoutApplied_ is not cleared, so the
// retry gets past the check in ReconfigureVirtualDisplays. With a limit of N, failures 1 to N
// schedule a retry, failure N + 1 logs the error, and further ones are silent.
bool VirtualDisplayManagerWin::OnPhysicalDisplaysRestored(bool restored) {
  if (restored) {
    virtualLayoutApplied_ = false;
    restoreAttempts_ = 0;
    delayed_.Cancel();
    // A requested release of the lock waits until the physical displays are back.
    if (releaseRequested_) ReleaseLockIfUnused();
    return false;
  }
  ++restoreAttempts_;
  if (restoreAttempts_ <= kMaxRestoreRetries) {
    log_->Log(Logger::Info, "Restoring physical displays failed (attempt {}), retrying",
              restoreAttempts_);
    delayed_.RunAsync([this] { ReconfigureVirtualDisplays(); }, kRetryDelay);
    return true;
  }
  if (restoreAttempts_ == kMaxRestoreRetries + 1)
    log_->Log(Logger::Error,
              "Could not restore physical displays after {} attempts; waiting for a display "
              "change",
              restoreAttempts_);
  return false;
}

void VirtualDisplayManagerWin::MarkVirtualLayoutApplied() {
  virtualLayoutApplied_ = true;
  // With a release requested and the device closed, the virtual monitors still listed should be on
  // their way out, so another pass is scheduled to restore the displays. Otherwise the virtual
  // layout is wanted and a pending restore retry is dropped.
  if (releaseRequested_ && !device_) {
    delayed_.RunAsync([this] { ReconfigureVirtualDisplays(); }, kRetryDelay);
  } else {
    restoreAttempts_ = 0;
    delayed_.Cancel();
  }
}

}  // namespace zarn
