#include "zarn/config/QtConnectConfig.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "win32/Errors.h"
#include "win32/Registry.h"
#include "zarn/base/FileSystem.h"

namespace zarn {
namespace {

QString ToQString(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::string ToUtf8(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The settings hold the device id, the device policy, the proxy account and the machine's
// addresses: owner-only, like the logs, whatever the umask. A folder or file left readable by an
// earlier run is tightened as well. The file does not exist before the first write; the sync
// after that write comes back here.
void MakeOwnerOnly(const std::string& file) {
  const size_t cut = file.rfind('/');
  if (cut != std::string::npos && cut > 0) {
    const std::string folder = file.substr(0, cut);
    if (CreateDirectories(folder, 0700) && IsDirectory(folder)) SetFilePermissions(folder, 0700);
  }
  SetFilePermissions(file, 0600);
}

}  // namespace

QtConnectConfig::QtConnectConfig() {
  OpenSettings();
  const win32::LSTATUS rc = win32::RegCreateKeyExW(
      win32::HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr, win32::REG_OPTION_NON_VOLATILE,
      win32::KEY_ALL_ACCESS, nullptr, storage_.Key().Receive(), nullptr);
  if (rc != win32::ERROR_SUCCESS)
    Log()->Log(Logger::Error, "RegCreateKeyExW failed for the secure settings: {}", rc);
}

// The storage closes its key before the Qt settings flush and close.
QtConnectConfig::~QtConnectConfig() = default;

void QtConnectConfig::OpenSettings() {
  settings_.reset();
  settings_ = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                          kSettingsOrganization, kSettingsApplication);
  MakeOwnerOnly(ToUtf8(settings_->fileName()));
}

bool QtConnectConfig::Sync(const std::string& name) {
  settings_->sync();
  const QSettings::Status status = settings_->status();
  if (status == QSettings::NoError) {
    MakeOwnerOnly(ToUtf8(settings_->fileName()));
    return true;
  }
  Log()->Log(Logger::Error, "QSettings sync failed for {}: {} ({})", name, static_cast<int>(status),
             ToUtf8(settings_->fileName()));
  OpenSettings();
  return false;
}

void QtConnectConfig::ReadValue(ConfigEntry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.secure) {
    if (entry.kind == kConfigString) storage_.GetValue(entry.name, entry.stringValue);
    return;
  }
  const QString name = ToQString(entry.name);
  if (!settings_->contains(name)) return;
  // Conversions have no success check: text that is not a number reads as 0.
  switch (entry.kind) {
    case kConfigString:
      entry.stringValue = ToUtf8(settings_->value(name, ToQString(entry.stringValue)).toString());
      break;
    case kConfigStringList: {
      const QStringList list = settings_->value(name, QVariant()).toStringList();
      entry.stringListValue.clear();
      for (const QString& item : list) entry.stringListValue.push_back(ToUtf8(item));
      break;
    }
    case kConfigBool:
      entry.boolValue = settings_->value(name, entry.boolValue).toBool();
      break;
    case kConfigInt:
      entry.intValue = settings_->value(name, entry.intValue).toInt();
      break;
    case kConfigDouble:
      entry.doubleValue = settings_->value(name, entry.doubleValue).toDouble();
      break;
    default:
      break;
  }
}

bool QtConnectConfig::WriteValue(const ConfigEntry& entry) {
  std::lock_guard lock(mutex_);
  bool stored = true;
  if (entry.secure) {
    // Only text is kept protected; every secure key of the table is text.
    stored = entry.kind == kConfigString && storage_.SetValue(entry.name, entry.stringValue);
    if (entry.kind != kConfigString)
      Log()->Log(Logger::Error, "secure setting {} of kind {} is not stored", entry.name,
                 entry.kind);
    Sync(entry.name);
    return stored;
  }
  const QString name = ToQString(entry.name);
  switch (entry.kind) {
    case kConfigString:
      settings_->setValue(name, ToQString(entry.stringValue));
      break;
    case kConfigStringList: {
      QStringList list;
      for (const std::string& item : entry.stringListValue) list.push_back(ToQString(item));
      settings_->setValue(name, list);
      break;
    }
    case kConfigBool:
      settings_->setValue(name, entry.boolValue);
      break;
    case kConfigInt:
      settings_->setValue(name, entry.intValue);
      break;
    case kConfigDouble:
      settings_->setValue(name, entry.doubleValue);
      break;
    default:
      Log()->Log(Logger::Error, "setting {} has the unknown kind {}", entry.name, entry.kind);
      stored = false;
      break;
  }
  return Sync(entry.name) && stored;
}

void QtConnectConfig::RemoveValue(const ConfigEntry& entry) {
  std::lock_guard lock(mutex_);
  if (!entry.secure) {
    settings_->remove(ToQString(entry.name));
    return;
  }
  // A value that is not there is as good as removed.
  win32::RegDeleteValueW(storage_.Key().Get(), storage_.ValueName(entry.name).c_str());
}

void QtConnectConfig::SetSecureValueSuffix(const std::string& suffix) {
  std::lock_guard lock(mutex_);
  storage_.SetSuffix(suffix);
}

}  // namespace zarn
