#pragma once

#include <map>
#include <string>

#include "zarn/config/ConfigEntry.h"

// The settings table: every key with its kind, secure flag and default, in registration order,
// and the typed accessors ConnectConfig gives it.
// X(name, kind, secure, default, accessors)
//   kind: String, StringList, Bool, Int or Double (the ConfigKind without its prefix).
//   accessors: GetSet (Get<name>() and Set<name>(value)), Get, Set, or None. A key whose
//   stored text encodes another value (a message, bytes, tokens) has accessors of its own
//   instead, written beside the encoding; so do the setters that take no value.
#define ZARN_CONFIG_KEYS(X)                                                 \
  X(RDPPort, Int, false, 3389, GetSet)                                      \
  X(VNCPort, Int, false, 5900, GetSet)                                      \
  X(FirstRunConfigDone, Bool, false, false, Get)                            \
  X(DoCloneSetupOnNextRun, Bool, false, false, GetSet)                      \
  X(SuppressAccessibilityPrompt, Bool, false, false, None)                  \
  X(MacRemoteDesktopPermissionsReviewedOnce, Bool, false, false, None)      \
  X(MacScreenRecordingPermissionsRequested, Bool, false, false, None)       \
  X(UniqueDeviceID, String, false, "", GetSet)                              \
  X(RTCEnabled, Bool, false, false, GetSet)                                 \
  X(VNCEnabled, Bool, false, false, GetSet)                                 \
  X(RDPEnabled, Bool, false, false, GetSet)                                 \
  X(AutoStart, Bool, false, true, GetSet)                                   \
  X(RtcV2Enabled, Bool, false, true, Get)                                   \
  X(InitialUserAccount, String, false, "", GetSet)                          \
  X(ComputerName, String, false, "", GetSet)                                \
  X(CloudComputerName, String, false, "", GetSet)                           \
  X(AllowServerRequestRedeemAuthCode, Bool, false, true, Get)               \
  X(AnnounceActiveSessions, Bool, false, false, Get)                        \
  X(MaxConcurrentConnections, Int, false, 0, Get)                           \
  X(ConnectToQuelm, Bool, false, true, Get)                                 \
  X(CloudEventReporting, Bool, false, false, Get)                           \
  X(CloudDeviceConfig, String, false, "", None)                             \
  X(WatermarkConfig, String, false, "", None)                               \
  X(UsbRedirConfig, String, false, "", None)                                \
  X(AllowScreenSharing, Bool, false, true, Get)                             \
  X(AllowAddRemoteAccessUsers, Bool, false, true, Get)                      \
  X(AllowChangeConfig, Bool, false, true, Get)                              \
  X(AllowCloudConnectionRequests, Bool, false, true, Get)                   \
  X(ServerAuthTokensEncoded, String, true, "", Set)                         \
  X(ServerSelfSignedCertDer, String, true, "", GetSet)                      \
  X(ServerSelfSignedPrivateDer, String, true, "", GetSet)                   \
  X(ProxyType, Int, false, 0, GetSet)                                       \
  X(ProxyAddress, String, false, "", GetSet)                                \
  X(ProxyUserName, String, false, "", GetSet)                               \
  X(ProxyPassword, String, true, "", GetSet)                                \
  X(ProxyURL, String, true, "", None)                                       \
  X(SilentUpdateInstall, Bool, false, true, GetSet)                         \
  X(SendFeedback, Bool, false, true, GetSet)                                \
  X(UpdateType, Int, false, 0, GetSet)                                      \
  X(UpdateRolloutGroup, Int, false, -1, GetSet)                             \
  X(MacAddresses, String, false, "", None)                                  \
  X(AllowDirectCandidatesOnly, Bool, false, false, Get)                     \
  X(UseRelayCandidatesOnly, Bool, false, false, Get)                        \
  X(RelayURLs, String, false, "", Get)                                      \
  X(CandidatePortRangeMin, Int, false, 35385, Get)                          \
  X(CandidatePortRangeMax, Int, false, 45385, Get)                          \
  X(RtcMinBPS, Int, false, 0, Get)                                          \
  X(RtcMaxBPS, Int, false, 0, Get)                                          \
  X(RtcStartBPS, Int, false, 0, Get)                                        \
  X(RestorePhysicalDisplayConfig, String, false, "", None)                  \
  X(LastConnectBuildNumber, Int, false, 0, Get)                             \
  X(RtcLocalServer, Bool, false, false, GetSet)                             \
  X(RtcLocalServerPort, Int, false, 35384, GetSet)                          \
  X(RtcFeatureAllowResolutionChange, Bool, false, true, Get)                \
  X(RtcFeatureMacDisableBackgroundLogin, Bool, false, false, Get)           \
  X(RtcFeatureAllowAudioStreaming, Bool, false, true, Get)                  \
  X(RtcFeatureAllowClipboardSharing, Bool, false, true, Get)                \
  X(RtcIdleTimeoutSecs, Int, false, 0, Get)                                 \
  X(RtcMaxSessionDurationSecs, Int, false, 0, Get)                          \
  X(RtcMaxFPS, Double, false, 0.0, Get)                                     \
  X(RtcPreferredAudioCaptureDeviceName, String, false, "", GetSet)          \
  X(RtcAudioInputDeviceName, String, false, "Zarn Desktop Microphone", Get) \
  X(RtcAllowChangePreferredAudioCaptureDeviceName, Bool, false, true, Get)  \
  X(RtcChangeSystemOutputDevice, Bool, false, true, GetSet)                 \
  X(RtcAllowAudioInput, Bool, false, true, Get)                             \
  X(RtcAllowStylusRemoting, Bool, false, true, Get)                         \
  X(RtcUseHardwareYUVConversion, Bool, false, true, Get)                    \
  X(RtcPackedCaptureLayout, Bool, false, true, Get)                         \
  X(RtcPrivacyModePolicy, Int, false, 0, Get)                               \
  X(WakePolicy, Int, false, 0, Get)                                         \
  X(RtcLocalAuthAllowedGroups, StringList, false, {}, Get)                  \
  X(RtcLocalAuthAllowedUsers, StringList, false, {}, Get)                   \
  X(RtcLocalAuthUseAllowedLists, Bool, false, false, Get)                   \
  X(RtcAllowVideoFrameDiagnostics, Bool, false, true, None)                 \
  X(RtcAllowVirtualDisplays, Bool, false, true, Get)                        \
  X(RtcVirtualMonitorConfig, String, false, "", None)                       \
  X(RtcPersistentVirtualMonitorsPolicy, Int, false, 0, Get)                 \
  X(RtcMaxEncoderThreads, Int, false, 0, Get)                               \
  X(RtcAnonymousConnectionPolicy, Int, false, 0, Get)                       \
  X(RtcInitialVideoCodecId, String, false, "", Get)                         \
  X(RtcInitialVideoPixelFormat, Int, false, 0, Get)                         \
  X(RtcAllowPeerToChangeVideoPixelFormat, Bool, false, true, Get)           \
  X(RtcAllowPeerToChangeVideoCodec, Bool, false, true, Get)                 \
  X(CloudEnvironment, Int, false, 0, GetSet)

// Expands the accessors a row names: GETTER(name, kind) and SETTER(name, kind) are the caller's
// macros for one getter and one setter; a row macro passes its name, kind and accessors on as
// ZARN_CONFIG_ACCESSORS_##accessors(name, kind, GETTER, SETTER).
#define ZARN_CONFIG_ACCESSORS_GetSet(name, kind, GETTER, SETTER) \
  GETTER(name, kind)                                             \
  SETTER(name, kind)
#define ZARN_CONFIG_ACCESSORS_Get(name, kind, GETTER, SETTER) GETTER(name, kind)
#define ZARN_CONFIG_ACCESSORS_Set(name, kind, GETTER, SETTER) SETTER(name, kind)
#define ZARN_CONFIG_ACCESSORS_None(name, kind, GETTER, SETTER)

namespace zarn {

// The static entry of each key, holding its default: `keys::RDPPort()` and so on. The entries
// live for the whole process; only the "RDPPort" default changes after start-up (see
// SetRemoteDesktopPortDefault).
namespace keys {
#define ZARN_DECLARE_CONFIG_KEY(name, kind, secure, def, accessors) const ConfigEntry& name();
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
