#pragma once

#include <map>
#include <string>

#include "zarn/config/ConfigEntry.h"

// The settings table: every key with its kind, secure flag and default, in registration order.
// X(name, kind, secure, default)
#define ZARN_CONFIG_KEYS(X)                                            \
  X(RDPPort, Int, false, 3389)                                         \
  X(VNCPort, Int, false, 5900)                                         \
  X(FirstRunConfigDone, Bool, false, false)                            \
  X(DoCloneSetupOnNextRun, Bool, false, false)                         \
  X(SuppressAccessibilityPrompt, Bool, false, false)                   \
  X(MacRemoteDesktopPermissionsReviewedOnce, Bool, false, false)       \
  X(MacScreenRecordingPermissionsRequested, Bool, false, false)        \
  X(UniqueDeviceID, String, false, "")                                 \
  X(RTCEnabled, Bool, false, false)                                    \
  X(VNCEnabled, Bool, false, false)                                    \
  X(RDPEnabled, Bool, false, false)                                    \
  X(AutoStart, Bool, false, true)                                      \
  X(RtcV2Enabled, Bool, false, true)                                   \
  X(InitialUserAccount, String, false, "")                             \
  X(ComputerName, String, false, "")                                   \
  X(CloudComputerName, String, false, "")                              \
  X(AllowServerRequestRedeemAuthCode, Bool, false, true)               \
  X(AnnounceActiveSessions, Bool, false, false)                        \
  X(MaxConcurrentConnections, Int, false, 0)                           \
  X(ConnectToQuelm, Bool, false, true)                                 \
  X(CloudEventReporting, Bool, false, false)                           \
  X(CloudDeviceConfig, String, false, "")                              \
  X(WatermarkConfig, String, false, "")                                \
  X(UsbRedirConfig, String, false, "")                                 \
  X(AllowScreenSharing, Bool, false, true)                             \
  X(AllowAddRemoteAccessUsers, Bool, false, true)                      \
  X(AllowChangeConfig, Bool, false, true)                              \
  X(AllowCloudConnectionRequests, Bool, false, true)                   \
  X(ServerAuthTokensEncoded, String, true, "")                         \
  X(ServerSelfSignedCertDer, String, true, "")                         \
  X(ServerSelfSignedPrivateDer, String, true, "")                      \
  X(ProxyType, Int, false, 0)                                          \
  X(ProxyAddress, String, false, "")                                   \
  X(ProxyUserName, String, false, "")                                  \
  X(ProxyPassword, String, true, "")                                   \
  X(ProxyURL, String, true, "")                                        \
  X(SilentUpdateInstall, Bool, false, true)                            \
  X(SendFeedback, Bool, false, true)                                   \
  X(UpdateType, Int, false, 0)                                         \
  X(UpdateRolloutGroup, Int, false, -1)                                \
  X(MacAddresses, String, false, "")                                   \
  X(AllowDirectCandidatesOnly, Bool, false, false)                     \
  X(UseRelayCandidatesOnly, Bool, false, false)                        \
  X(RelayURLs, String, false, "")                                      \
  X(CandidatePortRangeMin, Int, false, 35385)                          \
  X(CandidatePortRangeMax, Int, false, 45385)                          \
  X(RtcMinBPS, Int, false, 0)                                          \
  X(RtcMaxBPS, Int, false, 0)                                          \
  X(RtcStartBPS, Int, false, 0)                                        \
  X(RestorePhysicalDisplayConfig, String, false, "")                   \
  X(LastConnectBuildNumber, Int, false, 0)                             \
  X(RtcLocalServer, Bool, false, false)                                \
  X(RtcLocalServerPort, Int, false, 35384)                             \
  X(RtcFeatureAllowResolutionChange, Bool, false, true)                \
  X(RtcFeatureMacDisableBackgroundLogin, Bool, false, false)           \
  X(RtcFeatureAllowAudioStreaming, Bool, false, true)                  \
  X(RtcFeatureAllowClipboardSharing, Bool, false, true)                \
  X(RtcIdleTimeoutSecs, Int, false, 0)                                 \
  X(RtcMaxSessionDurationSecs, Int, false, 0)                          \
  X(RtcMaxFPS, Double, false, 0.0)                                     \
  X(RtcPreferredAudioCaptureDeviceName, String, false, "")             \
  X(RtcAudioInputDeviceName, String, false, "Zarn Desktop Microphone") \
  X(RtcAllowChangePreferredAudioCaptureDeviceName, Bool, false, true)  \
  X(RtcChangeSystemOutputDevice, Bool, false, true)                    \
  X(RtcAllowAudioInput, Bool, false, true)                             \
  X(RtcAllowStylusRemoting, Bool, false, true)                         \
  X(RtcUseHardwareYUVConversion, Bool, false, true)                    \
  X(RtcPackedCaptureLayout, Bool, false, true)                         \
  X(RtcPrivacyModePolicy, Int, false, 0)                               \
  X(WakePolicy, Int, false, 0)                                         \
  X(RtcLocalAuthAllowedGroups, StringList, false, {})                  \
  X(RtcLocalAuthAllowedUsers, StringList, false, {})                   \
  X(RtcLocalAuthUseAllowedLists, Bool, false, false)                   \
  X(RtcAllowVideoFrameDiagnostics, Bool, false, true)                  \
  X(RtcAllowVirtualDisplays, Bool, false, true)                        \
  X(RtcVirtualMonitorConfig, String, false, "")                        \
  X(RtcPersistentVirtualMonitorsPolicy, Int, false, 0)                 \
  X(RtcMaxEncoderThreads, Int, false, 0)                               \
  X(RtcAnonymousConnectionPolicy, Int, false, 0)                       \
  X(RtcInitialVideoCodecId, String, false, "")                         \
  X(RtcInitialVideoPixelFormat, Int, false, 0)                         \
  X(RtcAllowPeerToChangeVideoPixelFormat, Bool, false, true)           \
  X(RtcAllowPeerToChangeVideoCodec, Bool, false, true)                 \
  X(CloudEnvironment, Int, false, 0)

