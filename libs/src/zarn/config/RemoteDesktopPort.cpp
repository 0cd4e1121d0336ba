#include "zarn/config/RemoteDesktopPort.h"

#include "win32/Windows.h"

namespace zarn {

std::optional<int32_t> ReadRemoteDesktopPort() {
  win32::HKEY key = nullptr;
  if (win32::RegOpenKeyExW(
          win32::HKEY_LOCAL_MACHINE,
          u"System\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp", 0,
          win32::KEY_QUERY_VALUE, &key) != win32::ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The value's type is not checked: whatever fits in four bytes is the port.
  win32::DWORD port = 3389;
  win32::DWORD size = sizeof(port);
  const win32::LSTATUS rc = win32::RegQueryValueExW(key, u"PortNumber", nullptr, nullptr,
                                                    reinterpret_cast<win32::BYTE*>(&port), &size);
  win32::RegCloseKey(key);
  return rc == win32::ERROR_SUCCESS ? static_cast<int32_t>(port) : 3389;
}

}  // namespace zarn
