/*
 * Installs, updates, finds and removes Windows drivers and their device nodes through pnputil, the
 * INF functions and SetupAPI. Package functions run pnputil and judge its exit code, while device
 * functions work on device information sets that a scope guard destroys. An install looks for a
 * present device with the hardware id, registers a new node if there is none, and then lets
 * Windows put the INF's driver on the devices with that id. Removal goes by instance id, which the
 * hardware id search supplies. The functions share no state but the log component.
 */
#include "zarn/platform/win/core/DriverSetup.h"

#include <algorithm>

#include "win32/Windows.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"

namespace zarn {
namespace {

constexpr win32::DWORD kPathUnits = win32::MAX_PATH;
// Counted in bytes, as the registry property call expects; the buffer declared from it holds 4096
// two-byte units.
constexpr win32::DWORD kHardwareIdBytes = 8192;
constexpr win32::DWORD kInstanceIdUnits = 256;
constexpr win32::DWORD kDeviceNameUnits = 512;

// Destroys a device information set on every path.
class ScopedDeviceInfoList {
 public:
  // Takes ownership of the set, so the caller must not destroy it as well.
  explicit ScopedDeviceInfoList(win32::HDEVINFO set) : set_(set) {}
  ~ScopedDeviceInfoList() {
    if (valid()) win32::SetupDiDestroyDeviceInfoList(set_);
  }
  ScopedDeviceInfoList(const ScopedDeviceInfoList&) = delete;
  ScopedDeviceInfoList& operator=(const ScopedDeviceInfoList&) = delete;
  // SetupAPI reports a failed creation as INVALID_HANDLE_VALUE, not null; both are rejected here,
  // so the destructor never passes either on.
  bool valid() const { return set_ && set_ != win32::INVALID_HANDLE_VALUE; }
  win32::HDEVINFO get() const { return set_; }

 private:
  win32::HDEVINFO set_;
};

// The INF's absolute path; empty when it cannot be had in fewer than MAX_PATH characters.
std::u16string FullInfPath(const std::string& infPath) {
  win32::WCHAR full[kPathUnits];
  const win32::DWORD length =
      win32::GetFullPathNameW(Utf8ToWide(infPath).c_str(), kPathUnits, full, nullptr);
  // On success the length leaves out the terminating zero; when the buffer is too small it is the
  // size needed. A value of kPathUnits or more therefore means `full` holds no usable path.
  if (length == 0 || length >= kPathUnits) return {};
  return std::u16string(full, length);
}

// The result only says whether the process could be run; a nonzero exit code still returns true,
// and the callers must check it.
bool RunPnputil(const std::vector<std::string>& arguments, uint32_t& exitCode) {
  return RunProcess(GetPnputilPath(), arguments, true, &exitCode, false);
}

// Installs the INF's driver on the devices with the hardware id and logs the outcome with the
// success line given; on failure the caller logs `error`.
bool UpdateDriver(const std::u16string& fullPath, const std::string& hardwareId,
                  const char* success, win32::DWORD& error) {
  win32::BOOL reboot = win32::FALSE;
  // INSTALLFLAG_FORCE installs this INF's driver even when the device already has one that Windows
  // ranks as a better match.
  if (!win32::UpdateDriverForPlugAndPlayDevicesW(nullptr, Utf8ToWide(hardwareId).c_str(),
                                                 fullPath.c_str(), win32::INSTALLFLAG_FORCE,
                                                 &reboot)) {
    // Read straight after the failing call, since later system calls, logging included, may
    // overwrite the thread's last error.
    error = win32::GetLastError();
    return false;
  }
  // A pending reboot is still success: the warning replaces the success line and the function
  // returns true.
  if (reboot) {
    DriverSetupLog().Log(Logger::Warn, "Driver update for {} requires a reboot to take effect",
                         hardwareId);
  } else {
    DriverSetupLog().Log(Logger::Info, success, hardwareId);
  }
  return true;
}

}  // namespace

// The static is initialised once, even when several threads make the first call together, and the
// returned reference stays valid until the process ends.
Logger::LogComponent& DriverSetupLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("drvsetup", {}));
  return *log;
}

std::string GetPnputilPath() {
  win32::WCHAR directory[520];
  const win32::UINT length = win32::GetSystemDirectoryW(directory, 520);
  // A length of 520 or more is the size the call would have needed, so the buffer holds no path
  // then.
  if (length == 0 || length >= 520) return {};
  return WideToUtf8(std::u16string(directory, length) + kPathSeparator + u"pnputil.exe");
}

