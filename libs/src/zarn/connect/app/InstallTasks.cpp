/*
 * Installs and removes the product's drivers for the installer, one step after another on the
 * calling thread. Driver packages are located from the executable's path, while installed devices
 * are looked up by hardware ID. Post-install steps depend on the OS version in the context;
 * pre-uninstall steps ignore it and look for each kind of device. Display staging and the speaker
 * install can be replaced through the context, and the other steps call the platform helpers
 * directly.
 */
#include "zarn/connect/app/InstallTasks.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "win32/Windows.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/connect/app/VirtualSpeakerInstall.h"
#include "zarn/display/tools/VirtualDisplayManagerWin.h"
#include "zarn/net/FirewallRules.h"
#include "zarn/platform/win/core/DriverSetup.h"

namespace zarn {
namespace {

// Cuts at the last separator, then puts a separator before each component. "/opt/zarn/ZarnConnect"
// yields "/opt/zarn/drivers/...", while a bare "ZarnConnect" yields "/drivers/...", a path from
// the root rather than from the working directory.
std::string DriverPath(const std::string& executablePath,
                       std::initializer_list<const char*> components) {
  const char separator = static_cast<char>(kPathSeparator);
  const size_t last = executablePath.rfind(separator);
  std::string path = last == std::string::npos ? "" : executablePath.substr(0, last);
  for (const char* component : components) path.append(1, separator).append(component);
  return path;
}

// From Windows 10 build `build` on, and on every later major version.
bool AtLeastWindows10Build(const OSVersionInfo& os, int32_t build) {
  // The build counts only within major version 10: for a threshold of 22000, 11.0.100 passes and
  // 10.0.19045 does not.
  return os.majorVersion > 10 || (os.majorVersion == 10 && os.buildNumber >= build);
}

// The virtual display manager's install-time functions.
class ManagerVirtualDisplayDriverSetup : public VirtualDisplayDriverSetup {
 public:
  bool StageDriver(const std::string& infPath) override {
    return VirtualDisplayManagerWin::StageDriver(infPath);
  }
  bool UninstallDriver() override { return VirtualDisplayManagerWin::RemoveDriver(); }
};

std::string SystemDirectory() {
  win32::WCHAR buffer[win32::MAX_PATH + 1] = {};
  const win32::UINT length = win32::GetSystemDirectoryW(buffer, win32::MAX_PATH);
  // GetSystemDirectoryW returns 0 on failure and the size it needs when the buffer is too small.
  // Neither leaves a usable path, so both give an empty string. On success the length excludes the
  // terminator, which is why it can bound the view.
  if (length == 0 || length > win32::MAX_PATH) return {};
  return WideToUtf8(std::u16string_view(buffer, length));
}

}  // namespace

std::string GetVirtualDisplayDriverInfPath(const std::string& executablePath) {
  return DriverPath(executablePath, {"drivers", "graphics", "zarnvirtualmonitordriver.inf"});
}

std::string GetVirtualMouseDriverInfPath(const std::string& executablePath) {
  return DriverPath(executablePath, {"drivers", "hid", "zarnvms.inf"});
}

std::string GetUsbDriverInfPath(const std::string& executablePath) {
  return DriverPath(executablePath, {"drivers", "usb", "ZarnUsbUde.inf"});
}

std::string ConnectCodeFromPostInstallValue(const std::string& value) {
  std::string code;
  for (const std::string& part : SplitStringToVector(value, ".", 999999)) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (part.rfind("CC", 0) != 0) continue;
    // Assigns rather than appends, so a later "CC" part replaces an earlier code, even with an
    // empty one.
    code = part.substr(2);
    code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
  }
  return code;
}

// The caller owns the result. InstallTaskContext holds only a raw pointer to it, so it must be
// kept until the tasks have returned.
std::unique_ptr<VirtualDisplayDriverSetup> MakeVirtualDisplayDriverSetup() {
  return std::make_unique<ManagerVirtualDisplayDriverSetup>();
}

