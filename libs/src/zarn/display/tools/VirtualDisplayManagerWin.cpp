/*
 * Publishes a session's virtual monitors to the driver and guards the right to own them.
 * CreateDisplay returns a shared display and keeps a weak reference, so callers decide how long a
 * monitor lives. A display's mode change or destruction goes through monitorsChanged_ to
 * UpdateDriverMonitors, which rebuilds the entries from the displays still alive. Screen changes
 * go through layoutNeeded_ to the layout pass. Releasing the lock may be deferred until no display
 * lives, the device is closed and the virtual layout is no longer applied. The static driver tasks
 * need no manager.
 */
#include "zarn/display/tools/VirtualDisplayManagerWin.h"

#include <algorithm>
#include <charconv>

#include "win32/Errors.h"
#include "win32/Registry.h"
#include "win32/Sessions.h"
#include "win32/Sync.h"
#include "win32/Windows.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/display/tools/DisplayTopology.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"
#include "zarn/display/tools/VirtualMonitorRuntimeSettings.h"
#include "zarn/platform/win/core/DriverSetup.h"
#include "zarn/platform/win/core/ScreenChangeNotify.h"
#include "zarn/platform/win/core/SystemWake.h"

namespace zarn {
namespace {

// StageDriver writes this key and value and MaxVirtualDisplays reads them, so both must keep using
// the same names.
constexpr char16_t kConnectKey[] = u"Software\\Zarn Desktop\\Connect";
constexpr char16_t kDriverPresentValue[] = u"VirtualGraphicsDriverPresent";
constexpr char kDriverHardwareId[] = "ZarnVirtualMonitors";
constexpr char kDriverDeviceNode[] = "SWD\\ZarnVirtualMonitors\\ZarnVirtualMonitors";
constexpr char kDriverName[] = "Zarn Desktop Virtual Monitor";
constexpr uint32_t kInvalidWireId = UINT32_MAX;

// Multiset inclusion: every mode of `wanted` is in `have`, as often as it is wanted.
bool Includes(std::vector<VirtualDisplayMode> have, std::vector<VirtualDisplayMode> wanted) {
  const auto less = [](const VirtualDisplayMode& a, const VirtualDisplayMode& b) { return a < b; };
  // std::includes needs both lists sorted by the same order; the parameters are copies, so the
  // callers' lists stay as they are. Having {A, B, B} includes {B, B} but not {A, A}.
  std::sort(have.begin(), have.end(), less);
  std::sort(wanted.begin(), wanted.end(), less);
  return std::includes(have.begin(), have.end(), wanted.begin(), wanted.end(), less);
}

const LogComponentPtr& DriverLog() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("virtdisp", {});
  return log;
}

}  // namespace

// ---- VirtualDisplay ----

bool VirtualDisplay::HasModes(const std::vector<VirtualDisplayMode>& modes) {
  // Sorting copies makes order irrelevant while duplicates still count: {A, B} equals {B, A}, but
  // {A, A, B} differs from {A, B}.
  auto mine = GetModes();
  auto theirs = modes;
  const auto less = [](const VirtualDisplayMode& a, const VirtualDisplayMode& b) { return a < b; };
  std::sort(mine.begin(), mine.end(), less);
  std::sort(theirs.begin(), theirs.end(), less);
  return mine == theirs;
}

VirtualDisplayWin::VirtualDisplayWin(uint32_t wireId, const LogComponentPtr& parent)
    : wireId_(wireId), name_(fmt::format("vd.{}", wireId)), log_(parent->CreateChild("vdisp")) {}

// By now the weak references to this display have expired, so a handler that walks the manager's
// list no longer finds it.
VirtualDisplayWin::~VirtualDisplayWin() { destroyed(); }

bool VirtualDisplayWin::SetModes(const std::vector<VirtualDisplayMode>& modes) {
  if (!AcceptsModes(modes.size())) return false;
  // The override tests inclusion, not equality. Holding {A, B}, a request for {A} succeeds and
  // keeps both, while {B, C} replaces the list with {B, C}; nothing is merged.
  if (!HasModes(modes)) {
    modes_ = std::make_shared<const std::vector<VirtualDisplayMode>>(modes);
    modesChanged();
  }
  return true;
}

bool VirtualDisplayWin::ShareModes(SharedVirtualDisplayModes modes) {
  // A null list counts as empty and is refused here, before it is dereferenced below.
  if (!AcceptsModes(modes ? modes->size() : 0)) return false;
  if (!HasModes(*modes)) {
    modes_ = std::move(modes);
    modesChanged();
  }
  return true;
}

bool VirtualDisplayWin::AcceptsModes(size_t count) {
  if (count != 0) return true;
  log_->Log(Logger::Error, "SetModes called with an empty mode list — rejecting");
  return false;
}