bool PnputilAddDriver(const std::string& infPath) {
  uint32_t exitCode = 0;
  // A pnputil that could not be started returns false without a log line here; only a nonzero exit
  // code is logged below.
  if (!RunPnputil({"/add-driver", infPath}, exitCode)) return false;
  if (exitCode != 0) {
    DriverSetupLog().Log(Logger::Error, "pnputil install failed: {}", exitCode);
    return false;
  }
  return true;
}

bool PnputilDeleteDriver(const std::string& publishedInf) {
  uint32_t exitCode = 0;
  // /uninstall takes the driver off the devices using it, and /force deletes the package even
  // while devices use it.
  if (!RunPnputil({"/delete-driver", publishedInf, "/uninstall", "/force"}, exitCode)) return false;
  if (exitCode != 0) {
    DriverSetupLog().Log(Logger::Error, "pnputil uninstall failed: {}", exitCode);
    return false;
  }
  return true;
}

std::u16string GetInfDeviceName(const std::u16string& infPathOrName) {
  // INF_STYLE_WIN4 accepts only INFs of the current style, not the older Windows 3.x format.
  const win32::HINF inf =
      win32::SetupOpenInfFileW(infPathOrName.c_str(), nullptr, win32::INF_STYLE_WIN4, nullptr);
  if (inf == win32::INVALID_HANDLE_VALUE) {
    DriverSetupLog().Log(Logger::Error, "SetupOpenInfFile failed: {:x}", win32::GetLastError());
    return {};
  }
  std::u16string name;
  win32::INFCONTEXT context{};
  win32::WCHAR value[kDeviceNameUnits];
  // Field 0 of an INF line is its key and field 1 the first value, so DeviceName="X" yields X
  // without the quotes. The branches form one chain without early returns so that each outcome
  // reaches SetupCloseInfFile.
  if (!win32::SetupFindFirstLineW(inf, u"Strings", u"DeviceName", &context)) {
    DriverSetupLog().Log(Logger::Error, "Could not get strings/drivername: {}",
                         win32::GetLastError());
  } else if (!win32::SetupGetStringFieldW(&context, 1, value, kDeviceNameUnits, nullptr)) {
    DriverSetupLog().Log(Logger::Error, "SetupGetString failed: {:x}", win32::GetLastError());
  } else {
    name = value;
  }
  win32::SetupCloseInfFile(inf);
  return name;
}

std::string FindPublishedInfByDeviceName(const std::string& deviceName) {
  win32::WCHAR windows[kPathUnits];
  const win32::UINT length = win32::GetWindowsDirectoryW(windows, kPathUnits);
  if (length == 0) {
    DriverSetupLog().Log(Logger::Error, "GWD failed: {}", win32::GetLastError());
    return {};
  }
  // Published third-party packages are stored as oem0.inf, oem1.inf and so on, so the pattern
  // passes over the INFs that come with Windows.
  const std::u16string pattern =
      std::u16string(windows, length) + kPathSeparator + u"INF" + kPathSeparator + u"OEM*.INF";
  const std::u16string wanted = Utf8ToWide(deviceName);
  win32::WIN32_FIND_DATAW found{};
  const win32::HANDLE find = win32::FindFirstFileW(pattern.c_str(), &found);
  if (find == win32::INVALID_HANDLE_VALUE) return {};
  std::string result;
  do {
    const std::u16string file(found.cFileName);
    // The bare file name is enough, because SetupOpenInfFileW looks it up in the INF folder. The
    // comparison is exact, case included. An INF whose name cannot be read logs an error and the
    // search moves on.
    if (GetInfDeviceName(file) == wanted) {
      result = WideToUtf8(file);
      break;
    }
  } while (win32::FindNextFileW(find, &found));
  // Reached both after a match and after the last file, so the search handle is closed either way.
  win32::FindClose(find);
  return result;
}

