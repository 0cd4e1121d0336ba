#include "zarn/config/ConnectConfig.h"

#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "zarn/base/Base64.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"

namespace zarn {
namespace {

template <typename T>
struct KindOf;
template <>
struct KindOf<bool> : std::integral_constant<int32_t, kConfigBool> {};
template <>
struct KindOf<int32_t> : std::integral_constant<int32_t, kConfigInt> {};
template <>
struct KindOf<double> : std::integral_constant<int32_t, kConfigDouble> {};
template <>
struct KindOf<std::string> : std::integral_constant<int32_t, kConfigString> {};
template <>
struct KindOf<std::vector<std::string>> : std::integral_constant<int32_t, kConfigStringList> {};

template <typename Arg>
constexpr int32_t SetterKind(bool (ConnectConfig::*)(Arg)) {
  return KindOf<std::remove_cvref_t<Arg>>::value;
}

// Each typed accessor works on the value slot of its key's kind.
TEST(AccessorKindsTest, AccessorTypesFollowTheKeyKinds) {
#define CHECK_GETTER(Name)                                                       \
  EXPECT_EQ(KindOf<decltype(std::declval<ConnectConfig&>().Get##Name())>::value, \
            keys::Name().kind)                                                   \
      << #Name
#define CHECK_SETTER(Name) \
  EXPECT_EQ(SetterKind(&ConnectConfig::Set##Name), keys::Name().kind) << #Name
  CHECK_GETTER(FirstRunConfigDone);
  CHECK_GETTER(DoCloneSetupOnNextRun);
  CHECK_GETTER(RTCEnabled);
  CHECK_GETTER(VNCEnabled);
  CHECK_GETTER(RDPEnabled);
  CHECK_GETTER(AutoStart);
  CHECK_GETTER(RtcV2Enabled);
  CHECK_GETTER(AllowServerRequestRedeemAuthCode);
  CHECK_GETTER(AnnounceActiveSessions);
  CHECK_GETTER(ConnectToQuelm);
  CHECK_GETTER(CloudEventReporting);
  CHECK_GETTER(AllowScreenSharing);
  CHECK_GETTER(AllowAddRemoteAccessUsers);
  CHECK_GETTER(AllowChangeConfig);
  CHECK_GETTER(AllowCloudConnectionRequests);
  CHECK_GETTER(SilentUpdateInstall);
  CHECK_GETTER(SendFeedback);
  CHECK_GETTER(AllowDirectCandidatesOnly);
  CHECK_GETTER(UseRelayCandidatesOnly);
  CHECK_GETTER(RtcLocalServer);
  CHECK_GETTER(RtcFeatureAllowResolutionChange);
  CHECK_GETTER(RtcFeatureMacDisableBackgroundLogin);
  CHECK_GETTER(RtcFeatureAllowAudioStreaming);
  CHECK_GETTER(RtcFeatureAllowClipboardSharing);
  CHECK_GETTER(RtcAllowChangePreferredAudioCaptureDeviceName);
  CHECK_GETTER(RtcChangeSystemOutputDevice);
  CHECK_GETTER(RtcAllowAudioInput);
  CHECK_GETTER(RtcAllowStylusRemoting);
  CHECK_GETTER(RtcUseHardwareYUVConversion);
  CHECK_GETTER(RtcPackedCaptureLayout);
  CHECK_GETTER(RtcLocalAuthUseAllowedLists);
  CHECK_GETTER(RtcAllowVirtualDisplays);
  CHECK_GETTER(RtcAllowPeerToChangeVideoPixelFormat);
  CHECK_GETTER(RtcAllowPeerToChangeVideoCodec);
  CHECK_GETTER(RDPPort);
  CHECK_GETTER(VNCPort);
  CHECK_GETTER(MaxConcurrentConnections);
  CHECK_GETTER(ProxyType);
  CHECK_GETTER(UpdateType);
  CHECK_GETTER(UpdateRolloutGroup);
  CHECK_GETTER(CandidatePortRangeMin);
  CHECK_GETTER(CandidatePortRangeMax);
  CHECK_GETTER(RtcMinBPS);
  CHECK_GETTER(RtcMaxBPS);
  CHECK_GETTER(RtcStartBPS);
  CHECK_GETTER(LastConnectBuildNumber);
  CHECK_GETTER(RtcLocalServerPort);
  CHECK_GETTER(RtcIdleTimeoutSecs);
  CHECK_GETTER(RtcMaxSessionDurationSecs);
  CHECK_GETTER(RtcPrivacyModePolicy);
  CHECK_GETTER(WakePolicy);
  CHECK_GETTER(RtcPersistentVirtualMonitorsPolicy);
  CHECK_GETTER(RtcMaxEncoderThreads);
  CHECK_GETTER(RtcAnonymousConnectionPolicy);
  CHECK_GETTER(RtcInitialVideoPixelFormat);
  CHECK_GETTER(CloudEnvironment);
  CHECK_GETTER(RtcMaxFPS);
  CHECK_GETTER(UniqueDeviceID);
  CHECK_GETTER(InitialUserAccount);
  CHECK_GETTER(ComputerName);
  CHECK_GETTER(CloudComputerName);
  CHECK_GETTER(ServerSelfSignedCertDer);
  CHECK_GETTER(ServerSelfSignedPrivateDer);
  CHECK_GETTER(ProxyAddress);
  CHECK_GETTER(ProxyUserName);
  CHECK_GETTER(ProxyPassword);
  CHECK_GETTER(RelayURLs);
  CHECK_GETTER(RtcPreferredAudioCaptureDeviceName);
  CHECK_GETTER(RtcAudioInputDeviceName);
  CHECK_GETTER(RtcInitialVideoCodecId);
  CHECK_GETTER(RtcLocalAuthAllowedGroups);
  CHECK_GETTER(RtcLocalAuthAllowedUsers);
  CHECK_SETTER(DoCloneSetupOnNextRun);
  CHECK_SETTER(RTCEnabled);
  CHECK_SETTER(VNCEnabled);
  CHECK_SETTER(RDPEnabled);
  CHECK_SETTER(AutoStart);
  CHECK_SETTER(SilentUpdateInstall);
  CHECK_SETTER(SendFeedback);
  CHECK_SETTER(RtcLocalServer);
  CHECK_SETTER(RtcChangeSystemOutputDevice);
  CHECK_SETTER(RDPPort);
  CHECK_SETTER(VNCPort);
  CHECK_SETTER(ProxyType);
  CHECK_SETTER(UpdateType);
  CHECK_SETTER(UpdateRolloutGroup);
  CHECK_SETTER(RtcLocalServerPort);
  CHECK_SETTER(CloudEnvironment);
  CHECK_SETTER(UniqueDeviceID);
  CHECK_SETTER(InitialUserAccount);
  CHECK_SETTER(ComputerName);
  CHECK_SETTER(CloudComputerName);
  CHECK_SETTER(ServerSelfSignedCertDer);
  CHECK_SETTER(ServerSelfSignedPrivateDer);
  CHECK_SETTER(ProxyAddress);
  CHECK_SETTER(ProxyUserName);
  CHECK_SETTER(ProxyPassword);
  CHECK_SETTER(RtcPreferredAudioCaptureDeviceName);
  CHECK_SETTER(ServerAuthTokensEncoded);
#undef CHECK_GETTER
#undef CHECK_SETTER
}

class ConnectConfigAccessorsTest : public ::testing::Test {
 protected:
  ConnectConfigAccessorsTest() {
    connection_ =
        config_.ValueChanged.connect([this](const std::string& name) { changed_.push_back(name); });
  }
  void StoreText(const ConfigEntry& key, const std::string& text) {
    ConfigEntry entry = key;
    entry.stringValue = text;
    config_.Store(entry);
  }

  win32::sim::ScopedSimRoot root_;
  test::InMemoryConnectConfig config_;
  signals::connection connection_;
  std::vector<std::string> changed_;
};

TEST_F(ConnectConfigAccessorsTest, UnwrittenKeysReadTheirDefaults) {
  EXPECT_EQ(config_.GetRtcLocalServerPort(), 35384);
  EXPECT_EQ(config_.GetUpdateRolloutGroup(), -1);
  EXPECT_TRUE(config_.GetAutoStart());
  EXPECT_FALSE(config_.GetUsbRedirConfig().has_value());
  EXPECT_TRUE(config_.GetRtcLocalAuthAllowedUsers().empty());
  EXPECT_EQ(config_.GetRtcAudioInputDeviceName(), "Zarn Desktop Microphone");
  EXPECT_TRUE(config_.GetServerAuthTokensEncoded().tokens.empty());
  EXPECT_EQ(config_.GetMacAddresses(), "");
}

TEST_F(ConnectConfigAccessorsTest, SetterWritesOnlyChanges) {
  EXPECT_TRUE(config_.SetRDPPort(3390));
  EXPECT_TRUE(config_.SetRDPPort(3390));
  EXPECT_EQ(config_.Writes(), 1);
  EXPECT_EQ(changed_, std::vector<std::string>{"RDPPort"});
  EXPECT_EQ(config_.GetRDPPort(), 3390);
}

TEST_F(ConnectConfigAccessorsTest, ArgumentlessSetters) {
  config_.SetFirstRunConfigDone();
  EXPECT_TRUE(config_.GetFirstRunConfigDone());
  config_.SetLastConnectBuildNumber();
  EXPECT_EQ(config_.GetLastConnectBuildNumber(), 70000);
}

TEST_F(ConnectConfigAccessorsTest, UsbPolicyRoundTripsThroughItsBase64Form) {
  connect::ConnectDeviceConfig_USBConfig usb;
  usb.set_usb_redirect_enabled(true);
  EXPECT_TRUE(config_.SetUsbRedirConfig(usb));
  EXPECT_EQ(changed_, std::vector<std::string>{"UsbRedirConfig"});

  const std::string body = usb.SerializeAsString();
  const std::string framed = std::string(1, static_cast<char>(body.size())) + body;
  EXPECT_EQ(config_.Stored().at("UsbRedirConfig").stringValue,
            Base64Encode(reinterpret_cast<const uint8_t*>(framed.data()), framed.size()));

  const auto read = config_.GetUsbRedirConfig();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->SerializeAsString(), body);
  EXPECT_TRUE(read->usb_redirect_enabled());
  EXPECT_TRUE(read->hid());
}

TEST_F(ConnectConfigAccessorsTest, StoredTextThatDoesNotDecodeGivesNoValue) {
  const auto base64 = [](std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> data(bytes);
    return Base64Encode(data.data(), data.size());
  };
  const struct {
    std::string text;
    const char* log;  // expected line, or null for none
  } cases[] = {
      {"!!", "b64_pton failed"},
      {base64({0x05}), nullptr},  // a length prefix without its body
      {base64({0x02, 0xFF, 0x01}), "Unable to parse message from stream - skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::ScopedLogCapture log;
    StoreText(keys::UsbRedirConfig(), c.text);
    EXPECT_FALSE(config_.GetUsbRedirConfig().has_value());
    EXPECT_EQ(config_.Stored().at("UsbRedirConfig").stringValue, c.text);
    if (c.log != nullptr) {
      EXPECT_TRUE(log->Contains(c.log));
    } else {
      EXPECT_TRUE(log->Lines().empty());
    }
  }
}

TEST_F(ConnectConfigAccessorsTest, OversizedPolicyIsNotStored) {
  connect::ConnectDeviceConfig small;
  small.set_config_name("team");
  ASSERT_TRUE(config_.SetCloudDeviceConfig(small));
  const std::string before = config_.Stored().at("CloudDeviceConfig").stringValue;

  connect::ConnectDeviceConfig big;
  big.set_config_name(std::string(ConnectConfig::kMaxEncodedMessageSize, 'x'));
  EXPECT_FALSE(config_.SetCloudDeviceConfig(big));
  EXPECT_EQ(config_.Stored().at("CloudDeviceConfig").stringValue, before);
  const auto read = config_.GetCloudDeviceConfig();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->config_name(), "team");
}

TEST_F(ConnectConfigAccessorsTest, EveryMessageSettingDecodes) {
  connect::ConnectDeviceConfig_WatermarkConfig watermark;
  watermark.set_enabled(true);
  const std::string body = watermark.SerializeAsString();
  const std::string framed = std::string(1, static_cast<char>(body.size())) + body;
  StoreText(keys::WatermarkConfig(),
            Base64Encode(reinterpret_cast<const uint8_t*>(framed.data()), framed.size()));
  ASSERT_TRUE(config_.GetWatermarkConfig().has_value());
  EXPECT_TRUE(config_.GetWatermarkConfig()->enabled());

  connect::ConnectDeviceConfig_VirtualMonitorConfig monitors;
  monitors.add_monitors();
  const std::string monitorBody = monitors.SerializeAsString();
  const std::string monitorFramed =
      std::string(1, static_cast<char>(monitorBody.size())) + monitorBody;
  StoreText(
      keys::RtcVirtualMonitorConfig(),
      Base64Encode(reinterpret_cast<const uint8_t*>(monitorFramed.data()), monitorFramed.size()));
  ASSERT_TRUE(config_.GetRtcVirtualMonitorConfig().has_value());
  EXPECT_EQ(config_.GetRtcVirtualMonitorConfig()->monitors_size(), 1);
}

TEST_F(ConnectConfigAccessorsTest, MacAddressesAreStoredAsBase64) {
  const std::string macs("\x00\x11\x22\x33\x44\x55\xAA\xBB\xCC\xDD\xEE\xFF", 12);
  EXPECT_TRUE(config_.SetMacAddresses(macs));
  EXPECT_EQ(config_.Stored().at("MacAddresses").stringValue.size(), 16u);
  EXPECT_EQ(config_.GetMacAddresses(), macs);
}

TEST_F(ConnectConfigAccessorsTest, TokensAreStoredAsJsonInTheSecureKey) {
  ConnectTokens tokens;
  tokens.tokens.emplace_back("a@example.com", "h.p.s", "A", "B", "", "team", TimeVal(2, 0));
  EXPECT_TRUE(config_.SetServerAuthTokens(tokens));
  const ConfigEntry& stored = config_.Stored().at("ServerAuthTokensEncoded");
  EXPECT_TRUE(stored.secure);
  EXPECT_EQ(stored.stringValue, tokens.ToJson());

  const ConnectTokens read = config_.GetServerAuthTokensEncoded();
  ASSERT_EQ(read.tokens.size(), 1u);
  EXPECT_EQ(read.tokens[0].email, "a@example.com");
  EXPECT_EQ(read.tokens[0].teamname, "team");
  EXPECT_EQ(read.tokens[0].lastconnect, TimeVal(2, 0));

  StoreText(keys::ServerAuthTokensEncoded(), "{\"not\": \"an array\"}");
  EXPECT_TRUE(config_.GetServerAuthTokensEncoded().tokens.empty());
}

}  // namespace
}  // namespace zarn
