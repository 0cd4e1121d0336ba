/*
 * Polls a settings record in the registry from a background thread and turns the differences from
 * the last accepted record into unplug, create and re-plug calls on the adapter.
 * SettingsUpdaterThreadRun starts the loop in DoSettingsThread, and each pass through
 * ReloadSettings reads, checks, compares, publishes the record in current_ and then acts on the
 * difference. state_ carries the stop request to the loop and to the long waits of a re-plug, and
 * the exit back to Stop. The adapter pointer is read without a lock, so SetAdapter belongs before
 * the thread start.
 */
#include "zarn/drivers/win/virtualdisplay/Driver/DriverSettingManager.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "win32/Display.h"
#include "win32/Registry.h"
#include "win32/Time.h"
#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"
#include "zarn/drivers/win/virtualdisplay/Driver/ZarnIndirectDeviceAdapter.h"

namespace {

// A byte compare of the whole table, so the same modes in another order count as a change.
bool SameModes(const RuntimeMonitorEntry& a, const RuntimeMonitorEntry& b) {
  return std::memcmp(a.modes, b.modes, sizeof a.modes) == 0;
}

bool HasValidMode(const RuntimeMonitorEntry& entry) {
  for (const RuntimeModeEntry& mode : entry.modes)
    if (IsValidMode(mode)) return true;
  return false;
}

}  // namespace

RuntimeSettingsRecord DefaultRuntimeSettings() {
  RuntimeSettingsRecord record;
  // Clears every byte first, since ReloadSettings compares whole records with memcmp and no byte
  // may be left undefined.
  std::memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.version = kRuntimeSettingsVersion;
  for (RuntimeMonitorEntry& entry : record.monitors) {
    for (RuntimeModeEntry& mode : entry.modes) mode = {0, 0, 60};
    entry.hardwareCursor = 1;
  }
  return record;
}

bool IsLiveEntry(const RuntimeMonitorEntry& entry) { return entry.uid != 0 && HasValidMode(entry); }

std::string DriverBuildDate() {
  // __DATE__ pads a one-digit day with a blank: "Mar  2 2026".
  const char* date = __DATE__;
  // For "Mar  2 2026", atoi at offset 4 skips the blank and yields 2, and offset 7 is where the
  // year starts.
  return fmt::format("{} {} {}", std::string(date, 3), std::atoi(date + 4), date + 7);
}

std::string DriverBuildTime() { return __TIME__; }

void DumpSettings(const std::string& title, const RuntimeSettingsRecord& record) {
  constexpr const char* kFunction = "DumpSettings";
  ZVD_TRACE(kFunction, "------{}---------", title);
  ZVD_TRACE(kFunction, "Version number : {}", uint32_t{record.version});
  ZVD_TRACE(kFunction, "Size : {}", uint32_t{record.size});
  ZVD_TRACE(kFunction, "Log file path : {}", LogPathOf(record));
  for (const RuntimeMonitorEntry& entry : record.monitors) {
    if (entry.uid == 0) continue;
    ZVD_TRACE(kFunction, "Monitor UID : {}", uint32_t{entry.uid});
    ZVD_TRACE(kFunction, "Monitor enable hardware cursor : {}", uint32_t{entry.hardwareCursor});
    for (size_t i = 0; i < kRuntimeModeCount; ++i) {
      const RuntimeModeEntry mode = entry.modes[i];
      // A slot is skipped when both sides are 0; one with a single zero side is still logged, so a
      // half-filled mode shows up.
      if (mode.width == 0 && mode.height == 0) continue;
      ZVD_TRACE(kFunction, "  Monitor resolution {} : {}x{}, {} Hz", i, uint32_t{mode.width},
                uint32_t{mode.height}, uint32_t{mode.refreshRate});
    }
  }
  ZVD_TRACE(kFunction, "------END {}---------", title);
}

// Starting from a record without uids makes every live entry of the first accepted record an
// arrival.
DriverSettingManager::DriverSettingManager() : current_(DefaultRuntimeSettings()) {}

// A std::thread destroyed while still joinable ends the process, so the join in Stop has to come
// first.
DriverSettingManager::~DriverSettingManager() { Stop(); }

