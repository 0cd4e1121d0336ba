/*
 * Pins down how settings become a proxy record, when the detected proxy replaces them, how
 * failures rotate the choice and what reaches the log. The tests compare results with a fixed
 * detected proxy and read the log through a capturing sink, which also shows that passwords stay
 * out of it.
 */
#include "zarn/connect/cloud/ConnectProxyChoice.h"

#include <gtest/gtest.h>

#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

// The record holds its password as a CryptString, so the raw bytes are copied out to compare them
// as text.
std::string Password(const rtc::ProxyInfo& proxy) {
  std::vector<unsigned char> raw;
  proxy.password.CopyRawTo(&raw);
  return std::string(raw.begin(), raw.end());
}

// The address differs from those in the settings under test, so a result shows which source it
// came from.
rtc::ProxyInfo Detected() {
  rtc::ProxyInfo detected;
  detected.type = rtc::PROXY_HTTPS;
  detected.address.FromString("10.0.0.9:3128");
  detected.autodetect = true;
  return detected;
}

class ConnectProxyChoiceTest : public ::testing::Test {
 protected:
  // Declared before log_, so the capture is in place when the component is created and outlives
  // it.
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("connect_server", {});
};

TEST_F(ConnectProxyChoiceTest, SettingsConvertToTheOlderStacksRecord) {
  // The value 9 matches no named case of the switch and so takes the same path as DetectSystem.
  // Address and credentials are expected in each row, as the conversion copies them whatever the
  // type.
  struct Case {
    int32_t type;
    rtc::ProxyType expected;
    bool autodetect;
  } cases[] = {{ProxyInfo::None, rtc::PROXY_NONE, false},
               {ProxyInfo::Https, rtc::PROXY_HTTPS, false},
               {ProxyInfo::Socks5, rtc::PROXY_SOCKS5, false},
               {ProxyInfo::DetectSystem, rtc::PROXY_NONE, true},
               {9, rtc::PROXY_NONE, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const rtc::ProxyInfo proxy =
        ToRtcProxyInfo(ProxyInfo{c.type, "proxy.example:8080", "alice", "s3cret"});
    EXPECT_EQ(proxy.type, c.expected);
    EXPECT_EQ(proxy.autodetect, c.autodetect);
    EXPECT_EQ(proxy.address.ToString(), "proxy.example:8080");
    EXPECT_EQ(proxy.username, "alice");
    EXPECT_EQ(Password(proxy), "s3cret");
  }
  // Text without a port does not parse, which leaves the address nil while the type stays HTTPS.
  EXPECT_TRUE(ToRtcProxyInfo(ProxyInfo{ProxyInfo::Https, "no-port", "", ""}).address.IsNil());
}

TEST_F(ConnectProxyChoiceTest, EffectiveProxyFallsBackToTheDetectedOneForAnAddressWithoutPort) {
  struct Case {
    int32_t type;
    const char* address;
    rtc::ProxyType expected;
    std::string expectedAddress;
    bool warned;
  } cases[] = {
      {ProxyInfo::Https, "proxy.example", rtc::PROXY_HTTPS, "10.0.0.9:3128", true},
      {ProxyInfo::Socks5, "alice:s3cret@proxy.example", rtc::PROXY_HTTPS, "10.0.0.9:3128", true},
      {ProxyInfo::Https, "proxy.example:8080", rtc::PROXY_HTTPS, "proxy.example:8080", false},
      {ProxyInfo::None, "proxy.example", rtc::PROXY_NONE, "", false},
      {ProxyInfo::Socks5, "", rtc::PROXY_SOCKS5, "", false},
      {ProxyInfo::DetectSystem, "proxy.example:8080", rtc::PROXY_HTTPS, "10.0.0.9:3128", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Cleared per row, so that a warning from an earlier row cannot satisfy or spoil this one.
    capture_->Clear();
    const rtc::ProxyInfo proxy =
        ChooseEffectiveProxy(ProxyInfo{c.type, c.address, "", ""}, Detected(), *log_);
    EXPECT_EQ(proxy.type, c.expected);
    EXPECT_EQ(proxy.address.IsNil() ? "" : proxy.address.ToString(), c.expectedAddress);
    // The SOCKS5 row types credentials into its address, yet the warning must read the same as for
    // the plain host name.
    const bool warned = capture_->Contains(
        "Forcing proxy address to auto - invalid address (must have address:port format): "
        "proxy.example");
    EXPECT_EQ(warned, c.warned);
    EXPECT_FALSE(capture_->Contains("s3cret"));
  }
}

TEST_F(ConnectProxyChoiceTest, FailuresRotateTheChoice) {
  rtc::ProxyInfo socks = ToRtcProxyInfo(ProxyInfo{ProxyInfo::Socks5, "127.0.0.1:1080", "", ""});
  // The index is the failure count: 2 and 5 give the detected HTTPS proxy, 4 and 7 none, and 0, 1,
  // 3 and 6 the SOCKS5 choice.
  const rtc::ProxyType expected[] = {rtc::PROXY_SOCKS5, rtc::PROXY_SOCKS5, rtc::PROXY_HTTPS,
                                     rtc::PROXY_SOCKS5, rtc::PROXY_NONE,   rtc::PROXY_HTTPS,
                                     rtc::PROXY_SOCKS5, rtc::PROXY_NONE};
  for (int failures = 0; failures < 8; ++failures) {
    SCOPED_TRACE(failures);
    const rtc::ProxyInfo proxy =
        RotateProxyForFailures(socks, failures, ProxyInfo::Socks5, Detected(), *log_);
    EXPECT_EQ(proxy.type, expected[failures]);
  }
  // The settings' own detection, or nothing detected, leaves the choice.
  rtc::ProxyInfo none;
  // Counts 2 and 5 both leave remainder 2, so each call reaches the swap and is held back by its
  // own half of the condition.
  EXPECT_EQ(RotateProxyForFailures(socks, 2, ProxyInfo::DetectSystem, Detected(), *log_).type,
            rtc::PROXY_SOCKS5);
  EXPECT_EQ(RotateProxyForFailures(socks, 5, ProxyInfo::Socks5, none, *log_).type,
            rtc::PROXY_SOCKS5);
}

TEST_F(ConnectProxyChoiceTest, ChoiceIsLoggedWithoutCredentials) {
  rtc::ProxyInfo proxy = ToRtcProxyInfo(ProxyInfo{ProxyInfo::Https, "h:1", "alice", "s3cret"});
  LogProxyChoice(proxy, *log_);
  proxy.type = rtc::PROXY_SOCKS5;
  LogProxyChoice(proxy, *log_);
  LogProxyChoice(ToRtcProxyInfo(ProxyInfo{ProxyInfo::DetectSystem, "", "", ""}), *log_);
  proxy.type = rtc::PROXY_UNKNOWN;
  LogProxyChoice(proxy, *log_);
  // Comparing the whole list also proves that no further line, with a user name or password, was
  // written to this component.
  EXPECT_EQ(
      capture_->Messages("connect_server"),
      (std::vector<std::string>{"Proxy is HTTPS, address = h:1", "Proxy is SOCKS5, address = h:1",
                                "Proxy is NONE, autodetect = yes", "Unknown proxy"}));
}

}  // namespace
}  // namespace zarn
