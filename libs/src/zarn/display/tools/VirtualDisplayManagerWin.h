#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win32/Types.h"
#include "zarn/base/DebouncedCancelableRunner.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/display/screens/VirtualDisplayLayout.h"
#include "zarn/display/tools/VirtualDisplayManager.h"
#include "zarn/platform/win/core/OSVersion.h"

namespace zarn {

class ScreenChangeNotifyWin;
class SystemWakeWin;
class VirtualMonitorDevice;

// A virtual monitor of the virtual monitor driver, named "vd.{wire id}". Made only by
// VirtualDisplayManagerWin::CreateDisplay and held by shared pointer; used on the manager's runner.
class VirtualDisplayWin : public VirtualDisplay {
 public:
  VirtualDisplayWin(uint32_t wireId, const LogComponentPtr& parent);
  // Emits destroyed first.
  ~VirtualDisplayWin() override;

  // An empty list is refused; a list that only drops modes changes nothing; otherwise the list
  // is replaced and modesChanged emitted.
  bool SetModes(const std::vector<VirtualDisplayMode>& modes) override;
  // As SetModes, keeping `modes` itself rather than a copy.
  bool ShareModes(SharedVirtualDisplayModes modes);
  std::vector<VirtualDisplayMode> GetModes() override { return *modes_; }
  std::string GetName() override { return name_; }
  // Whether the current list is not empty and holds every requested mode.
  bool HasModes(const std::vector<VirtualDisplayMode>& modes) override;
  uint32_t WireId() const { return wireId_; }

 private:
  // An empty list is refused, with a line.
  bool AcceptsModes(size_t count);

  uint32_t wireId_;

 public:
  signals::signal<void()> modesChanged;
  signals::signal<void()> destroyed;

 private:
  SharedVirtualDisplayModes modes_ = std::make_shared<const std::vector<VirtualDisplayMode>>();
  std::string name_;
  LogComponentPtr log_;
};

// The screen id's wire id: "vd." and a decimal unsigned 32-bit number, in full; else UINT32_MAX.
uint32_t ParseVirtualDisplayWireId(const std::string& screenId);

// The virtual monitors of a Windows session: publishes the live displays to the driver's record
// (100 ms after a change), keeps the display awake while any lives, arranges the screens once
// Windows has brought the monitors up (50 ms after a display change), and guards the machine-wide
// right to own virtual monitors with a named event. No thread of its own: every call, slot and
// delayed task runs on the owner's runner.
class VirtualDisplayManagerWin : public VirtualDisplayManager {
 public:
  static constexpr char kLockName[] = "com.tevlo.vdisplays";
  static constexpr TimeVal kDriverUpdateDelay = TimeVal(0, 100'000);
  static constexpr TimeVal kLayoutDelay = TimeVal(0, 50'000);
  static constexpr TimeVal kRetryDelay = TimeVal(5, 0);
  static constexpr uint32_t kMaxClassificationAttempts = 5;
  static constexpr uint32_t kMaxCloneSeparationAttempts = 5;
  static constexpr uint32_t kMaxRestoreRetries = 6;
  static constexpr int kMaxVirtualDisplays = 8;

  // An empty layout becomes the packed layout within 8192 x 8192.
  VirtualDisplayManagerWin(const LogComponentPtr& parent, ThreadRunner* runner,
                           std::unique_ptr<VirtualDisplayLayout> layout);
  ~VirtualDisplayManagerWin() override;
  VirtualDisplayManagerWin(const VirtualDisplayManagerWin&) = delete;
  VirtualDisplayManagerWin& operator=(const VirtualDisplayManagerWin&) = delete;

  using VirtualDisplayManager::CreateDisplay;
  // `name` is not used: the display is named after its wire id.
  std::shared_ptr<VirtualDisplay> CreateDisplay(const std::string& name, uint32_t wireId,
                                                SharedVirtualDisplayModes modes) override;
  bool AcquireGlobalLock(LockFailedReason* reason) override;
  void ReleaseGlobalLock() override;
  bool SupportsDynamicModes() override { return false; }
  void OnRemoveAllDisplays() override {}
  bool QuerySessionState() override;

  // 8 when the installer recorded the driver ("VirtualGraphicsDriverPresent" = 1), else 0.
  // Read on every call.
  static int MaxVirtualDisplays();
  // Install and uninstall tasks: stage the driver package (Windows 10 build 16299 on) and note
  // it for MaxVirtualDisplays; remove the device and the package.
  static bool StageDriver(const std::string& infPath);
  static bool StageDriver(const std::string& infPath, const OSVersionInfo& os);
  static bool RemoveDriver();

  // The layout pass: the layout-needed handler and the target of every delayed re-run.
  void ReconfigureVirtualDisplays();
  // One pass; true when the screens were changed.
  bool ApplyScreenLayout();
  // Bookkeeping after restoring the physical displays; true when a retry was scheduled.
  bool OnPhysicalDisplaysRestored(bool restored);
  void MarkVirtualLayoutApplied();

  void UpdateDriverMonitors();
  void ReleaseLockIfUnused();
  void SetDisplayKeepAwake(bool on);

  bool HoldsGlobalLock() const { return lock_ && lock_->event != nullptr; }
  bool HasDevice() const { return device_ != nullptr; }
  bool IsVirtualLayoutApplied() const { return virtualLayoutApplied_; }
  bool KeepsDisplayAwake() const;

 private:
  struct GlobalLock {
    win32::HANDLE event = nullptr;
    std::u16string name;
  };
  struct AppliedKey {
    uint64_t creation = 0;
    uint32_t wireId = 0;
    friend bool operator==(const AppliedKey&, const AppliedKey&) = default;
  };

  size_t LiveDisplayCount() const;

  LogComponentPtr log_;
  std::unique_ptr<VirtualDisplayLayout> layout_;
  std::vector<std::weak_ptr<VirtualDisplayWin>> displays_;
  std::unique_ptr<VirtualMonitorDevice> device_;
  ThreadRunner* runner_;
  std::string lockName_ = kLockName;
  std::optional<GlobalLock> lock_;
  bool releaseRequested_ = false;
  std::unique_ptr<ScreenChangeNotifyWin> notifier_;
  std::unique_ptr<SystemWakeWin> keepAwake_;
  int32_t lastVirtualMonitorCount_ = 0;
  uint64_t creationCounter_ = 0;
  std::vector<AppliedKey> lastAppliedKeys_;
  bool virtualLayoutApplied_ = false;
  uint32_t cloneSeparationAttempts_ = 0;
  uint32_t classificationAttempts_ = 0;
  SignalConnections connections_;
  DebouncedCancelableRunner delayed_;
  uint32_t restoreAttempts_ = 0;
  signals::signal<void()> monitorsChanged_;
  signals::signal<void()> layoutNeeded_;
};

}  // namespace zarn
