/*
 * Plays the driver's part in tests by turning the published settings record into monitors of the
 * simulated display system. A write of the settings value and the closing of the driver's device
 * both lead to ReloadSettings, which compares the new record with the last accepted one and passes
 * on the complete monitor list if it differs. The observers hold a pointer to this object and the
 * destructor removes them, so only one instance should exist at a time.
 */
#include "zarn/display/tools/testing/VirtualMonitorDriverDouble.h"

#include <algorithm>
#include <cstring>

#include "win32/DeviceNodesSim.h"
#include "win32/DisplaySim.h"
#include "win32/RegistrySim.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"

namespace zarn::test {
namespace {

constexpr char16_t kKeyPath[] = u"HKLM\\Software\\Zarn Desktop\\VirtualMonitors";

// Has no live entry, since every uid is 0. The structs are packed and hold no padding, which lets
// whole records be compared with memcmp.
VirtualMonitorRuntimeSettings DefaultRecord() {
  VirtualMonitorRuntimeSettings record{};
  record.size = sizeof(record);
  record.version = kVirtualMonitorRecordVersion;
  for (auto& entry : record.entries) {
    for (auto& r : entry.resolutions) r = {0, 0, 60};
    entry.enableHardwareCursor = 1;
  }
  return record;
}

bool HasValidMode(const VirtualMonitorEntry& e) {
  return std::any_of(std::begin(e.resolutions), std::end(e.resolutions),
                     [](const auto& r) { return IsValidVirtualMonitorResolution(r); });
}

bool Live(const VirtualMonitorEntry& e) { return e.uid != MONITOR_UID_INVALID && HasValidMode(e); }

const VirtualMonitorEntry* FindUid(const VirtualMonitorRuntimeSettings& r, uint32_t uid) {
  for (const auto& e : r.entries)
    if (e.uid == uid) return &e;
  return nullptr;
}

bool IsDriverDevice(const win32::sim::SwDeviceRecord& device) {
  return !device.hardwareIds.empty() &&
         device.hardwareIds.front() == std::u16string(VirtualMonitorDevice::kHardwareId);
}

bool DriverLoaded() {
  const auto devices = win32::sim::SwDevices();
  return std::any_of(devices.begin(), devices.end(), IsDriverDevice);
}

// The monitor the stand-in shows for a live entry: its first valid mode.
win32::sim::MonitorSetup SetupOf(const VirtualMonitorEntry& e) {
  win32::sim::MonitorSetup setup;
  for (const auto& r : e.resolutions) {
    if (!IsValidVirtualMonitorResolution(r)) continue;
    setup.width = r.width;
    setup.height = r.height;
    setup.refreshHz = r.refreshRate;
    break;
  }
  // Live entries have a uid of at least 1, so this cannot wrap: uid 1 becomes index 0, and ofUid
  // adds the one back.
  setup.virtualIndex = e.uid - 1;
  return setup;
}

}  // namespace

VirtualMonitorDriverDouble::VirtualMonitorDriverDouble() : current_(DefaultRecord()) {
  win32::sim::SetRegistryValueObserver(
      [this](const std::string& hive, const std::string& keyPath, const std::string& value) {
        if (hive == "registry/HKLM.hive" && keyPath == "Software\\Zarn Desktop\\VirtualMonitors" &&
            value == "RuntimeSettings")
          ReloadSettings();
      });
  // The driver unloads with its device: its monitors leave at once, not at the next write.
  win32::sim::SetSwDeviceCloseObserver([this](const win32::sim::SwDeviceRecord& device) {
    if (IsDriverDevice(device)) ReloadSettings();
  });
}

VirtualMonitorDriverDouble::~VirtualMonitorDriverDouble() {
  win32::sim::SetRegistryValueObserver(nullptr);
  win32::sim::SetSwDeviceCloseObserver(nullptr);
}

// True means the record was accepted, even if it changed nothing; false means the device is
// missing or the record is absent or malformed.
bool VirtualMonitorDriverDouble::ReloadSettings() {
  std::lock_guard lock(mutex_);
  auto monitors = win32::sim::DisplaySystem();
  std::vector<win32::sim::MonitorSetup> setups;
  for (const auto& m : monitors) setups.push_back(m.setup);
  const auto ofUid = [&](uint32_t uid) {
    return std::find_if(setups.begin(), setups.end(), [uid](const auto& s) {
      return s.virtualIndex && *s.virtualIndex + 1 == uid;
    });
  };

  if (!DriverLoaded()) {
    // Without its device the driver is unloaded and its monitors have gone.
    const size_t before = setups.size();
    std::erase_if(setups, [](const auto& s) { return s.virtualIndex.has_value(); });
    if (setups.size() != before) win32::sim::SetMonitors(setups);
    plugged_.clear();
    // Starting again from the default makes every live entry an arrival once the device is back,
    // even if the record is the same as before.
    current_ = DefaultRecord();
    return false;
  }

  const auto value = win32::sim::GetRegValue(kKeyPath, u"RuntimeSettings");
  VirtualMonitorRuntimeSettings next = DefaultRecord();
  if (!value) return false;
  std::memcpy(&next, value->data.data(), std::min(value->data.size(), sizeof(next)));
  // The copy above is bounded by the smaller size, so a short or long value gets this far and is
  // refused here, with the present monitors left alone.
  if (next.version != kVirtualMonitorRecordVersion || next.size != sizeof(next) ||
      value->data.size() != sizeof(next))
    return false;
  if (std::memcmp(&next, &current_, sizeof(next)) == 0) return true;
  const VirtualMonitorRuntimeSettings old = current_;
  current_ = next;

  bool changed = false;
  // Departures; an entry that stays with no valid mode keeps its monitor unchanged.
  for (const auto& e : old.entries) {
    if (!Live(e) || FindUid(next, e.uid)) continue;
    if (auto it = ofUid(e.uid); it != setups.end()) setups.erase(it), changed = true;
    // The braces copy the uid out of the packed entry, where it may be unaligned, instead of
    // passing a reference to the field.
    std::erase(plugged_, uint32_t{e.uid});
  }
  // Arrivals, placed right of everything presented.
  for (const auto& e : next.entries) {
    if (!Live(e) || FindUid(old, e.uid)) continue;
    win32::sim::MonitorSetup setup = SetupOf(e);
    // Beside one monitor 1920 wide at x 0, a new one 1280 wide goes to 1920 and the next to 3200.
    for (const auto& s : setups) setup.x = std::max(setup.x, s.x + s.width);
    setups.push_back(setup);
    plugged_.push_back(uint32_t{e.uid});
    changed = true;
  }
  // Mode-list changes: departed and re-created with the new first mode, in place.
  for (const auto& e : next.entries) {
    if (!Live(e)) continue;
    const VirtualMonitorEntry* before = FindUid(old, e.uid);
    // Only the resolutions count; a change of the cursor byte alone does not replug the monitor.
    if (!before || std::memcmp(before->resolutions, e.resolutions, sizeof(e.resolutions)) == 0)
      continue;
    if (auto it = ofUid(e.uid); it != setups.end()) {
      const win32::sim::MonitorSetup fresh = SetupOf(e);
      // Position is kept and neighbours are not moved, so a wider mode can overlap the monitor to
      // its right.
      it->width = fresh.width;
      it->height = fresh.height;
      it->refreshHz = fresh.refreshHz;
      replugged_.push_back(uint32_t{e.uid});
      changed = true;
    }
  }
  if (changed) win32::sim::SetMonitors(setups);
  return true;
}

std::vector<uint32_t> VirtualMonitorDriverDouble::PluggedUids() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

std::vector<uint32_t> VirtualMonitorDriverDouble::Replugged() const {
  std::lock_guard lock(mutex_);
  return replugged_;
}

}  // namespace zarn::test
