#pragma once

// The driver's only input: a thread that reads the host's runtime settings record every 250 ms
// and turns each change into monitor departures, arrivals and re-plugs on its adapter. It also
// moves the driver's log when the record names a new log path.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zarn/drivers/win/virtualdisplay/Driver/RuntimeSettings.h"

class ZarnIndirectDeviceAdapter;

enum SettingsThreadState : uint32_t {
  Idle = 0,           // no thread started
  Running = 1,        // set before the thread starts, so a stop at any time is seen
  StopRequested = 2,  // the thread leaves at its next check
  Exited = 3,
};

constexpr uint32_t kRuntimeSettingsVersion = 1;
constexpr uint32_t kSettingsPollMs = 250;
constexpr uint32_t kTeardownTimeoutMs = 5000;
constexpr uint32_t kTeardownSettleMs = 1500;
constexpr uint32_t kTeardownStepMs = 100;
constexpr uint32_t kSettingsStopWaitMs = 10'000;
constexpr char16_t kSettingsKey[] = u"Software\\Zarn Desktop\\VirtualMonitors";
constexpr char16_t kSettingsValue[] = u"RuntimeSettings";
constexpr char16_t kVirtualMonitorDeviceString[] = u"Zarn Desktop Virtual Monitor";

// The record every read starts from: version 1, every mode {0, 0, 60} with the cursor flag on,
// no uid, no log path.
RuntimeSettingsRecord DefaultRuntimeSettings();
// A monitor entry is live when its uid is not 0 and any of its 256 modes is valid.
bool IsLiveEntry(const RuntimeMonitorEntry& entry);
// Writes the record to the log at TRACE, framed by the title.
void DumpSettings(const std::string& title, const RuntimeSettingsRecord& record);
// When this driver was built: "Mar 2 2026" and "09:05:03".
std::string DriverBuildDate();
std::string DriverBuildTime();

class DriverSettingManager {
 public:
  DriverSettingManager();
  ~DriverSettingManager();
  DriverSettingManager(const DriverSettingManager&) = delete;
  DriverSettingManager& operator=(const DriverSettingManager&) = delete;

  void SetAdapter(ZarnIndirectDeviceAdapter* adapter) { adapter_ = adapter; }

  // Starts the settings thread; refused while one runs.
  bool SettingsUpdaterThreadRun();
  // Asks the thread to end and waits until it has; a thread that takes longer than 10 s is
  // reported and still waited for, so it never outlives the manager.
  void Stop();
  // A copy of the first live entry of the current record with the uid.
  std::optional<RuntimeMonitorEntry> FindMonitorSettings(uint32_t uid);

  void DoSettingsThread();
  // Reads the registry value into `record` (which holds the default record) and checks it.
  static bool FetchCurrentSettingsFromRegistry(RuntimeSettingsRecord* record);
  // One poll: read, compare, act. False when the read failed (nothing changed then).
  bool ReloadSettings();
  void ReplugMonitorsForModeChange(const std::vector<uint32_t>& uids);
  // Waits (100 ms steps) until one of `before` attached virtual displays has gone.
  void WaitForMonitorTeardown(uint32_t before);
  static uint32_t CountAttachedVirtualDisplays();

  SettingsThreadState State() const { return state_.load(); }

 private:
  // The current record, the last accepted. Only the settings thread replaces it; readers on other
  // threads copy under the mutex.
  RuntimeSettingsRecord current_;
  std::mutex currentMutex_;
  std::atomic<SettingsThreadState> state_{Idle};
  std::thread thread_;
  std::mutex exitMutex_;
  std::condition_variable exitCv_;
  ZarnIndirectDeviceAdapter* adapter_ = nullptr;
};