bool DriverSettingManager::SettingsUpdaterThreadRun() {
  constexpr const char* kFunction = "DriverSettingManager::SettingsUpdaterThreadRun";
  SettingsThreadState state = state_.load();
  // Running is set before the thread exists: a Stop from now on waits for it.
  while (state == Idle || state == Exited) {
    // On failure the exchange loads the present value into state and the loop decides again; the
    // weak form may also fail for no reason. On success state keeps the earlier value, Idle or
    // Exited, which the check below and the catch block use.
    if (state_.compare_exchange_weak(state, Running)) break;
  }
  if (state != Idle && state != Exited) {
    ZVD_ERROR(kFunction, "There should be only 1 thread running at a time. State {}",
              static_cast<uint32_t>(state));
    return false;
  }
  // Assigning to a joinable std::thread would terminate the process. The wait is short, as Exited
  // is set near the end of the thread function.
  if (thread_.joinable()) thread_.join();  // an earlier thread that has ended
  try {
    thread_ = std::thread([this] { DoSettingsThread(); });
  } catch (const std::system_error& error) {
    // Puts the earlier state back, so that a later call can try again.
    state_ = state;
    ZVD_ERROR(kFunction, "Could not create thread. Error {}", error.code().value());
    return false;
  }
  ZVD_TRACE(kFunction, "Created thread to monitor setting changes");
  return true;
}

// Must not be called on the settings thread, which would wait for itself. A second call finds
// Exited and nothing to join, and returns.
void DriverSettingManager::Stop() {
  constexpr const char* kFunction = "DriverSettingManager::Stop";
  if (state_.load() == Idle) return;
  SettingsThreadState running = Running;
  // Changes nothing but Running: a thread that has already set Exited must keep that value, or the
  // wait below would run its full time.
  state_.compare_exchange_strong(running, StopRequested);
  ZVD_TRACE(kFunction, "Waiting for updater thread to exit");
  if (thread_.joinable()) {
    std::unique_lock lock(exitMutex_);
    if (!exitCv_.wait_for(lock, std::chrono::milliseconds(kSettingsStopWaitMs),
                          [this] { return state_.load() == Exited; })) {
      // The manager cannot go while its thread may still touch it: keep waiting.
      ZVD_ERROR(kFunction, "Updater thread still running after {} ms; waiting for it",
                kSettingsStopWaitMs);
    }
    // After a timeout the thread still needs exitMutex_ to set Exited, so joining with the lock
    // held would deadlock.
    lock.unlock();
    thread_.join();
  }
  ZVD_TRACE(kFunction, "Updater thread exited");
}

// Uid 0 finds nothing. An entry with the right uid but no valid mode is passed over, and a later
// entry with that uid can still match.
std::optional<RuntimeMonitorEntry> DriverSettingManager::FindMonitorSettings(uint32_t uid) {
  std::lock_guard lock(currentMutex_);
  for (const RuntimeMonitorEntry& entry : current_.monitors)
    if (entry.uid == uid && IsLiveEntry(entry)) return entry;
  return std::nullopt;
}

void DriverSettingManager::DoSettingsThread() {
  constexpr const char* kFunction = "DriverSettingManager::DoSettingsThread";
  ZVD_INFO(kFunction, "Settings thread running; driver build {} {}", DriverBuildDate(),
           DriverBuildTime());
  while (state_.load() == Running) {
    // The result is not needed: after a failed read current_ is unchanged and the next poll tries
    // again.
    ReloadSettings();
    win32::Sleep(kSettingsPollMs);
  }
  {
    // Without the mutex the change could fall between Stop's test of the state and its sleep, and
    // the notification would be lost.
    std::lock_guard lock(exitMutex_);
    state_ = Exited;
  }
  exitCv_.notify_all();
  ZVD_TRACE(kFunction, "Exiting settings updater thread");
}

bool DriverSettingManager::FetchCurrentSettingsFromRegistry(RuntimeSettingsRecord* record) {
  constexpr const char* kFunction = "DriverSettingManager::FetchCurrentSettingsFromRegistry";
  win32::HKEY key = nullptr;
  win32::LSTATUS status =
      win32::RegOpenKeyExW(win32::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win32::KEY_READ, &key);
  if (status != win32::ERROR_SUCCESS) {
    ZVD_ERROR(kFunction, "ERROR {} : while opening registry path", status);
    return false;
  }
  // Goes in as the buffer's capacity and comes back as the number of bytes stored. A longer value
  // makes the query fail.
  win32::DWORD size = sizeof(RuntimeSettingsRecord);
  status = win32::RegQueryValueExW(key, kSettingsValue, nullptr, nullptr,
                                   reinterpret_cast<win32::BYTE*>(record), &size);
  if (status != win32::ERROR_SUCCESS) {
    ZVD_ERROR(kFunction, "ERROR {} : while setting registry value", status);
    win32::RegCloseKey(key);
    return false;
  }
  win32::RegCloseKey(key);
  if (record->version != kRuntimeSettingsVersion) {
    ZVD_ERROR(kFunction, "Settings version number mismatch. Got {}, expected {}",
              uint32_t{record->version}, kRuntimeSettingsVersion);
    return false;
  }
  if (record->size != sizeof(RuntimeSettingsRecord)) {
    ZVD_ERROR(kFunction, "Structure size mismatch. Got {}, expected {}", uint32_t{record->size},
              sizeof(RuntimeSettingsRecord));
    return false;
  }
  // Catches a short value. The buffer already holds the defaults with the right version and size,
  // so a value of 0 bytes would pass both checks above.
  if (size != sizeof(RuntimeSettingsRecord)) {
    ZVD_ERROR(kFunction, "Read size mismatch. Got {}, expected {}", size,
              sizeof(RuntimeSettingsRecord));
    return false;
  }
  return true;
}