std::vector<std::string> FindDevicesByHardwareId(const std::string& hardwareId) {
  // Without a class or enumerator filter, DIGCF_ALLCLASSES is needed to get devices of all setup
  // classes. DIGCF_PRESENT leaves out nodes whose device is not currently there.
  ScopedDeviceInfoList devices(win32::SetupDiGetClassDevsW(
      nullptr, nullptr, nullptr, win32::DIGCF_ALLCLASSES | win32::DIGCF_PRESENT));
  if (!devices.valid()) return {};
  std::vector<std::string> found;
  win32::SP_DEVINFO_DATA data{};
  // SetupAPI checks cbSize to recognise the structure and fails if it is not set before the call.
  data.cbSize = sizeof data;
  for (win32::DWORD index = 0; win32::SetupDiEnumDeviceInfo(devices.get(), index, &data); ++index) {
    win32::WCHAR ids[kHardwareIdBytes / sizeof(win32::WCHAR)] = {};
    win32::DWORD type = 0, bytes = 0;
    // Devices without a hardware id, or with a list larger than the buffer, fail here and are
    // skipped without ending the search.
    if (!win32::SetupDiGetDeviceRegistryPropertyW(devices.get(), &data, win32::SPDRP_HARDWAREID,
                                                  &type, reinterpret_cast<win32::BYTE*>(ids),
                                                  sizeof ids, &bytes))
      continue;
    // The strings of the multi-string, within what was returned.
    const std::u16string_view all(ids, std::min<size_t>(bytes / sizeof(win32::WCHAR),
                                                        kHardwareIdBytes / sizeof(win32::WCHAR)));
    bool matches = false;
    // Walks the zero-separated ids until one matches. For "A\0B\0\0", start 0 and end 1 give "A",
    // start 2 and end 3 give "B", and at start 4 the empty string ends the list. If a terminator
    // is missing, find returns npos and min cuts the last string at the end of the data.
    for (size_t start = 0; start < all.size() && !matches;) {
      const size_t end = std::min(all.find(u'\0', start), all.size());
      if (end == start) break;
      matches = EqualsIgnoreCase(WideToUtf8(all.substr(start, end - start)), hardwareId);
      start = end + 1;
    }
    if (!matches) continue;
    win32::WCHAR instance[kInstanceIdUnits];
    if (win32::SetupDiGetDeviceInstanceIdW(devices.get(), &data, instance, kInstanceIdUnits,
                                           nullptr))
      found.push_back(WideToUtf8(instance));
  }
  return found;
}

bool UpdateExistingDevicesDriver(const std::string& infPath, const std::string& hardwareId) {
  // Looked up before the path is checked, so without a matching device the call succeeds whatever
  // infPath holds.
  if (FindDevicesByHardwareId(hardwareId).empty()) {
    DriverSetupLog().Log(Logger::Info, "No existing device for {}, skipping driver update",
                         hardwareId);
    return true;
  }
  const std::u16string fullPath = FullInfPath(infPath);
  if (fullPath.empty()) {
    DriverSetupLog().Log(Logger::Error, "Invalid INF path for driver update");
    return false;
  }
  DriverSetupLog().Log(Logger::Info, "Updating driver on existing device {}", hardwareId);
  win32::DWORD error = 0;
  if (UpdateDriver(fullPath, hardwareId, "Driver for {} updated successfully", error)) return true;
  DriverSetupLog().Log(Logger::Error, "UpdateDriverForPlugAndPlayDevices failed for {}: {}",
                       hardwareId, error);
  return false;
}

