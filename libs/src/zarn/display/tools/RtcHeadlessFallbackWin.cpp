/*
 * Reacts to two server signals to switch the fallback display. The first connection posts a
 * delayed check, which enables the fallback if the injected or default test reports a headless
 * host. Closing all connections cancels a waiting check and disables the fallback, so a late check
 * cannot enable it with nobody connected.
 */
#include "zarn/display/tools/RtcHeadlessFallbackWin.h"

#include "win32/Devices.h"
#include "win32/Errors.h"
#include "win32/Handles.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"

namespace zarn {
namespace {

// The monitor device setup class.
constexpr win32::GUID kMonitorClass = {
    0x4D36E96E, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

}  // namespace

RtcHeadlessFallbackWin::RtcHeadlessFallbackWin(const LogComponentPtr& logger, ThreadRunner* runner,
                                               Server server, std::function<bool()> isHeadless)
    : logger_(logger->CreateChild("vdsrv-fallback")),
      server_(std::move(server)),
      isHeadless_(isHeadless ? std::move(isHeadless) : std::function<bool()>(&IsHeadlessHost)),
      connections_(runner, "vdsrv-fallback"),
      checkRunner_(runner) {
  // The modes go in before the signals are connected, so the fallback is never enabled without a
  // configuration.
  server_.setFallbackConfig(FallbackConfig());
  connections_.Add(
      server_.firstConnectionArrived.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this] { OnFirstConnectionArrived(); })));
  connections_.Add(
      server_.allConnectionsClosed.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this] { OnAllConnectionsClosed(); })));
}

RtcHeadlessFallbackWin::~RtcHeadlessFallbackWin() {
  // Disconnecting comes first, so no arriving connection can post a new check after the cancel.
  connections_.DisconnectAll(false);
  checkRunner_.Cancel();
}

void RtcHeadlessFallbackWin::OnFirstConnectionArrived() {
  // A repeated arrival restarts the wait: arrivals at 0 and 300 ms give one check at 800 ms.
  checkRunner_.Cancel();
  checkRunner_.RunAsync([this] { Check(); }, TimeVal::FromMilliseconds(gracePeriodMs_));
}

void RtcHeadlessFallbackWin::OnAllConnectionsClosed() {
  checkRunner_.Cancel();
  server_.setFallbackEnabled(false);
}

void RtcHeadlessFallbackWin::Check() {
  if (!isHeadless_()) return;
  logger_->Log(Logger::Info,
               "Headless host after grace period — engaging fallback virtual display");
  server_.setFallbackEnabled(true);
}

bool RtcHeadlessFallbackWin::IsHeadlessHost() {
  const win32::HDEVINFO devices =
      win32::SetupDiGetClassDevsW(&kMonitorClass, nullptr, nullptr, win32::DIGCF_PRESENT);
  if (!devices || devices == win32::INVALID_HANDLE_VALUE) return false;
  int realMonitors = 0;
  win32::SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  for (win32::DWORD index = 0; win32::SetupDiEnumDeviceInfo(devices, index, &data); ++index) {
    // Only a known answer makes a monitor virtual.
    if (IsVirtualMonitorDevNode(data.DevInst) != std::optional<bool>(true)) ++realMonitors;
  }
  // Read before the list is destroyed, since that call may overwrite it. It tells the normal end
  // of the list from a failed enumeration.
  const win32::DWORD error = win32::GetLastError();
  win32::SetupDiDestroyDeviceInfoList(devices);
  return error == win32::ERROR_NO_MORE_ITEMS && realMonitors == 0;
}

}  // namespace zarn
