/*
 * Protects settings with the data protection API and keeps the blobs in the registry key that the
 * owner opened. Writing goes from the text through CryptProtectData to RegSetValueExW; reading
 * asks for the size, fetches the blob and unprotects it, and turns to the Qt settings when that
 * fails. Both directions build the value name from the current suffix, so changing the suffix
 * between a write and a read leads to another value.
 */
#include "zarn/config/SecureStorage.h"

#include <cstring>
#include <vector>

#include <QByteArray>
#include <QSettings>
#include <QString>

#include "win32/DataProtection.h"
#include "win32/Errors.h"
#include "zarn/base/Logger.h"
#include "zarn/base/StringUtils.h"

namespace zarn {
namespace {

const LogComponentPtr& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("securestorage", {}));
  return log;
}

// Unprotects `data` into `value`; the last error is left as the call set it on failure.
bool Unprotect(const win32::BYTE* data, win32::DWORD size, std::string& value) {
  win32::DATA_BLOB in{size, const_cast<win32::BYTE*>(data)};
  win32::DATA_BLOB out{0, nullptr};
  // The flag makes the call fail instead of showing a prompt, which a service could not answer.
  if (!win32::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                 win32::CRYPTPROTECT_UI_FORBIDDEN, &out))
    return false;
  // The call allocated the output buffer, so the text is copied out before LocalFree releases it.
  value.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  win32::LocalFree(reinterpret_cast<win32::HLOCAL>(out.pbData));
  return true;
}

}  // namespace

std::u16string SecureStorage::ValueName(const std::string& name) const {
  return Utf8ToWide(name + suffix_);
}

bool SecureStorage::SetValue(const std::string& name, const std::string& value) {
  // The values are text: certificate and key material arrive base64-encoded.
  const size_t length = std::strlen(value.c_str());
  win32::DATA_BLOB in{static_cast<win32::DWORD>(length),
                      reinterpret_cast<win32::BYTE*>(const_cast<char*>(value.data()))};
  win32::DATA_BLOB out{0, nullptr};
  if (!win32::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    Log()->Log(Logger::Error, "CryptProtectData failed: {}", win32::GetLastError());
    return false;
  }
  const win32::LSTATUS rc = win32::RegSetValueExW(key_.Get(), ValueName(name).c_str(), 0,
                                                  win32::REG_BINARY, out.pbData, out.cbData);
  // Freed before `rc` is tested, so the blob is released on both outcomes.
  win32::LocalFree(reinterpret_cast<win32::HLOCAL>(out.pbData));
  if (rc != win32::ERROR_SUCCESS) {
    Log()->Log(Logger::Error, "RegSetValueExW failed for {}: {}", name + suffix_, rc);
    return false;
  }
  return true;
}

bool SecureStorage::GetValue(const std::string& name, std::string& value) {
  const std::u16string valueName = ValueName(name);
  win32::DWORD type = 0, size = 0;
  if (win32::RegQueryValueExW(key_.Get(), valueName.c_str(), nullptr, &type, nullptr, &size) !=
          win32::ERROR_SUCCESS ||
      type != win32::REG_BINARY)
    return false;
  std::vector<win32::BYTE> data(size + 1);
  // The value may change between the two calls: the type is checked again, and data that has
  // outgrown `size` makes this call fail.
  if (win32::RegQueryValueExW(key_.Get(), valueName.c_str(), nullptr, &type, data.data(), &size) !=
          win32::ERROR_SUCCESS ||
      type != win32::REG_BINARY)
    return false;
  if (Unprotect(data.data(), size, value)) return true;
  // Saved now because the calls of the fallback can overwrite the last error, and the log reports
  // why the registry value failed.
  const win32::DWORD error = win32::GetLastError();

  // Values of older versions were kept in the Qt settings under the plain name.
  QSettings settings(QSettings::NativeFormat, QSettings::UserScope, kSettingsOrganization,
                     kSettingsApplication);
  // A missing setting gives an empty array, which fails to unprotect like a damaged blob.
  const QByteArray old = settings.value(QString::fromStdString(name)).toByteArray();
  if (Unprotect(reinterpret_cast<const win32::BYTE*>(old.constData()),
                static_cast<win32::DWORD>(old.size()), value))
    return true;
  Log()->Log(Logger::Error, "CryptUnprotectData failed: {}", error);
  return false;
}

}  // namespace zarn
