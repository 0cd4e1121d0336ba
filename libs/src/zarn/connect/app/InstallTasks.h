#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/platform/win/core/OSVersion.h"

namespace zarn {

// The install and uninstall tasks the product's installer runs the host executable for, as
// administrator: drivers put in place or removed, the firewall opened for the executable, the
// previous generation of the product removed and the agent restarted as the desktop user. Each
// step's failure is logged and the task goes on with the next step. Driver packages lie in
// "drivers" beside the executable.

inline constexpr char kVirtualMouseHardwareId[] = "root\\zarnvms";
inline constexpr char kUsbDriverHardwareId[] = "root\\ZarnUsbUde";
// The installer product code of the previous generation of the product.
inline constexpr char kLegacyProductCode[] = "{6F1C3A52-8D4B-4E37-9A0F-2B7D5C81E946}";

// "<folder of the executable>/drivers/<kind>/<file>.inf"; the folder is empty when the path has
// no separator.
std::string GetVirtualDisplayDriverInfPath(const std::string& executablePath);
std::string GetVirtualMouseDriverInfPath(const std::string& executablePath);
std::string GetUsbDriverInfPath(const std::string& executablePath);

// The connect code of a "postinstall" value: of the parts between "." that begin with "CC",
// the last one's rest with every space removed; empty when there is none.
std::string ConnectCodeFromPostInstallValue(const std::string& value);

// Staging and removing the virtual monitor driver (the virtual display manager's).
class VirtualDisplayDriverSetup {
 public:
  virtual ~VirtualDisplayDriverSetup() = default;
  virtual bool StageDriver(const std::string& infPath) = 0;
  virtual bool UninstallDriver() = 0;
};
// The virtual display manager's staging (from Windows 10 build 16299) and removal.
std::unique_ptr<VirtualDisplayDriverSetup> MakeVirtualDisplayDriverSetup();

// What the driver tasks work with; tests give their own.
struct InstallTaskContext {
  OSVersionInfo os;
  std::string executablePath;
  VirtualDisplayDriverSetup* display = nullptr;
  // Installs the virtual speaker driver. Default: InstallVirtualSpeaker().
  std::function<bool()> installSpeaker;
};

// Post-install steps up to, not including, the connect code: firewall, virtual monitor stage,
// virtual mouse, USB device emulation from Windows 10 build 22000, virtual speaker from build
// 19045.
void RunPostInstallDriverTasks(Logger::LogComponent& log, const InstallTaskContext& context);
// The USB device emulation driver from its INF beside the executable.
bool InstallUsbDriver(Logger::LogComponent& log, const std::string& executablePath);
// Removes every USB device emulation device; true when at least one was found and all went.
bool UninstallUsbDriver(Logger::LogComponent& log);
// Removes the devices of every driver and the virtual monitor driver package.
void RunPreUninstallTasks(Logger::LogComponent& log, const InstallTaskContext& context);
// Starts, without waiting, the previous generation's uninstaller and the kills of its two
// processes.
void RunUninstallLegacy(Logger::LogComponent& log);
// Starts the executable, without arguments, as the interactive desktop user.
bool StartAgentInDesktop(Logger::LogComponent& log, const std::string& executablePath);

}  // namespace zarn