bool DriverSettingManager::ReloadSettings() {
  constexpr const char* kFunction = "DriverSettingManager::ReloadSettings";
  // Every read starts from the default record, built once: a poll copies it.
  static const RuntimeSettingsRecord kDefaults = DefaultRuntimeSettings();
  RuntimeSettingsRecord next = kDefaults;
  if (!FetchCurrentSettingsFromRegistry(&next)) return false;

  // An empty path keeps the present log. This comes before the traces below, so they go to the new
  // log. current_ can be read without the lock here because this thread is its writer.
  if (next.logPath[0] != 0 &&
      std::memcmp(next.logPath, current_.logPath, kRuntimeLogPathBytes) != 0)
    Logger::Instance().Open(LogPathOf(next));

  if (std::memcmp(&next, &current_, sizeof next) == 0) return true;

  // The steps below need both records, and current_ is about to be replaced.
  const RuntimeSettingsRecord old = current_;
  {
    // Published before the adapter is called, so a lookup through FindMonitorSettings during those
    // calls gets the new modes. The lock is released first, so such a lookup cannot deadlock. From
    // here the record counts as accepted, and a later poll of the same bytes returns early.
    std::lock_guard lock(currentMutex_);
    current_ = next;
  }
  ZVD_TRACE(kFunction, "Settings changed:");
  DumpSettings("Old Settings", old);
  DumpSettings("New Settings", next);

  const auto listed = [this](uint32_t uid) { return adapter_ && adapter_->HasMonitor(uid); };

  // Departures first: a uid gone from the record takes its monitor with it, also a monitor kept
  // while its entry had no valid mode.
  for (const RuntimeMonitorEntry& before : old.monitors) {
    if (before.uid == 0) continue;
    const RuntimeMonitorEntry* after = nullptr;
    for (const RuntimeMonitorEntry& entry : next.monitors)
      if (entry.uid == before.uid) {
        after = &entry;
        break;
      }
    if (!after) {
      // An entry that was not live and has no monitor on the adapter leaves nothing to remove.
      if (!IsLiveEntry(before) && !listed(before.uid)) continue;
      ZVD_TRACE(kFunction, "Driver should remove monitor UID {}", uint32_t{before.uid});
      if (adapter_) adapter_->UnplugMonitor(before.uid);
    } else if (IsLiveEntry(before) && !HasValidMode(*after)) {
      // The uid is still listed, so its monitor stays plugged in until valid modes return or the
      // uid goes.
      ZVD_ERROR(kFunction, "Invalid settings for monitor {} with a valid uid",
                uint32_t{before.uid});
    }
  }

  // Arrivals: an entry live now that no live entry was before. Its uid may still have the
  // monitor it kept while its modes were invalid: that monitor is re-plugged with the new modes,
  // never joined by a second one. The listed uids are read before any arrival, so two new
  // entries of one uid both arrive.
  auto wasLive = [&old](uint32_t uid) {
    for (const RuntimeMonitorEntry& entry : old.monitors)
      if (entry.uid == uid && IsLiveEntry(entry)) return true;
    return false;
  };
  std::vector<uint32_t> arrivals;
  std::vector<uint32_t> changed;
  for (const RuntimeMonitorEntry& after : next.monitors) {
    // Example: uid 7 loses its valid modes and later regains them. It was not live in the old
    // record, but the adapter still has it, so it goes to changed and not to arrivals.
    if (!IsLiveEntry(after) || wasLive(after.uid)) continue;
    (listed(after.uid) ? changed : arrivals).push_back(uint32_t{after.uid});
  }
  for (uint32_t uid : arrivals) {
    ZVD_TRACE(kFunction, "Driver should add monitor UID {}", uid);
    if (adapter_) adapter_->CreateNewMonitor(uid);
  }

  // Re-plugs: a live monitor whose modes changed anywhere in its 256 slots. The cursor flag
  // takes effect at the next creation only.
  for (const RuntimeMonitorEntry& after : next.monitors) {
    if (!IsLiveEntry(after)) continue;
    for (const RuntimeMonitorEntry& before : old.monitors) {
      // Needs a live old entry with this uid, while the loop above took uids without one, so the
      // two loops cannot both add the same uid.
      if (before.uid != after.uid || !IsLiveEntry(before) || SameModes(before, after)) continue;
      changed.push_back(uint32_t{after.uid});
      break;
    }
  }
  // Runs on the settings thread, so no poll happens until the re-plug is over.
  if (!changed.empty()) ReplugMonitorsForModeChange(changed);
  return true;
}

