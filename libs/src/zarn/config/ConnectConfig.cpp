/*
 * Resolves, writes and announces settings on top of the storage a derived class supplies. Reads go
 * through GetValue, which tries the override map and then ReadValue; writes go through SetValue,
 * which compares with the current value, calls WriteValue and emits ValueChanged. The mutex covers
 * only the override map and is released before the backing store or a handler runs.
 */
#include "zarn/config/ConnectConfig.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>

#include "zarn/base/HostName.h"
#include "zarn/base/StringUtils.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/RemoteDesktopPort.h"

namespace zarn {
namespace {

// Whole decimal number filling the whole text, within 32 bits.
bool ParseInt32(const std::string& text, int32_t& value) {
  // On empty text strtoll stops at the start, which is also the end, so the check below would
  // accept it as 0.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  // Rejects "12x", where parsing stops at the x, and "2147483648", which fits long long but is one
  // above INT32_MAX.
  if (end != text.c_str() + text.size() || errno == ERANGE || parsed < INT32_MIN ||
      parsed > INT32_MAX) {
    return false;
  }
  value = static_cast<int32_t>(parsed);
  return true;
}

// Finite decimal number filling the whole text.
bool ParseDouble(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan" without a range error; isfinite turns them down.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(parsed)) {
    return false;
  }
  value = parsed;
  return true;
}

}  // namespace

ConnectConfig::ConnectConfig() : log_(Logger::Instance()->CreateComponent("config", {})) {
  if (const std::optional<int32_t> port = ReadRemoteDesktopPort()) {
    SetRemoteDesktopPortDefault(*port);
  }
}

ConnectConfig::~ConnectConfig() { ValueChanged.disconnect_all(); }

bool ConnectConfig::LookupOverride(const std::string& name, ConfigEntry& entry) {
  std::lock_guard<std::mutex> lock(overridesMutex_);
  const auto it = overrides_.find(name);
  if (it == overrides_.end()) return false;
  // GetValue passes entry.name as name, so name must not be used once this copy has replaced the
  // whole entry.
  entry = it->second;
  return true;
}

bool ConnectConfig::HasOverride(const std::string& name) {
  std::lock_guard<std::mutex> lock(overridesMutex_);
  return overrides_.count(name) > 0;
}

void ConnectConfig::GetValue(ConfigEntry& entry) {
  if (LookupOverride(entry.name, entry)) return;
  ReadValue(entry);
}

bool ConnectConfig::SetValue(const ConfigEntry& value, const ConfigEntry& key) {
  ConfigEntry current = key;
  GetValue(current);
  // Compares with the effective value, override included: writing 3389 to RDPPort while nothing is
  // stored and the default is 3389 neither stores nor announces anything.
  if (SameConfigValue(current, value)) return true;
  current = value;
  // Typed setters build their entry with secure left false; without this line a secret would reach
  // WriteValue unmarked.
  current.secure = key.secure;
  if (!WriteValue(current)) {
    // Never log the value itself: it may be a secret.
    log_->Log(Logger::Error, "Could not store the value of {}", current.name);
    return false;
  }
  ValueChanged(current.name);
  return true;
}

void ConnectConfig::ResetValue(const std::string& name) {
  const ConfigEntry* key = FindConfigKey(name);
  if (key == nullptr) return;
  RemoveValue(*key);
  // Emitted even when nothing was stored, since RemoveValue reports no result.
  ValueChanged(key->name);
}

std::vector<ConfigEntry> ConnectConfig::GetAllValues() {
  std::vector<ConfigEntry> values;
  const ConfigKeyMap& keyMap = GetConfigKeyMap();
  values.reserve(keyMap.size());
  for (const auto& [name, key] : keyMap) {
    ConfigEntry entry = *key;
    GetValue(entry);
    values.push_back(std::move(entry));
  }
  return values;
}

bool ConnectConfig::SetValueFromString(const std::string& name, const std::string& text) {
  const ConfigEntry* key = FindConfigKey(name);
  if (key == nullptr) return false;
  ConfigEntry entry = *key;
  switch (entry.kind) {
    case kConfigString:
      entry.stringValue = text;
      break;
    case kConfigBool:
      entry.boolValue = StringToBool(text);
      break;
    case kConfigInt:
      if (!ParseInt32(text, entry.intValue)) {
        log_->Log(Logger::Warn, "Not setting {}: \"{}\" is not a whole number", name, text);
        return false;
      }
      break;
    case kConfigDouble:
      if (!ParseDouble(text, entry.doubleValue)) {
        log_->Log(Logger::Warn, "Not setting {}: \"{}\" is not a number", name, text);
        return false;
      }
      break;
    default:
      // A list is not given as text: the key's default list is written.
      break;
  }
  return SetValue(entry, *key);
}

void ConnectConfig::SetOverrideValues(const OverrideMap& overrides) {
  std::set<std::string> names;
  {
    std::lock_guard<std::mutex> lock(overridesMutex_);
    // Collects old and new names: replacing overrides of RDPPort and VNCPort with one of VNCPort
    // alone announces both, as RDPPort falls back to its stored value or default.
    for (const auto& [name, entry] : overrides_) names.insert(name);
    if (&overrides != &overrides_) overrides_ = overrides;
    for (const auto& [name, entry] : overrides_) names.insert(name);
  }
  // Runs after the lock is released: a handler that reads a setting locks overridesMutex_ again,
  // and std::mutex is not recursive.
  for (const std::string& name : names) ValueChanged(name);
}

ProxyInfo ConnectConfig::GetProxySettings() {
  ProxyInfo proxy;
  proxy.type = GetProxyType();
  proxy.address = GetProxyAddress();
  proxy.userName = GetProxyUserName();
  proxy.password = GetProxyPassword();
  return proxy;
}

std::string ConnectConfig::GetDisplayComputerName() {
  // An empty name counts as unset, so each step falls through to the next.
  std::string name = GetCloudComputerName();
  if (!name.empty()) return name;
  name = GetComputerName();
  if (!name.empty()) return name;
  name = GetHostNameNoBlockCached();
  ReplaceAll(name, ".local", "");
  return name;
}

}  // namespace zarn
