#include "zarn/net/core/SplitHostPort.h"

#include <gtest/gtest.h>

#include "zarn/net/core/ProxyInfo.h"

namespace zarn {
namespace {

TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"proxy.example:3128", true, "proxy.example", 3128},
      {"proxy.example", true, "proxy.example", 0},
      {"[::1]:8080", true, "::1", 8080},
      {"[fe80::1]", true, "fe80::1", 0},
      {"fe80::1", true, "fe80::1", 0},  // several ":" without brackets: all host
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"10.0.0.1:65536", false, "", 0},
      {"[::1]:70000", false, "", 0},
      {"[::1:8080", false, "", 0},
      {"host:port", false, "", 0},
      {"[::1]8080", false, "", 0},
      {"", true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string host = "stale";
    uint16_t port = 1;
    EXPECT_EQ(SplitHostPort(c.address, host, port), c.ok);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(SplitHostPortTest, MaskedProxyText) {
  struct Case {
    int32_t type;
    const char* address;
    const char* user;
    const char* password;
    const char* masked;
  } cases[] = {
      {ProxyInfo::DetectSystem, "proxy:1", "u", "p", ""},
      {ProxyInfo::None, "proxy:1", "u", "p", "none"},
      {ProxyInfo::Https, "proxy.example:3128", "alice", "p@ss:w/rd",
       "https://XXXX:XXXX@proxy.example:3128/"},
      {ProxyInfo::Https, "proxy.example:3128", "", "secret", "https://proxy.example:3128/"},
      {ProxyInfo::Https, "proxy.example:3128", "alice", "", "https://XXXX@proxy.example:3128/"},
      {ProxyInfo::Socks5, "[::1]:1080", "", "", "socks5://[::1]:1080/"},
      {ProxyInfo::Socks5, "[::1:1080", "alice", "secret", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const ProxyInfo proxy{c.type, c.address, c.user, c.password};
    EXPECT_EQ(proxy.ToMaskedString(), c.masked);
  }
}

}  // namespace
}  // namespace zarn