bool VirtualDisplayWin::HasModes(const std::vector<VirtualDisplayMode>& modes) {
  // Without the emptiness test an empty request would count as included in an empty list.
  return !modes_->empty() && Includes(*modes_, modes);
}

uint32_t ParseVirtualDisplayWireId(const std::string& screenId) {
  constexpr std::string_view kPrefix = "vd.";
  // The prefix alone, "vd.", is refused too, so there is at least one character to read below.
  if (screenId.size() <= kPrefix.size() || screenId.compare(0, kPrefix.size(), kPrefix) != 0)
    return kInvalidWireId;
  const char* begin = screenId.data() + kPrefix.size();
  const char* end = screenId.data() + screenId.size();
  if (*begin < '0' || *begin > '9') return kInvalidWireId;  // no sign, no blank
  uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // Rejects overflow, as in "vd.4294967296", and trailing characters, as in "vd.12x", where
  // parsing stops at the x.
  if (ec != std::errc() || ptr != end) return kInvalidWireId;
  return value;
}

// ---- The manager ----

VirtualDisplayManagerWin::VirtualDisplayManagerWin(const LogComponentPtr& parent,
                                                   ThreadRunner* runner,
                                                   std::unique_ptr<VirtualDisplayLayout> layout)
    : log_(parent->CreateChild("vdisp")),
      layout_(layout ? std::move(layout)
                     : std::make_unique<PackedVirtualDisplayLayout>(8192, 8192)),
      runner_(runner),
      connections_(runner, "vdis"),
      delayed_(runner) {
  connections_.Add(monitorsChanged_.connect(SignalConnections::AsyncDebouncedWithLifetimeCheck(
      connections_, [this] { UpdateDriverMonitors(); }, kDriverUpdateDelay)));
}

VirtualDisplayManagerWin::~VirtualDisplayManagerWin() {
  // The sources of work are stopped before the members they use are freed. Displays are owned by
  // the callers and may outlive the manager, so their connections must be cut as well.
  layoutNeeded_.disconnect_all();
  monitorsChanged_.disconnect_all();
  delayed_.Cancel();
  connections_.DisconnectAll(false);
  keepAwake_.reset();
  notifier_.reset();
  if (lock_ && lock_->event) {
    win32::CloseHandle(lock_->event);
    lock_->event = nullptr;
  }
  device_.reset();
  // With the virtual layout applied the physical monitors are detached; once the device has
  // gone so have the virtual ones, and nothing would be left on screen. Put the stored
  // arrangement back.
  if (virtualLayoutApplied_) {
    log_->Log(Logger::Info, "Restoring physical displays on shutdown");
    DisplayTools::ResetDisplaySettings();
  }
}

size_t VirtualDisplayManagerWin::LiveDisplayCount() const {
  // Expired entries stay in the list until the next UpdateDriverMonitors, so its size may exceed
  // the number of live displays.
  return static_cast<size_t>(std::count_if(displays_.begin(), displays_.end(),
                                           [](const auto& d) { return !d.expired(); }));
}

bool VirtualDisplayManagerWin::KeepsDisplayAwake() const {
  return keepAwake_ && keepAwake_->KeepsAwake();
}

std::shared_ptr<VirtualDisplay> VirtualDisplayManagerWin::CreateDisplay(
    const std::string&, uint32_t wireId, SharedVirtualDisplayModes modes) {
  // Screen changes are followed from the first display on. The slots are connected before Start so
  // that an early notification is not lost.
  if (!notifier_) {
    notifier_ = std::make_unique<ScreenChangeNotifyWin>(log_);
    connections_.Add(layoutNeeded_.connect(SignalConnections::AsyncDebouncedWithLifetimeCheck(
        connections_, [this] { ReconfigureVirtualDisplays(); }, kLayoutDelay)));
    connections_.Add(notifier_->DisplayChanged.connect(
        SignalConnections::AsyncWithLifetimeCheck(connections_, [this] { layoutNeeded_(); })));
    notifier_->Start();
  }
  // Each new display gives the layout pass its full number of attempts again, whatever earlier
  // displays used up.
  cloneSeparationAttempts_ = 0;
  classificationAttempts_ = 0;
  auto display = std::make_shared<VirtualDisplayWin>(wireId, log_);
  // The modes are set before modesChanged is connected, so this first list does not reach the
  // manager as a change; the explicit monitorsChanged_() below requests the publication.
  display->ShareModes(std::move(modes));
  connections_.Add(display->modesChanged.connect(
      SignalConnections::AsyncWithLifetimeCheck(connections_, [this] { monitorsChanged_(); })));
  connections_.Add(display->destroyed.connect(
      SignalConnections::AsyncWithLifetimeCheck(connections_, [this] { monitorsChanged_(); })));
  // The slot runs later on the runner, so it finds the display although the display is added to
  // the list after this call.
  monitorsChanged_();
  displays_.push_back(display);
  ++creationCounter_;
  SetDisplayKeepAwake(true);
  return display;
}

