#pragma once

#include <map>
#include <string>

#include "zarn/config/ConnectConfig.h"

namespace zarn::test {

// A configuration store that keeps its values in memory, for tests. Writes can be made to fail
// to stand for a backing store that cannot persist.
class InMemoryConnectConfig : public ConnectConfig {
 public:
  void ReadValue(ConfigEntry& entry) override;
  bool WriteValue(const ConfigEntry& entry) override;
  void RemoveValue(const ConfigEntry& entry) override;
  void SetSecureValueSuffix(const std::string& suffix) override { suffix_ = suffix; }

  // Stored entries by name, as last written.
  const std::map<std::string, ConfigEntry>& Stored() const { return stored_; }
  // Puts a value in the store without going through the configuration store.
  void Store(const ConfigEntry& entry) { stored_[entry.name] = entry; }
  void FailWrites(bool fail) { failWrites_ = fail; }
  int Writes() const { return writes_; }
  int Removes() const { return removes_; }
  const std::string& Suffix() const { return suffix_; }

 private:
  std::map<std::string, ConfigEntry> stored_;
  std::string suffix_;
  bool failWrites_ = false;
  int writes_ = 0;
  int removes_ = 0;
};

}  // namespace zarn::test
