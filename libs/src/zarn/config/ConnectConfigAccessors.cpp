#include "zarn/config/ConnectConfig.h"

#include "zarn/config/ConfigKeys.h"

namespace zarn {

// Plain accessors: a getter copies the key's static entry (so it holds the default) and reads it
// through GetValue; a setter builds a fresh entry of the key's kind and writes it through
// SetValue, which takes the secure flag from the static entry.

bool ConnectConfig::GetBool(const ConfigEntry& key) {
  ConfigEntry entry = key;
  GetValue(entry);
  return entry.boolValue;
}

int32_t ConnectConfig::GetInt(const ConfigEntry& key) {
  ConfigEntry entry = key;
  GetValue(entry);
  return entry.intValue;
}

double ConnectConfig::GetDouble(const ConfigEntry& key) {
  ConfigEntry entry = key;
  GetValue(entry);
  return entry.doubleValue;
}

std::string ConnectConfig::GetString(const ConfigEntry& key) {
  ConfigEntry entry = key;
  GetValue(entry);
  return std::move(entry.stringValue);
}

std::vector<std::string> ConnectConfig::GetStringList(const ConfigEntry& key) {
  ConfigEntry entry = key;
  GetValue(entry);
  return std::move(entry.stringListValue);
}

bool ConnectConfig::SetBool(const ConfigEntry& key, bool value) {
  ConfigEntry entry;
  entry.name = key.name;
  entry.kind = kConfigBool;
  entry.boolValue = value;
  return SetValue(entry, key);
}

bool ConnectConfig::SetInt(const ConfigEntry& key, int32_t value) {
  ConfigEntry entry;
  entry.name = key.name;
  entry.kind = kConfigInt;
  entry.intValue = value;
  return SetValue(entry, key);
}

bool ConnectConfig::SetString(const ConfigEntry& key, const std::string& value) {
  ConfigEntry entry;
  entry.name = key.name;
  entry.kind = kConfigString;
  entry.stringValue = value;
  return SetValue(entry, key);
}

bool ConnectConfig::GetFirstRunConfigDone() { return GetBool(keys::FirstRunConfigDone()); }
bool ConnectConfig::GetDoCloneSetupOnNextRun() { return GetBool(keys::DoCloneSetupOnNextRun()); }
bool ConnectConfig::GetRTCEnabled() { return GetBool(keys::RTCEnabled()); }
bool ConnectConfig::GetVNCEnabled() { return GetBool(keys::VNCEnabled()); }
bool ConnectConfig::GetRDPEnabled() { return GetBool(keys::RDPEnabled()); }
bool ConnectConfig::GetAutoStart() { return GetBool(keys::AutoStart()); }
bool ConnectConfig::GetRtcV2Enabled() { return GetBool(keys::RtcV2Enabled()); }
bool ConnectConfig::GetAllowServerRequestRedeemAuthCode() {
  return GetBool(keys::AllowServerRequestRedeemAuthCode());
}
bool ConnectConfig::GetAnnounceActiveSessions() { return GetBool(keys::AnnounceActiveSessions()); }
bool ConnectConfig::GetConnectToQuelm() { return GetBool(keys::ConnectToQuelm()); }
bool ConnectConfig::GetCloudEventReporting() { return GetBool(keys::CloudEventReporting()); }
bool ConnectConfig::GetAllowScreenSharing() { return GetBool(keys::AllowScreenSharing()); }
bool ConnectConfig::GetAllowAddRemoteAccessUsers() {
  return GetBool(keys::AllowAddRemoteAccessUsers());
}
bool ConnectConfig::GetAllowChangeConfig() { return GetBool(keys::AllowChangeConfig()); }
bool ConnectConfig::GetAllowCloudConnectionRequests() {
  return GetBool(keys::AllowCloudConnectionRequests());
}
bool ConnectConfig::GetSilentUpdateInstall() { return GetBool(keys::SilentUpdateInstall()); }
bool ConnectConfig::GetSendFeedback() { return GetBool(keys::SendFeedback()); }
bool ConnectConfig::GetAllowDirectCandidatesOnly() {
  return GetBool(keys::AllowDirectCandidatesOnly());
}
bool ConnectConfig::GetUseRelayCandidatesOnly() { return GetBool(keys::UseRelayCandidatesOnly()); }
bool ConnectConfig::GetRtcLocalServer() { return GetBool(keys::RtcLocalServer()); }
bool ConnectConfig::GetRtcFeatureAllowResolutionChange() {
  return GetBool(keys::RtcFeatureAllowResolutionChange());
}
bool ConnectConfig::GetRtcFeatureMacDisableBackgroundLogin() {
  return GetBool(keys::RtcFeatureMacDisableBackgroundLogin());
}
bool ConnectConfig::GetRtcFeatureAllowAudioStreaming() {
  return GetBool(keys::RtcFeatureAllowAudioStreaming());
}
bool ConnectConfig::GetRtcFeatureAllowClipboardSharing() {
  return GetBool(keys::RtcFeatureAllowClipboardSharing());
}
bool ConnectConfig::GetRtcAllowChangePreferredAudioCaptureDeviceName() {
  return GetBool(keys::RtcAllowChangePreferredAudioCaptureDeviceName());
}
bool ConnectConfig::GetRtcChangeSystemOutputDevice() {
  return GetBool(keys::RtcChangeSystemOutputDevice());
}
bool ConnectConfig::GetRtcAllowAudioInput() { return GetBool(keys::RtcAllowAudioInput()); }
bool ConnectConfig::GetRtcAllowStylusRemoting() { return GetBool(keys::RtcAllowStylusRemoting()); }
bool ConnectConfig::GetRtcUseHardwareYUVConversion() {
  return GetBool(keys::RtcUseHardwareYUVConversion());
}
bool ConnectConfig::GetRtcPackedCaptureLayout() { return GetBool(keys::RtcPackedCaptureLayout()); }
bool ConnectConfig::GetRtcLocalAuthUseAllowedLists() {
  return GetBool(keys::RtcLocalAuthUseAllowedLists());
}
bool ConnectConfig::GetRtcAllowVirtualDisplays() {
  return GetBool(keys::RtcAllowVirtualDisplays());
}
bool ConnectConfig::GetRtcAllowPeerToChangeVideoPixelFormat() {
  return GetBool(keys::RtcAllowPeerToChangeVideoPixelFormat());
}
bool ConnectConfig::GetRtcAllowPeerToChangeVideoCodec() {
  return GetBool(keys::RtcAllowPeerToChangeVideoCodec());
}
int32_t ConnectConfig::GetRDPPort() { return GetInt(keys::RDPPort()); }
int32_t ConnectConfig::GetVNCPort() { return GetInt(keys::VNCPort()); }
int32_t ConnectConfig::GetMaxConcurrentConnections() {
  return GetInt(keys::MaxConcurrentConnections());
}
int32_t ConnectConfig::GetProxyType() { return GetInt(keys::ProxyType()); }
int32_t ConnectConfig::GetUpdateType() { return GetInt(keys::UpdateType()); }
int32_t ConnectConfig::GetUpdateRolloutGroup() { return GetInt(keys::UpdateRolloutGroup()); }
int32_t ConnectConfig::GetCandidatePortRangeMin() { return GetInt(keys::CandidatePortRangeMin()); }
int32_t ConnectConfig::GetCandidatePortRangeMax() { return GetInt(keys::CandidatePortRangeMax()); }
int32_t ConnectConfig::GetRtcMinBPS() { return GetInt(keys::RtcMinBPS()); }
int32_t ConnectConfig::GetRtcMaxBPS() { return GetInt(keys::RtcMaxBPS()); }
int32_t ConnectConfig::GetRtcStartBPS() { return GetInt(keys::RtcStartBPS()); }
int32_t ConnectConfig::GetLastConnectBuildNumber() {
  return GetInt(keys::LastConnectBuildNumber());
}
int32_t ConnectConfig::GetRtcLocalServerPort() { return GetInt(keys::RtcLocalServerPort()); }
int32_t ConnectConfig::GetRtcIdleTimeoutSecs() { return GetInt(keys::RtcIdleTimeoutSecs()); }
int32_t ConnectConfig::GetRtcMaxSessionDurationSecs() {
  return GetInt(keys::RtcMaxSessionDurationSecs());
}
int32_t ConnectConfig::GetRtcPrivacyModePolicy() { return GetInt(keys::RtcPrivacyModePolicy()); }
int32_t ConnectConfig::GetWakePolicy() { return GetInt(keys::WakePolicy()); }
int32_t ConnectConfig::GetRtcPersistentVirtualMonitorsPolicy() {
  return GetInt(keys::RtcPersistentVirtualMonitorsPolicy());
}
int32_t ConnectConfig::GetRtcMaxEncoderThreads() { return GetInt(keys::RtcMaxEncoderThreads()); }
int32_t ConnectConfig::GetRtcAnonymousConnectionPolicy() {
  return GetInt(keys::RtcAnonymousConnectionPolicy());
}
int32_t ConnectConfig::GetRtcInitialVideoPixelFormat() {
  return GetInt(keys::RtcInitialVideoPixelFormat());
}
int32_t ConnectConfig::GetCloudEnvironment() { return GetInt(keys::CloudEnvironment()); }
double ConnectConfig::GetRtcMaxFPS() { return GetDouble(keys::RtcMaxFPS()); }
std::string ConnectConfig::GetUniqueDeviceID() { return GetString(keys::UniqueDeviceID()); }
std::string ConnectConfig::GetInitialUserAccount() { return GetString(keys::InitialUserAccount()); }
std::string ConnectConfig::GetComputerName() { return GetString(keys::ComputerName()); }
std::string ConnectConfig::GetCloudComputerName() { return GetString(keys::CloudComputerName()); }
std::string ConnectConfig::GetServerSelfSignedCertDer() {
  return GetString(keys::ServerSelfSignedCertDer());
}
std::string ConnectConfig::GetServerSelfSignedPrivateDer() {
  return GetString(keys::ServerSelfSignedPrivateDer());
}
std::string ConnectConfig::GetProxyAddress() { return GetString(keys::ProxyAddress()); }
std::string ConnectConfig::GetProxyUserName() { return GetString(keys::ProxyUserName()); }
std::string ConnectConfig::GetProxyPassword() { return GetString(keys::ProxyPassword()); }
std::string ConnectConfig::GetRelayURLs() { return GetString(keys::RelayURLs()); }
std::string ConnectConfig::GetRtcPreferredAudioCaptureDeviceName() {
  return GetString(keys::RtcPreferredAudioCaptureDeviceName());
}
std::string ConnectConfig::GetRtcAudioInputDeviceName() {
  return GetString(keys::RtcAudioInputDeviceName());
}
std::string ConnectConfig::GetRtcInitialVideoCodecId() {
  return GetString(keys::RtcInitialVideoCodecId());
}
std::vector<std::string> ConnectConfig::GetRtcLocalAuthAllowedGroups() {
  return GetStringList(keys::RtcLocalAuthAllowedGroups());
}
std::vector<std::string> ConnectConfig::GetRtcLocalAuthAllowedUsers() {
  return GetStringList(keys::RtcLocalAuthAllowedUsers());
}

bool ConnectConfig::SetDoCloneSetupOnNextRun(bool value) {
  return SetBool(keys::DoCloneSetupOnNextRun(), value);
}
bool ConnectConfig::SetRTCEnabled(bool value) { return SetBool(keys::RTCEnabled(), value); }
bool ConnectConfig::SetVNCEnabled(bool value) { return SetBool(keys::VNCEnabled(), value); }
bool ConnectConfig::SetRDPEnabled(bool value) { return SetBool(keys::RDPEnabled(), value); }
bool ConnectConfig::SetAutoStart(bool value) { return SetBool(keys::AutoStart(), value); }
bool ConnectConfig::SetSilentUpdateInstall(bool value) {
  return SetBool(keys::SilentUpdateInstall(), value);
}
bool ConnectConfig::SetSendFeedback(bool value) { return SetBool(keys::SendFeedback(), value); }
bool ConnectConfig::SetRtcLocalServer(bool value) { return SetBool(keys::RtcLocalServer(), value); }
bool ConnectConfig::SetRtcChangeSystemOutputDevice(bool value) {
  return SetBool(keys::RtcChangeSystemOutputDevice(), value);
}
bool ConnectConfig::SetRDPPort(int32_t value) { return SetInt(keys::RDPPort(), value); }
bool ConnectConfig::SetVNCPort(int32_t value) { return SetInt(keys::VNCPort(), value); }
bool ConnectConfig::SetProxyType(int32_t value) { return SetInt(keys::ProxyType(), value); }
bool ConnectConfig::SetUpdateType(int32_t value) { return SetInt(keys::UpdateType(), value); }
bool ConnectConfig::SetUpdateRolloutGroup(int32_t value) {
  return SetInt(keys::UpdateRolloutGroup(), value);
}
bool ConnectConfig::SetRtcLocalServerPort(int32_t value) {
  return SetInt(keys::RtcLocalServerPort(), value);
}
bool ConnectConfig::SetCloudEnvironment(int32_t value) {
  return SetInt(keys::CloudEnvironment(), value);
}
bool ConnectConfig::SetUniqueDeviceID(const std::string& value) {
  return SetString(keys::UniqueDeviceID(), value);
}
bool ConnectConfig::SetInitialUserAccount(const std::string& value) {
  return SetString(keys::InitialUserAccount(), value);
}
bool ConnectConfig::SetComputerName(const std::string& value) {
  return SetString(keys::ComputerName(), value);
}
bool ConnectConfig::SetCloudComputerName(const std::string& value) {
  return SetString(keys::CloudComputerName(), value);
}
bool ConnectConfig::SetServerSelfSignedCertDer(const std::string& value) {
  return SetString(keys::ServerSelfSignedCertDer(), value);
}
bool ConnectConfig::SetServerSelfSignedPrivateDer(const std::string& value) {
  return SetString(keys::ServerSelfSignedPrivateDer(), value);
}
bool ConnectConfig::SetProxyAddress(const std::string& value) {
  return SetString(keys::ProxyAddress(), value);
}
bool ConnectConfig::SetProxyUserName(const std::string& value) {
  return SetString(keys::ProxyUserName(), value);
}
bool ConnectConfig::SetProxyPassword(const std::string& value) {
  return SetString(keys::ProxyPassword(), value);
}
bool ConnectConfig::SetRtcPreferredAudioCaptureDeviceName(const std::string& value) {
  return SetString(keys::RtcPreferredAudioCaptureDeviceName(), value);
}
bool ConnectConfig::SetServerAuthTokensEncoded(const std::string& value) {
  return SetString(keys::ServerAuthTokensEncoded(), value);
}

bool ConnectConfig::SetFirstRunConfigDone() { return SetBool(keys::FirstRunConfigDone(), true); }

bool ConnectConfig::SetLastConnectBuildNumber() {
  return SetInt(keys::LastConnectBuildNumber(), kBuildNumber);
}

}  // namespace zarn
