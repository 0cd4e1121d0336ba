#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/config/ConfigEntry.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/net/core/ConnectTokens.h"
#include "zarn/net/core/ProxyInfo.h"
#include "zarn/protocol/messages/device_config.pb.h"

namespace zarn {

// The settings store every component reads and writes the keys of the settings table through.
// A read gives the key's override value, else the value held by the backing store, else the
// key's default; nothing is cached. A write stores a value only when it differs from the current
// one and then announces the key on ValueChanged.
//
// Where values live is the business of the derived backing store (the four virtual operations).
class ConnectConfig {
 public:
  using OverrideMap = std::map<std::string, ConfigEntry>;

  // The build number of this program, stored by SetLastConnectBuildNumber.
  static constexpr int32_t kBuildNumber = 70000;
  // The largest framed message an encoded setting holds.
  static constexpr size_t kMaxEncodedMessageSize = 0x200000;

  // Rewrites the "RDPPort" default with the port of the Windows Remote Desktop service.
  ConnectConfig();
  virtual ~ConnectConfig();
  ConnectConfig(const ConnectConfig&) = delete;
  ConnectConfig& operator=(const ConnectConfig&) = delete;

  // Backing store. `entry` arrives holding the key's name, kind, secure flag and default;
  // ReadValue overwrites the slot of its kind with the stored value and leaves the entry as it is
  // when nothing is stored.
  virtual void ReadValue(ConfigEntry& entry) = 0;
  // Stores the slot of the entry's kind under its name; false when the value was not stored.
  virtual bool WriteValue(const ConfigEntry& entry) = 0;
  // Deletes the stored value of the entry's name; `entry` is the key's static entry.
  virtual void RemoveValue(const ConfigEntry& entry) = 0;
  // The suffix appended to the names of protected values (one per cloud environment).
  virtual void SetSecureValueSuffix(const std::string& suffix) = 0;

  // Fills the entry: override, else stored value, else it keeps what it holds (the default).
  void GetValue(ConfigEntry& entry);
  // Writes `value` unless the current value of the key is equal. `key` is the key's static entry,
  // which supplies the secure flag. Returns false only when the backing store failed to store
  // the value; ValueChanged is emitted only for a value that was stored.
  bool SetValue(const ConfigEntry& value, const ConfigEntry& key);
  // Deletes the stored value of a registered key (an override stays in force) and announces it.
  void ResetValue(const std::string& name);
  // The current value of every registered key, in key-name order, secure keys included.
  std::vector<ConfigEntry> GetAllValues();
  // Sets a key from text ("key=value" on the command line). Bool keys take the text-to-bool rule,
  // numbers must be whole, valid numbers. Returns false, writing nothing, for a name that is not
  // a key (silently) and for text that is not a valid number (logged).
  bool SetValueFromString(const std::string& name, const std::string& text);
  // Replaces the override map as a whole and announces, in name order, every key that had or has
  // an override.
  void SetOverrideValues(const OverrideMap& overrides);
  // Whether an override holds the key: a value written to it is stored but not read back.
  bool HasOverride(const std::string& name);

  ProxyInfo GetProxySettings();
  // "CloudComputerName", else "ComputerName", else the host name without ".local".
  std::string GetDisplayComputerName();

  // Typed accessors of the keys whose row of the settings table names them (ConfigKeys.h):
  // Get<Key>() gives the key's current value; Set<Key>(value) writes it and returns false only
  // when the backing store failed to store the value.
#define ZARN_CONFIG_GETTER(name, kind) ConfigKindSlot<kConfig##kind>::Value Get##name();
#define ZARN_CONFIG_SETTER(name, kind) bool Set##name(ConfigKindSlot<kConfig##kind>::Param value);
#define ZARN_CONFIG_ACCESSOR_ROW(name, kind, secure, def, accessors) \
  ZARN_CONFIG_ACCESSORS_##accessors(name, kind, ZARN_CONFIG_GETTER, ZARN_CONFIG_SETTER)
  ZARN_CONFIG_KEYS(ZARN_CONFIG_ACCESSOR_ROW)
#undef ZARN_CONFIG_ACCESSOR_ROW
#undef ZARN_CONFIG_SETTER
#undef ZARN_CONFIG_GETTER

  // Stores true in "FirstRunConfigDone".
  bool SetFirstRunConfigDone();
  // Stores kBuildNumber in "LastConnectBuildNumber".
  bool SetLastConnectBuildNumber();

  // Encoded settings: base64 of one length-prefixed message; no value when nothing is stored or
  // the text does not decode.
  std::optional<connect::ConnectDeviceConfig_USBConfig> GetUsbRedirConfig();
  bool SetUsbRedirConfig(const connect::ConnectDeviceConfig_USBConfig& config);
  // The redirection switch (field 1) of "UsbRedirConfig", false when nothing readable is stored.
  bool GetUsbRedirEnabled();
  // Stores the switch and keeps the other options of the stored message as they are.
  bool SetUsbRedirEnabled(bool enabled);
  std::optional<connect::ConnectDeviceConfig> GetCloudDeviceConfig();
  bool SetCloudDeviceConfig(const connect::ConnectDeviceConfig& config);
  std::optional<connect::ConnectDeviceConfig_WatermarkConfig> GetWatermarkConfig();
  // Whether "WatermarkConfig" holds any text, readable or not: empty (the default) asks for no
  // watermark, which is no fault.
  bool HasWatermarkConfig();
  std::optional<connect::ConnectDeviceConfig_VirtualMonitorConfig> GetRtcVirtualMonitorConfig();
  // The MAC addresses as consecutive 6-byte groups, stored as base64.
  std::string GetMacAddresses();
  bool SetMacAddresses(const std::string& bytes);
  // The stored tokens (JSON text of ConnectTokens).
  ConnectTokens GetServerAuthTokensEncoded();
  bool SetServerAuthTokens(const ConnectTokens& tokens);

  // Emitted with the key name after a value was written or reset, or its override may have
  // changed; on the thread that made the change.
  signals::signal<void(const std::string&)> ValueChanged;

 protected:
  const LogComponentPtr& Log() const { return log_; }

 private:
  bool LookupOverride(const std::string& name, ConfigEntry& entry);
  // A getter copies the key's static entry (so it holds the default) and reads it through
  // GetValue; a setter builds a fresh entry of the key's kind, every other slot empty, and writes
  // it through SetValue, which takes the secure flag from the static entry.
  template <int32_t Kind>
  typename ConfigKindSlot<Kind>::Value Read(const ConfigEntry& key) {
    ConfigEntry entry = key;
    GetValue(entry);
    return std::move(entry.*ConfigKindSlot<Kind>::kSlot);
  }
  template <int32_t Kind>
  bool Write(const ConfigEntry& key, typename ConfigKindSlot<Kind>::Param value) {
    ConfigEntry entry;
    entry.name = key.name;
    entry.kind = Kind;
    entry.*ConfigKindSlot<Kind>::kSlot = value;
    return SetValue(entry, key);
  }
  template <typename Message>
  std::optional<Message> GetMessage(const ConfigEntry& key);
  bool SetMessage(const ConfigEntry& key, const google::protobuf::MessageLite& message);

  const LogComponentPtr log_;
  std::mutex overridesMutex_;  // guards overrides_ against replacement while it is read
  OverrideMap overrides_;
};

}  // namespace zarn
