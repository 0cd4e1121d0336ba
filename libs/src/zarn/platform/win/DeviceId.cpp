#include "zarn/platform/win/DeviceId.h"

#include <mutex>

#include "win32/Accounts.h"
#include "win32/Errors.h"
#include "win32/Security.h"
#include "win32/SystemInfo.h"
#include "zarn/base/Logger.h"

namespace zarn {
namespace {

const LogComponentPtr& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("devid", {}));
  return log;
}

// First callers from several threads wait for one reading instead of filling the cache at once.
std::mutex g_mutex;
std::string g_deviceId;

}  // namespace

std::string GetMachineUniqueId() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_deviceId.empty()) g_deviceId = GetMachineSid();
  return g_deviceId;
}

std::string GetMachineSid() {
  win32::WCHAR name[512] = {};
  win32::DWORD nameSize = 512;
  if (!win32::GetComputerNameW(name, &nameSize)) {
    Log()->Log(Logger::Error, "GetLocalComputerName failed: {}", win32::GetLastError());
    return {};
  }
  win32::BYTE sid[win32::SECURITY_MAX_SID_SIZE] = {};
  win32::DWORD sidSize = sizeof sid;
  win32::WCHAR domain[512] = {};
  win32::DWORD domainSize = 512;
  win32::SID_NAME_USE use{};
  if (!win32::LookupAccountNameW(nullptr, name, sid, &sidSize, domain, &domainSize, &use)) {
    Log()->Log(Logger::Error, "LookupAccountNameW failed: {:x}", win32::GetLastError());
    return {};
  }
  win32::LPSTR text = nullptr;
  if (!win32::ConvertSidToStringSidA(sid, &text)) {
    Log()->Log(Logger::Error, "ConvertSidToStringSid failed: {}", win32::GetLastError());
    return {};
  }
  std::string result(text);
  win32::LocalFree(reinterpret_cast<win32::HLOCAL>(text));
  return result;
}

void ResetUniqueDeviceIdForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_deviceId.clear();
}

}  // namespace zarn
