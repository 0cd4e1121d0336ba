#pragma once

#include <string>

#include "zarn/config/RegKey.h"

namespace zarn {

// Where the service keeps its settings: the Qt settings of this organisation and application,
// which on Windows live in HKEY_CURRENT_USER under kSettingsKeyPath, beside the protected values.
inline constexpr char kSettingsOrganization[] = "Zarn Desktop";
inline constexpr char kSettingsApplication[] = "Connect";
inline constexpr char16_t kSettingsKeyPath[] = u"Software\\Zarn Desktop\\Connect";

// Secret settings kept as REG_BINARY values protected for the current account with the data
// protection API, so only the same account can read them back. The owner creates the registry
// key into Key(); a value's name is the setting's name followed by the suffix.
class SecureStorage {
 public:
  SecureStorage() = default;
  virtual ~SecureStorage() = default;
  SecureStorage(const SecureStorage&) = delete;
  SecureStorage& operator=(const SecureStorage&) = delete;

  RegKey& Key() { return key_; }
  const std::string& Suffix() const { return suffix_; }
  void SetSuffix(const std::string& suffix) { suffix_ = suffix; }
  // The registry value name of a setting: its name followed by the suffix, in UTF-16.
  std::u16string ValueName(const std::string& name) const;

  // Protects the text up to its first zero byte and stores it. False, with an ERROR entry, when
  // either the protection or the registry write fails; a failed write leaves the old value.
  bool SetValue(const std::string& name, const std::string& value);
  // Reads and unprotects the value. False when it is missing or not REG_BINARY (nothing logged),
  // or when neither it nor the Qt setting of the plain name unprotects (one ERROR entry).
  // `value` is written only on success.
  bool GetValue(const std::string& name, std::string& value);

 private:
  std::string suffix_;
  RegKey key_;
};

}  // namespace zarn