void DriverSettingManager::ReplugMonitorsForModeChange(const std::vector<uint32_t>& uids) {
  constexpr const char* kFunction = "DriverSettingManager::ReplugMonitorsForModeChange";
  std::vector<uint32_t> departed;
  for (uint32_t uid : uids) {
    // Counted before the unplug: with 3 attached, a count taken afterwards might already be 2, and
    // the wait would then aim for 1 and run into its timeout.
    const uint32_t before = CountAttachedVirtualDisplays();
    ZVD_INFO(kFunction,
             "Driver Unplug UID {} for mode-list replacement; re-Plug after OS teardown (<= {} ms)",
             uid, kTeardownTimeoutMs);
    // A monitor the adapter did not unplug is not created again below.
    if (!adapter_ || !adapter_->UnplugMonitor(uid)) continue;
    departed.push_back(uid);
    WaitForMonitorTeardown(before);
    // On a stop, monitors already unplugged stay away. This also holds for a call made while the
    // state is anything but Running.
    if (state_.load() != Running) {
      ZVD_INFO(kFunction, "Mode-change replug aborted: stop requested");
      return;
    }
  }
  // Creation starts after the last teardown wait, so new arrivals cannot disturb the counts. A
  // wait that timed out still leads here. adapter_ is set whenever departed has an entry.
  for (uint32_t uid : departed) adapter_->CreateNewMonitor(uid);
}

void DriverSettingManager::WaitForMonitorTeardown(uint32_t before) {
  constexpr const char* kFunction = "DriverSettingManager::WaitForMonitorTeardown";
  // With 0 the subtraction below would wrap to the largest uint32_t and the loop would end at
  // once. A fixed wait of 1500 / 100 = 15 steps stands in, cut short by a stop.
  if (before == 0) {
    ZVD_INFO(kFunction, "Teardown gate: no attached virtual display to observe; settling {} ms",
             kTeardownSettleMs);
    for (uint32_t i = 0; i < kTeardownSettleMs / kTeardownStepMs && state_.load() == Running; ++i)
      win32::Sleep(kTeardownStepMs);
    return;
  }
  const uint32_t target = before - 1;
  uint32_t elapsed = 0;
  uint32_t now = CountAttachedVirtualDisplays();
  while (now > target) {
    if (state_.load() != Running) {
      ZVD_INFO(kFunction, "Teardown gate aborted: stop requested");
      return;
    }
    // elapsed adds up the sleeps alone, so the limit is reached after 50 steps of 100 ms; time
    // spent counting displays comes on top.
    if (elapsed >= kTeardownTimeoutMs) {
      ZVD_ERROR(kFunction,
                "Teardown gate timed out after {} ms; attached virtual displays {} still above "
                "target {}",
                elapsed, now, target);
      return;
    }
    win32::Sleep(kTeardownStepMs);
    elapsed += kTeardownStepMs;
    now = CountAttachedVirtualDisplays();
  }
  ZVD_INFO(kFunction, "Mode-change teardown settled in {} ms (attached {} -> {})", elapsed, before,
           target);
}

uint32_t DriverSettingManager::CountAttachedVirtualDisplays() {
  uint32_t count = 0;
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW device{};
    // The API requires the structure size to be set before the call.
    device.cb = sizeof device;
    // A false return marks the end of the list and is the loop's way out.
    if (!win32::EnumDisplayDevicesW(nullptr, i, &device, 0)) break;
    // Both tests are needed: an adapter can be listed without being part of the desktop, and other
    // adapters carry other names.
    if ((device.StateFlags & win32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0 &&
        std::u16string(device.DeviceString) == kVirtualMonitorDeviceString)
      ++count;
  }
  return count;
}