// The results of the steps are not examined, so a failed one does not hold up the next. Firewall,
// display and mouse are handled on every version. Build 19044 gets neither USB nor speaker, 19045
// the speaker only, and 22000 both.
void RunPostInstallDriverTasks(Logger::LogComponent& log, const InstallTaskContext& context) {
  const OSVersionInfo& os = context.os;
  log.Log(Logger::Info, "Verified OS Version: {}.{}.{}", os.majorVersion, os.minorVersion,
          os.buildNumber);
  AddFirewallRules(Utf8ToWide(context.executablePath));
  if (context.display)
    context.display->StageDriver(GetVirtualDisplayDriverInfPath(context.executablePath));
  InstallOrUpdateDeviceDriver(GetVirtualMouseDriverInfPath(context.executablePath),
                              kVirtualMouseHardwareId);
  if (AtLeastWindows10Build(os, 22000))
    InstallUsbDriver(log, context.executablePath);
  else
    log.Log(Logger::Info, "Skipping usb driver install");
  if (AtLeastWindows10Build(os, 19045)) {
    // Calling an empty std::function would throw, so the default installer is chosen here.
    if (context.installSpeaker)
      context.installSpeaker();
    else
      InstallVirtualSpeaker();
  } else {
    log.Log(Logger::Info, "Skipping audio driver install");
  }
}

bool InstallUsbDriver(Logger::LogComponent& log, const std::string& executablePath) {
  log.Log(Logger::Info, "Installing USB driver");
  return InstallOrUpdateDeviceDriver(GetUsbDriverInfPath(executablePath), kUsbDriverHardwareId);
}

bool UninstallUsbDriver(Logger::LogComponent& log) {
  log.Log(Logger::Info, "Uninstalling USB driver");
  // Two flags are needed because the loop goes on after a failure. One device removed and one
  // refused gives false, and so does finding no device, since `removed` then stays false.
  bool removed = false;
  bool failed = false;
  for (const std::string& device : FindDevicesByHardwareId(kUsbDriverHardwareId)) {
    if (UninstallDevice(device))
      removed = true;
    else
      failed = true;
  }
  if (!removed) log.Log(Logger::Info, "No USB driver found to uninstall");
  return removed && !failed;
}

// A missing USB device makes UninstallUsbDriver return false; that result is ignored here so the
// audio devices are still reached.
void RunPreUninstallTasks(Logger::LogComponent& log, const InstallTaskContext& context) {
  log.Log(Logger::Info, "Starting pre-uninstall tasks (full uninstall)");
  log.Log(Logger::Info, "Uninstalling virtual display driver");
  if (context.display) context.display->UninstallDriver();
  log.Log(Logger::Info, "Uninstalling virtual mouse driver");
  for (const std::string& device : FindDevicesByHardwareId(kVirtualMouseHardwareId))
    UninstallDevice(device);
  log.Log(Logger::Info, "Uninstalling USB driver");
  UninstallUsbDriver(log);
  log.Log(Logger::Info, "Uninstalling audio driver");
  for (const std::string& device : FindDevicesByHardwareId(kVirtualSpeakerHardwareId))
    UninstallDevice(device);
  log.Log(Logger::Info, "Pre-uninstall tasks completed");
}

void RunUninstallLegacy(Logger::LogComponent& log) {
  log.Log(Logger::Info, "Uninstalling Zarn Rezuziv Irizora Legacy");
  const std::string system = SystemDirectory();
  const char separator = static_cast<char>(kPathSeparator);
  // A program named without its extension is not found when started by path.
  const std::string msiexec = system + separator + "msiexec.exe";
  const std::string taskkill = system + separator + "taskkill.exe";
  // Started failures are logged by RunProcess; none is waited for.
  RunProcess(msiexec, {"/x", kLegacyProductCode, "/q"}, false, nullptr, true);
  // /IM selects by image name and /F ends the process without asking it to close. As msiexec was
  // not waited for, these kills can run while it is still working.
  RunProcess(taskkill, {"/F", "/IM", "ZarnService.exe"}, false, nullptr, true);
  RunProcess(taskkill, {"/F", "/IM", "ZarnDesktop.exe"}, false, nullptr, true);
}

bool StartAgentInDesktop(Logger::LogComponent& log, const std::string& executablePath) {
  if (RunProcessAsShellUser(executablePath, {})) return true;
  log.Log(Logger::Error, "CreateProcessAsDesktopUser failed");
  return false;
}

}  // namespace zarn
