/*
 * Stores and reads machine-wide text in the registry, converting between UTF-8 and UTF-16 on the
 * way. The boolean and number readers go through ReadSharedValue, so a missing key, a missing
 * value, a wrong type and an empty text look the same to them. A local RegKey closes the handle on
 * each return path.
 */
#include "zarn/config/SharedValues.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "win32/Errors.h"
#include "win32/Registry.h"
#include "zarn/base/Logger.h"
#include "zarn/base/StringUtils.h"
#include "zarn/config/RegKey.h"

namespace zarn {
namespace {

const LogComponentPtr& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("sharedvalues", {}));
  return log;
}

}  // namespace

bool WriteSharedValue(const std::string& name, const std::string& value) {
  RegKey key;
  // Writer and reader both ask for the 64-bit view; otherwise a 32-bit process would be redirected
  // to a separate copy of the key.
  win32::LSTATUS rc = win32::RegCreateKeyExW(
      win32::HKEY_LOCAL_MACHINE, kSharedValuesKeyPath, 0, nullptr, win32::REG_OPTION_NON_VOLATILE,
      win32::KEY_WRITE | win32::KEY_WOW64_64KEY, nullptr, key.Receive(), nullptr);
  if (rc != win32::ERROR_SUCCESS) {
    Log()->Log(Logger::Error, "RegCreateKeyExW failed for shared value {}: {}", name, rc);
    return false;
  }
  const std::u16string text = Utf8ToWide(value);
  // The size is in bytes and includes the terminator: "yes" has 3 units and is stored as 2 * 3 + 2
  // = 8 bytes.
  rc = win32::RegSetValueExW(key.Get(), Utf8ToWide(name).c_str(), 0, win32::REG_SZ,
                             reinterpret_cast<const win32::BYTE*>(text.c_str()),
                             static_cast<win32::DWORD>(2 * text.size() + 2));
  if (rc != win32::ERROR_SUCCESS) {
    Log()->Log(Logger::Error, "RegSetValueExW failed for shared value {}: {}", name, rc);
    return false;
  }
  return true;
}

std::string ReadSharedValue(const std::string& name) {
  RegKey key;
  if (win32::RegOpenKeyExW(win32::HKEY_LOCAL_MACHINE, kSharedValuesKeyPath, 0,
                           win32::KEY_READ | win32::KEY_WOW64_64KEY,
                           key.Receive()) != win32::ERROR_SUCCESS)
    return {};
  const std::u16string valueName = Utf8ToWide(name);
  win32::DWORD type = 0, size = 0;
  if (win32::RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, nullptr, &size) !=
          win32::ERROR_SUCCESS ||
      type != win32::REG_SZ)
    return {};
  // One unit more than the data fills: 8 bytes give 5 units, and an odd 7 bytes give 4, leaving
  // index `size / 2` free for a zero.
  std::vector<char16_t> text(size / 2 + 1);
  if (win32::RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type,
                              reinterpret_cast<win32::BYTE*>(text.data()),
                              &size) != win32::ERROR_SUCCESS ||
      type != win32::REG_SZ)
    return {};
  // Text stored without its terminator is still terminated.
  text[size / 2] = 0;
  return WideToUtf8(std::u16string_view(text.data()));
}

bool ReadSharedBool(const std::string& name) {
  const std::string text = ReadSharedValue(name);
  if (text.empty()) return false;
  const char c = text[0];
  return c == '1' || c == 'y' || c == 'Y' || c == 't' || c == 'T';
}

uint64_t ReadSharedUInt64(const std::string& name, uint64_t defaultValue) {
  const std::string text = ReadSharedValue(name);
  const char* start = text.c_str();
  char* end = nullptr;
  // strtoull leaves errno alone on success, so an old ERANGE would make a good number look out of
  // range.
  errno = 0;
  const unsigned long long number = std::strtoull(start, &end, 10);
  // "abc" leaves `end` at `start`; "18446744073709551616", one past the largest value, sets
  // ERANGE.
  if (end == start || errno == ERANGE) return defaultValue;
  return number;
}

}  // namespace zarn
