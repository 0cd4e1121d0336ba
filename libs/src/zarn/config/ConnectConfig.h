#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/config/ConfigEntry.h"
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

  ProxyInfo GetProxySettings();
  // "CloudComputerName", else "ComputerName", else the host name without ".local".
  std::string GetDisplayComputerName();

  // Typed getters: the key's current value.
  bool GetFirstRunConfigDone();
  bool GetDoCloneSetupOnNextRun();
  bool GetRTCEnabled();
  bool GetVNCEnabled();
  bool GetRDPEnabled();
  bool GetAutoStart();
  bool GetRtcV2Enabled();
  bool GetAllowServerRequestRedeemAuthCode();
  bool GetAnnounceActiveSessions();
  bool GetConnectToQuelm();
  bool GetCloudEventReporting();
  bool GetAllowScreenSharing();
  bool GetAllowAddRemoteAccessUsers();
  bool GetAllowChangeConfig();
  bool GetAllowCloudConnectionRequests();
  bool GetSilentUpdateInstall();
  bool GetSendFeedback();
  bool GetAllowDirectCandidatesOnly();
  bool GetUseRelayCandidatesOnly();
  bool GetRtcLocalServer();
  bool GetRtcFeatureAllowResolutionChange();
  bool GetRtcFeatureMacDisableBackgroundLogin();
  bool GetRtcFeatureAllowAudioStreaming();
  bool GetRtcFeatureAllowClipboardSharing();
  bool GetRtcAllowChangePreferredAudioCaptureDeviceName();
  bool GetRtcChangeSystemOutputDevice();
  bool GetRtcAllowAudioInput();
  bool GetRtcAllowStylusRemoting();
  bool GetRtcUseHardwareYUVConversion();
  bool GetRtcPackedCaptureLayout();
  bool GetRtcLocalAuthUseAllowedLists();
  bool GetRtcAllowVirtualDisplays();
  bool GetRtcAllowPeerToChangeVideoPixelFormat();
  bool GetRtcAllowPeerToChangeVideoCodec();

  int32_t GetRDPPort();
  int32_t GetVNCPort();
  int32_t GetMaxConcurrentConnections();
  int32_t GetProxyType();
  int32_t GetUpdateType();
  int32_t GetUpdateRolloutGroup();
  int32_t GetCandidatePortRangeMin();
  int32_t GetCandidatePortRangeMax();
  int32_t GetRtcMinBPS();
  int32_t GetRtcMaxBPS();
  int32_t GetRtcStartBPS();
  int32_t GetLastConnectBuildNumber();
  int32_t GetRtcLocalServerPort();
  int32_t GetRtcIdleTimeoutSecs();
  int32_t GetRtcMaxSessionDurationSecs();
  int32_t GetRtcPrivacyModePolicy();
  int32_t GetWakePolicy();
  int32_t GetRtcPersistentVirtualMonitorsPolicy();
  int32_t GetRtcMaxEncoderThreads();
  int32_t GetRtcAnonymousConnectionPolicy();
  int32_t GetRtcInitialVideoPixelFormat();
  int32_t GetCloudEnvironment();

  double GetRtcMaxFPS();

  std::string GetUniqueDeviceID();
  std::string GetInitialUserAccount();
  std::string GetComputerName();
  std::string GetCloudComputerName();
  std::string GetServerSelfSignedCertDer();
  std::string GetServerSelfSignedPrivateDer();
  std::string GetProxyAddress();
  std::string GetProxyUserName();
  std::string GetProxyPassword();
  std::string GetRelayURLs();
  std::string GetRtcPreferredAudioCaptureDeviceName();
  std::string GetRtcAudioInputDeviceName();
  std::string GetRtcInitialVideoCodecId();

  std::vector<std::string> GetRtcLocalAuthAllowedGroups();
  std::vector<std::string> GetRtcLocalAuthAllowedUsers();

  // Typed setters. Each returns false only when the backing store failed to store the value.
  bool SetDoCloneSetupOnNextRun(bool value);
  bool SetRTCEnabled(bool value);
  bool SetVNCEnabled(bool value);
  bool SetRDPEnabled(bool value);
  bool SetAutoStart(bool value);
  bool SetSilentUpdateInstall(bool value);
  bool SetSendFeedback(bool value);
  bool SetRtcLocalServer(bool value);
  bool SetRtcChangeSystemOutputDevice(bool value);

  bool SetRDPPort(int32_t value);
  bool SetVNCPort(int32_t value);
  bool SetProxyType(int32_t value);
  bool SetUpdateType(int32_t value);
  bool SetUpdateRolloutGroup(int32_t value);
  bool SetRtcLocalServerPort(int32_t value);
  bool SetCloudEnvironment(int32_t value);

  bool SetUniqueDeviceID(const std::string& value);
  bool SetInitialUserAccount(const std::string& value);
  bool SetComputerName(const std::string& value);
  bool SetCloudComputerName(const std::string& value);
  bool SetServerSelfSignedCertDer(const std::string& value);
  bool SetServerSelfSignedPrivateDer(const std::string& value);
  bool SetProxyAddress(const std::string& value);
  bool SetProxyUserName(const std::string& value);
  bool SetProxyPassword(const std::string& value);
  bool SetRtcPreferredAudioCaptureDeviceName(const std::string& value);
  bool SetServerAuthTokensEncoded(const std::string& value);

  // Stores true in "FirstRunConfigDone".
  bool SetFirstRunConfigDone();
  // Stores kBuildNumber in "LastConnectBuildNumber".
  bool SetLastConnectBuildNumber();

  // Encoded settings: base64 of one length-prefixed message; no value when nothing is stored or
  // the text does not decode.
  std::optional<connect::ConnectDeviceConfig_USBConfig> GetUsbRedirConfig();
  bool SetUsbRedirConfig(const connect::ConnectDeviceConfig_USBConfig& config);
  std::optional<connect::ConnectDeviceConfig> GetCloudDeviceConfig();
  bool SetCloudDeviceConfig(const connect::ConnectDeviceConfig& config);
  std::optional<connect::ConnectDeviceConfig_WatermarkConfig> GetWatermarkConfig();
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
  bool GetBool(const ConfigEntry& key);
  int32_t GetInt(const ConfigEntry& key);
  double GetDouble(const ConfigEntry& key);
  std::string GetString(const ConfigEntry& key);
  std::vector<std::string> GetStringList(const ConfigEntry& key);
  bool SetBool(const ConfigEntry& key, bool value);
  bool SetInt(const ConfigEntry& key, int32_t value);
  bool SetString(const ConfigEntry& key, const std::string& value);
  template <typename Message>
  std::optional<Message> GetMessage(const ConfigEntry& key);
  bool SetMessage(const ConfigEntry& key, const google::protobuf::MessageLite& message);

  const LogComponentPtr log_;
  std::mutex overridesMutex_;  // guards overrides_ against replacement while it is read
  OverrideMap overrides_;
};

}  // namespace zarn