void VirtualDisplayManagerWin::UpdateDriverMonitors() {
  // Tracked apart from the entries: a display skipped for its wire id is not published, but still
  // keeps the screen awake.
  bool anyAlive = false;
  std::vector<VirtualMonitorEntry> entries;
  for (const auto& weak : displays_) {
    const auto display = weak.lock();
    if (!display) continue;
    anyAlive = true;
    if (display->WireId() == kInvalidWireId) {
      log_->Log(Logger::Error,
                "Skipping VD with wire id UINT32_MAX — would wrap to MONITOR_UID_INVALID at "
                "driver boundary");
      continue;
    }
    // The driver's uid is the wire id plus one: 0 becomes 1, and UINT32_MAX would wrap to 0, hence
    // the check above.
    entries.push_back(MakeVirtualMonitorEntry(display->WireId() + 1, display->GetModes()));
  }
  // Forget the displays that have gone.
  std::erase_if(displays_, [](const auto& d) { return d.expired(); });
  SetDisplayKeepAwake(anyAlive);
  if (!device_) {
    if (entries.empty()) {
      ReleaseLockIfUnused();
      return;
    }
    device_ = std::make_unique<VirtualMonitorDevice>(log_);
    // A device that failed to open is dropped, so the next update tries again from the start.
    if (!device_->Create("")) {
      log_->Log(Logger::Error, "Could not initialize display control");
      device_.reset();
      return;
    }
  }
  log_->Log(Logger::Debug, "Setting config for monitors: {}", entries.size());
  if (log_->IsEnabled(Logger::Trace)) {
    for (const auto& e : entries) {
      const auto valid =
          std::count_if(std::begin(e.resolutions), std::end(e.resolutions),
                        [](const auto& r) { return IsValidVirtualMonitorResolution(r); });
      log_->Log(Logger::Trace, "  UID={} resolutions={}", e.uid, valid);
    }
  }
  // With a device open, an empty list is written too, so that the record does not keep monitors
  // whose displays have gone.
  if (device_->HasDevice()) device_->WriteSettings(entries);
  ReleaseLockIfUnused();
}

void VirtualDisplayManagerWin::SetDisplayKeepAwake(bool on) {
  if (keepAwake_ && keepAwake_->KeepsAwake() == on) return;
  if (!keepAwake_) keepAwake_ = std::make_unique<SystemWakeWin>(log_, runner_, true);
  log_->Log(Logger::Info, "{} display keep-awake", on ? "Starting" : "Stopping");
  keepAwake_->SetKeepAwake(on);
}

bool VirtualDisplayManagerWin::AcquireGlobalLock(LockFailedReason* reason) {
  if (!lock_) lock_ = GlobalLock{nullptr, u"Global\\" + Utf8ToWide(lockName_)};
  if (!lock_->event) {
    // The existence of the named event is the lock; it is never signalled. For an existing name
    // the call still returns a handle, and only the last error shows that someone else made it.
    // That handle must be closed, or it would keep the name taken after the owner has let go.
    win32::HANDLE event =
        win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, lock_->name.c_str());
    const win32::DWORD error = win32::GetLastError();
    if (!event || error == win32::ERROR_ALREADY_EXISTS) {
      if (event) win32::CloseHandle(event);
      if (reason) *reason = LockFailedReason::HeldElsewhere;
      return false;
    }
    lock_->event = event;
  }
  // Acquiring again while the event is held succeeds and withdraws a release still waiting.
  releaseRequested_ = false;
  if (reason) *reason = LockFailedReason::None;
  return true;
}

void VirtualDisplayManagerWin::ReleaseGlobalLock() {
  // The request is remembered: if displays still live, the update after the last one's destruction
  // calls ReleaseLockIfUnused again and completes it.
  releaseRequested_ = true;
  ReleaseLockIfUnused();
}

void VirtualDisplayManagerWin::ReleaseLockIfUnused() {
  if (!releaseRequested_ || !HoldsGlobalLock()) return;
  if (LiveDisplayCount() != 0) return;
  // The device goes before the event, so another process cannot take the lock while this one still
  // has the device open.
  if (device_) {
    log_->Log(Logger::Info, "Closing the virtual display device");
    device_.reset();
  }
  if (virtualLayoutApplied_) {
    // The restoring pass releases the lock once the physical displays are back.
    delayed_.RunAsync([this] { ReconfigureVirtualDisplays(); }, kRetryDelay);
    return;
  }
  releaseRequested_ = false;
  log_->Log(Logger::Info, "Releasing global virtual display lock");
  win32::CloseHandle(lock_->event);
  lock_->event = nullptr;
}

