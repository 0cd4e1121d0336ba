#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "zarn/config/ConnectConfig.h"
#include "zarn/config/SecureStorage.h"

class QSettings;

namespace zarn {

// The service's configuration store: ordinary keys are Qt settings of organisation "Zarn
// Desktop" and application "Connect", one setting per key under its plain name; secure keys are
// protected registry values in HKEY_CURRENT_USER kSettingsKeyPath, named after the key followed
// by the cloud environment's suffix, and never Qt settings. The settings file and its folder are
// owner-only (0600 and 0700) whatever the umask, from the store's opening and after every write.
//
// Calls from several threads are serialised by the store's own lock.
class QtConnectConfig : public ConnectConfig {
 public:
  // Opens the Qt settings and creates (or opens) the registry key of the protected values.
  QtConnectConfig();
  ~QtConnectConfig() override;

  void ReadValue(ConfigEntry& entry) override;
  // Ordinary keys are followed by a sync of the Qt settings; false when it did not reach the
  // settings file. Secure keys give the protected write's result.
  bool WriteValue(const ConfigEntry& entry) override;
  // The Qt setting is removed without a sync; a secure value is deleted from the registry.
  void RemoveValue(const ConfigEntry& entry) override;
  void SetSecureValueSuffix(const std::string& suffix) override;

 private:
  void OpenSettings();
  // Syncs the Qt settings; false, logged, when the settings could not be written.
  bool Sync(const std::string& name);

  std::mutex mutex_;
  // Reopened after a failed sync: QSettings keeps the first error it met for its lifetime.
  std::unique_ptr<QSettings> settings_;
  SecureStorage storage_;
};

}  // namespace zarn