namespace zarn {

// The static entry of each key, holding its default: `keys::RDPPort()` and so on. The entries
// live for the whole process; only the "RDPPort" default changes after start-up (see
// SetRemoteDesktopPortDefault).
namespace keys {
#define ZARN_DECLARE_CONFIG_KEY(name, kind, secure, def) const ConfigEntry& name();
ZARN_CONFIG_KEYS(ZARN_DECLARE_CONFIG_KEY)
#undef ZARN_DECLARE_CONFIG_KEY
}  // namespace keys

// The key map: key name to static entry, ordered byte-wise by name. Built on first use from the
// table above; read without a lock afterwards.
using ConfigKeyMap = std::map<std::string, const ConfigEntry*>;
const ConfigKeyMap& GetConfigKeyMap();
// The static entry of a key; null for a name that is not a key (names are case-sensitive).
const ConfigEntry* FindConfigKey(const std::string& name);
// Enters an entry by its name; a later registration of the same name wins. Start-up only: the
// map is read without a lock.
void RegisterConfigKey(const ConfigEntry& entry);
// Replaces the default of "RDPPort" with the port of the Windows Remote Desktop service; done
// by every construction of a configuration store.
void SetRemoteDesktopPortDefault(int32_t port);

// Names of the machine-wide shared registry values that the service mirrors from its settings.
// They are not settings keys.
namespace shared_values {
inline constexpr char kQuelmId[] = "QuelmId";
inline constexpr char kSilentUpdateInstall[] = "SilentUpdateInstall";
inline constexpr char kSendFeedback[] = "SendFeedback";
inline constexpr char kUpdateType[] = "UpdateType";
inline constexpr char kUpdateRolloutGroup[] = "UpdateRolloutGroup";
inline constexpr char kAutoStart[] = "AutoStart";
inline constexpr char kConnectPath[] = "ConnectPath";
inline constexpr char kCrashReportingId[] = "CrashReportingId";
inline constexpr char kLoggingLevel[] = "LoggingLevel";
}  // namespace shared_values

}  // namespace zarn