bool InstallOrUpdateDeviceDriver(const std::string& infPath, const std::string& hardwareId) {
  // UpdateDriverForPlugAndPlayDevicesW needs a full path, and a path that cannot be resolved must
  // stop the install before a node is created.
  const std::u16string fullPath = FullInfPath(infPath);
  if (fullPath.empty()) {
    DriverSetupLog().Log(Logger::Error, "Invalid INF path");
    return false;
  }
  if (!FindDevicesByHardwareId(hardwareId).empty()) {
    DriverSetupLog().Log(Logger::Info, "Device {} already exists, updating driver", hardwareId);
  } else {
    DriverSetupLog().Log(Logger::Info, "No existing device for {}, creating new device node",
                         hardwareId);
    win32::GUID classGuid{};
    win32::WCHAR className[win32::MAX_CLASS_NAME_LEN];
    // The class comes from the INF's [Version] section; the new node needs both its GUID and its
    // name.
    if (!win32::SetupDiGetINFClassW(fullPath.c_str(), &classGuid, className,
                                    win32::MAX_CLASS_NAME_LEN, nullptr)) {
      DriverSetupLog().Log(Logger::Error, "SetupDiGetINFClass failed {:x}", win32::GetLastError());
      return false;
    }
    ScopedDeviceInfoList set(win32::SetupDiCreateDeviceInfoList(&classGuid, nullptr));
    if (!set.valid()) {
      DriverSetupLog().Log(Logger::Error, "SetupDiCreateDeviceInfoList failed: {:x}",
                           win32::GetLastError());
      return false;
    }
    win32::SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    // With DICD_GENERATE_ID the name passed is only the stem of the instance id: class Display
    // gives ROOT\DISPLAY\0000, then 0001 and so on. The node exists only in this set until it is
    // registered.
    if (!win32::SetupDiCreateDeviceInfoW(set.get(), className, &classGuid, nullptr, nullptr,
                                         win32::DICD_GENERATE_ID, &data)) {
      DriverSetupLog().Log(Logger::Error, "SetupDiCreateDeviceInfo failed: {}",
                           win32::GetLastError());
      return false;
    }
    // The id as a multi-string: its text and two terminating zeros.
    std::u16string ids = Utf8ToWide(hardwareId);
    ids.push_back(u'\0');
    ids.push_back(u'\0');
    // The size is in bytes and includes both zeros: a 23-character id makes 25 units, or 50 bytes.
    // The id has to be in place before the update below, which finds its devices by it.
    if (!win32::SetupDiSetDeviceRegistryPropertyW(
            set.get(), &data, win32::SPDRP_HARDWAREID,
            reinterpret_cast<const win32::BYTE*>(ids.data()),
            static_cast<win32::DWORD>(ids.size() * sizeof(win32::WCHAR)))) {
      DriverSetupLog().Log(Logger::Error, "SetupDiSetDeviceRegistryProperty(HWID) failed: {}",
                           win32::GetLastError());
      return false;
    }
    // Registering makes the node persist after the set is destroyed. An earlier return drops the
    // unregistered node along with the set.
    if (!win32::SetupDiCallClassInstaller(win32::DIF_REGISTERDEVICE, set.get(), &data)) {
      DriverSetupLog().Log(Logger::Error,
                           "SetupDiCallClassInstaller(DIF_REGISTERDEVICE) failed: {}",
                           win32::GetLastError());
      return false;
    }
  }
  // Both paths end here. If the update fails, a node registered above stays, and the next call
  // finds it and only updates its driver.
  win32::DWORD error = 0;
  if (UpdateDriver(fullPath, hardwareId, "Driver for {} installed/updated successfully", error))
    return true;
  DriverSetupLog().Log(Logger::Error, "UpdateDriverForPlugAndPlayDevices failed: {}", error);
  return false;
}

bool UninstallDevice(const std::string& instanceId) {
  DriverSetupLog().Log(Logger::Info, "Uninstalling device: {}", instanceId);
  ScopedDeviceInfoList set(win32::SetupDiCreateDeviceInfoList(nullptr, nullptr));
  if (!set.valid()) {
    DriverSetupLog().Log(Logger::Error, "Could not create device info list: {:x}",
                         win32::GetLastError());
    return false;
  }
  win32::SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  // Opens the existing node by its instance id and adds it to the empty set; an unknown id fails
  // here.
  if (!win32::SetupDiOpenDeviceInfoW(set.get(), Utf8ToWide(instanceId).c_str(), nullptr, 0,
                                     &data)) {
    DriverSetupLog().Log(Logger::Error, "SetupDiOpenDeviceInfo failed: {:x}",
                         win32::GetLastError());
    return false;
  }
  win32::SP_REMOVEDEVICE_PARAMS params{};
  // The header's cbSize is the size of the header alone, while the call below is given the size of
  // the whole parameter block. InstallFunction must name the same request that is then sent to the
  // class installer.
  params.ClassInstallHeader.cbSize = sizeof(win32::SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = win32::DIF_REMOVE;
  // A global removal covers all hardware profiles, so HwProfile is left at 0.
  params.Scope = win32::DI_REMOVEDEVICE_GLOBAL;
  params.HwProfile = 0;
  // The parameters are attached to this device within the set, so they must be stored before
  // DIF_REMOVE is called, which reads them from there.
  if (!win32::SetupDiSetClassInstallParamsW(set.get(), &data, &params.ClassInstallHeader,
                                            sizeof params)) {
    DriverSetupLog().Log(Logger::Error, "SetupDiSetClassInstallParams failed: {:x}",
                         win32::GetLastError());
    return false;
  }
  if (!win32::SetupDiCallClassInstaller(win32::DIF_REMOVE, set.get(), &data)) {
    DriverSetupLog().Log(Logger::Error, "SetupDiCallClassInstaller(DIF_REMOVE) failed: {:x}",
                         win32::GetLastError());
    return false;
  }
  DriverSetupLog().Log(Logger::Info, "Device {} removed successfully", instanceId);
  return true;
}

}  // namespace zarn
