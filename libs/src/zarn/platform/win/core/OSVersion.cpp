/*
 * Reads version numbers from the version resources of files on disk: kernel32.dll in the system
 * directory gives the Windows version, the host executable the application's. Both go through
 * ReadFixedFileInfo, whose empty result turns into an all-zero record in the first case and
 * "Unknown" in the second. The server flag comes from a separate query, made only after the
 * numbers were read, so a failed read leaves it false.
 */
#include "zarn/platform/win/core/OSVersion.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "win32/Windows.h"
#include "zarn/base/ProcessHelpers.h"

namespace zarn {
namespace {

// The fixed file information of a file's version resource.
std::optional<win32::VS_FIXEDFILEINFO> ReadFixedFileInfo(const std::u16string& path) {
  win32::DWORD handle = 0;
  const win32::DWORD size = win32::GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return std::nullopt;
  std::vector<win32::BYTE> block(size);
  if (!win32::GetFileVersionInfoW(path.c_str(), handle, size, block.data())) return std::nullopt;
  void* value = nullptr;
  win32::UINT length = 0;
  if (!win32::VerQueryValueW(block.data(), u"\\", &value, &length) || length == 0 ||
      length < sizeof(win32::VS_FIXEDFILEINFO))
    return std::nullopt;
  win32::VS_FIXEDFILEINFO info{};
  // `value` points into `block`, which is freed on return, so the structure is copied out.
  std::memcpy(&info, value, sizeof info);
  return info;
}

bool IsServerEdition() {
  win32::OSVERSIONINFOEXW workstation{};
  workstation.dwOSVersionInfoSize = sizeof workstation;
  workstation.wProductType = win32::VER_NT_WORKSTATION;
  const win32::ULONGLONG mask =
      win32::VerSetConditionMask(0, win32::VER_PRODUCT_TYPE, win32::VER_EQUAL);
  // The call succeeds only when the product type equals workstation, so servers and domain
  // controllers both give true.
  return !win32::VerifyVersionInfoW(&workstation, win32::VER_PRODUCT_TYPE, mask);
}

}  // namespace

OSVersionInfo ReadOSVersion() {
  OSVersionInfo version;
  win32::WCHAR directory[520];
  const win32::UINT n = win32::GetSystemDirectoryW(directory, 520);
  // On success the result is the length without the terminator; a result of 520 or more is the
  // size needed, with the buffer not filled.
  if (n == 0 || n >= 520) return version;
  const std::u16string path = std::u16string(directory, n) + kPathSeparator + u"kernel32.dll";
  const auto info = ReadFixedFileInfo(path);
  if (!info) return version;
  // Each 32-bit half packs two 16-bit numbers: 10.0.22631.2861 has 10 and 0 in MS, 22631 and 2861
  // in LS; the last is dropped.
  version.majorVersion = win32::HIWORD(info->dwProductVersionMS);
  version.minorVersion = win32::LOWORD(info->dwProductVersionMS);
  version.buildNumber = win32::HIWORD(info->dwProductVersionLS);
  version.isServer = IsServerEdition();
  return version;
}

OSVersionInfo GetOSVersion() {
  static std::once_flag once;
  // Never freed, so the record stays readable while static objects are destroyed at exit.
  static OSVersionInfo* version = nullptr;
  std::call_once(once, [] { version = new OSVersionInfo(ReadOSVersion()); });
  return *version;
}

std::string GetAppVersionString() {
  win32::WCHAR path[win32::MAX_PATH];
  const win32::DWORD n = win32::GetModuleFileNameW(nullptr, path, win32::MAX_PATH);
  // A path too long for the buffer is cut and returns the buffer size, so n == MAX_PATH counts as
  // a failure.
  if (n == 0 || n >= win32::MAX_PATH) return "Unknown";
  const auto info = ReadFixedFileInfo(std::u16string(path, n));
  if (!info) return "Unknown";
  return fmt::format("{}.{}.{}.{}", win32::HIWORD(info->dwFileVersionMS),
                     win32::LOWORD(info->dwFileVersionMS), win32::HIWORD(info->dwFileVersionLS),
                     win32::LOWORD(info->dwFileVersionLS));
}

}  // namespace zarn