bool VirtualDisplayManagerWin::QuerySessionState() {
  win32::DWORD session = 0;
  // A session state that cannot be read counts as allowed, here and in the query below.
  if (!win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &session)) {
    log_->Log(Logger::Error, "ProcessIdToSessionId failed: {}", win32::GetLastError());
    return true;
  }
  win32::LPWSTR buffer = nullptr;
  win32::DWORD bytes = 0;
  if (!win32::WTSQuerySessionInformationW(win32::WTS_CURRENT_SERVER_HANDLE, session,
                                          win32::WTSSessionInfoEx, &buffer, &bytes) ||
      buffer == nullptr || bytes < sizeof(win32::WTSINFOEXW)) {
    log_->Log(Logger::Error, "Could not read session {} info: {}", session, win32::GetLastError());
    if (buffer) win32::WTSFreeMemory(buffer);
    return true;
  }
  const auto* info = reinterpret_cast<const win32::WTSINFOEXW*>(buffer);
  // Both answers are copied out before the buffer is freed. A locked session with a user is then
  // allowed without the desktop test, so a logon desktop refuses only an unlocked one.
  const bool noUser = info->Data.UserName[0] == 0;
  const bool locked = info->Data.SessionFlags == win32::WTS_SESSIONSTATE_LOCK;
  win32::WTSFreeMemory(buffer);
  if (noUser) return false;
  if (locked) return true;
  return !IsInputDesktopLogon(*log_);
}

int VirtualDisplayManagerWin::MaxVirtualDisplays() {
  win32::HKEY key = nullptr;
  if (win32::RegOpenKeyExW(win32::HKEY_LOCAL_MACHINE, kConnectKey, 0, win32::KEY_READ, &key) !=
      win32::ERROR_SUCCESS)
    return 0;
  win32::DWORD type = 0;
  win32::DWORD value = 0;
  win32::DWORD size = sizeof(value);
  const bool read = win32::RegQueryValueExW(key, kDriverPresentValue, nullptr, &type,
                                            reinterpret_cast<win32::BYTE*>(&value),
                                            &size) == win32::ERROR_SUCCESS;
  win32::RegCloseKey(key);
  // Type, size and value must all match: a string "1" or a DWORD of 2 gives 0, like a missing key.
  return read && type == win32::REG_DWORD && size == sizeof(value) && value == 1
             ? kMaxVirtualDisplays
             : 0;
}

bool VirtualDisplayManagerWin::StageDriver(const std::string& infPath) {
  return StageDriver(infPath, GetOSVersion());
}

bool VirtualDisplayManagerWin::StageDriver(const std::string& infPath, const OSVersionInfo& os) {
  // Version 10 build 16299 and any major version above 10 pass; 10 with build 15063 is refused
  // before anything is changed.
  if (!(os.majorVersion > 10 || (os.majorVersion == 10 && os.buildNumber >= 16299))) return false;
  const auto& log = DriverLog();
  log->Log(Logger::Info, "Staging virtual display driver from {}", infPath);
  if (!PnputilAddDriver(infPath)) {
    log->Log(Logger::Error, "Failed to stage virtual display driver");
    return false;
  }
  log->Log(Logger::Info, "Updating virtual display driver on existing devices (hwid: {})",
           kDriverHardwareId);
  if (!UpdateExistingDevicesDriver(infPath, kDriverHardwareId)) {
    log->Log(Logger::Error, "Failed to update virtual display driver on existing devices");
    return false;
  }
  win32::HKEY key = nullptr;
  // The marker is written last, so a failed step above never records the driver as present.
  if (win32::RegCreateKeyExW(win32::HKEY_LOCAL_MACHINE, kConnectKey, 0, nullptr,
                             win32::REG_OPTION_NON_VOLATILE, win32::KEY_WRITE, nullptr, &key,
                             nullptr) != win32::ERROR_SUCCESS)
    return false;
  const win32::DWORD one = 1;
  const bool set = win32::RegSetValueExW(key, kDriverPresentValue, 0, win32::REG_DWORD,
                                         reinterpret_cast<const win32::BYTE*>(&one),
                                         sizeof(one)) == win32::ERROR_SUCCESS;
  win32::RegCloseKey(key);
  return set;
}

bool VirtualDisplayManagerWin::RemoveDriver() {
  // Whatever comes of this, the package is still looked for, so a device already gone does not
  // stop the clean-up.
  UninstallDevice(kDriverDeviceNode);
  // Windows gives a staged package its own published name, so it has to be looked up before it can
  // be deleted.
  const std::string published = FindPublishedInfByDeviceName(kDriverName);
  if (published.empty()) {
    DriverLog()->Log(Logger::Info, "No published virtual display driver package found");
    return false;
  }
  return PnputilDeleteDriver(published);
}

}  // namespace zarn
