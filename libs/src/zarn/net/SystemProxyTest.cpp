#include "zarn/net/SystemProxy.h"

#include <QNetworkProxy>

#include <cstdlib>

#include <gtest/gtest.h>

namespace zarn {
namespace {

class SystemProxyTest : public ::testing::Test {
 protected:
  ~SystemProxyTest() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"})
      ::unsetenv(name);
  }
};

TEST_F(SystemProxyTest, FromTheEnvironment) {
  struct Case {
    const char* variable;
    const char* value;
    const char* url;
    std::optional<ProxyInfo> expected;
  } cases[] = {
      {"http_proxy", "http://alice:s3cret@127.0.0.1:3128", "https://api.zarn.test/v1",
       ProxyInfo{ProxyInfo::Https, "127.0.0.1:3128", "alice", "s3cret"}},
      {"https_proxy", "socks5://[::1]:1080", "https://api.zarn.test/v1",
       ProxyInfo{ProxyInfo::Socks5, "[::1]:1080", "", ""}},
      {"https_proxy", "http://127.0.0.1:3128", "http://api.zarn.test/v1", std::nullopt},
      {nullptr, nullptr, "https://api.zarn.test/v1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "none");
    if (c.variable) ::setenv(c.variable, c.value, 1);
    const std::optional<ProxyInfo> found = DetectSystemProxy(c.url);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->type, c.expected->type);
      EXPECT_EQ(found->address, c.expected->address);
      EXPECT_EQ(found->userName, c.expected->userName);
      EXPECT_EQ(found->password, c.expected->password);
    }
    if (c.variable) ::unsetenv(c.variable);
  }
  ::setenv("http_proxy", "http://127.0.0.1:3128", 1);
  ::setenv("no_proxy", "api.zarn.test", 1);
  EXPECT_FALSE(DetectSystemProxy("https://api.zarn.test/v1"));
}

TEST_F(SystemProxyTest, AddressText) {
  EXPECT_EQ(ProxyAddressText(QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 3128)),
            "proxy.example:3128");
  EXPECT_EQ(ProxyAddressText(QNetworkProxy(QNetworkProxy::Socks5Proxy, "fe80::1", 1080)),
            "[fe80::1]:1080");
}

}  // namespace
}  // namespace zarn
