#include "zarn/platform/win/PowerNotifications.h"

#include "win32/Windows.h"
#include "zarn/base/BroadcastWindow.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/ThreadRunnerWin.h"

namespace zarn {
namespace {

constexpr win32::WPARAM kSuspend = 4;   // PBT_APMSUSPEND
constexpr win32::WPARAM kResumed = 18;  // PBT_APMRESUMEAUTOMATIC

Logger::LogComponent& PowerLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const std::shared_ptr<Logger::LogComponent>& log =
      *new std::shared_ptr<Logger::LogComponent>(Logger::Instance()->CreateComponent("power", {}));
  return *log;
}

}  // namespace

PowerNotifications& PowerNotifications::Instance() {
  static PowerNotifications instance;
  return instance;
}

PowerNotifications::PowerNotifications() {
  // A service learns of power events from the service control handler only.
  if (IsRunningAsService()) return;
  BroadcastWindow& window = ThreadRunnerWin::GetBroadcastRunner()->GetBroadcastWindow();
  connections_.Add(window.WindowMessage.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](win32::HWND, win32::UINT message, win32::WPARAM wParam, win32::LPARAM,
                           win32::LRESULT&) {
        if (message != win32::WM_POWERBROADCAST) return;
        if (wParam == kSuspend) SystemSuspending();
        if (wParam == kResumed) SystemResumed();
      })));
}

PowerNotifications::~PowerNotifications() {
  // A broadcast may be on its way through the slot on the window's thread.
  connections_.DisconnectAll(true);
}

bool IsOnBatteryPower() {
  win32::SYSTEM_POWER_STATUS status{};
  if (!win32::GetSystemPowerStatus(&status)) {
    PowerLog().Log(Logger::Error, "GetSystemPowerStatus failed: {}", win32::GetLastError());
    return false;
  }
  return status.ACLineStatus == win32::AC_LINE_OFFLINE;
}

}  // namespace zarn
