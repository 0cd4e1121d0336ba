/*
 * Checks which texts count as address literals, and how IPAddress values behave when they are
 * copied, compared or empty. The first test feeds a table of texts to Parse and
 * IsIpAddressLiteral, which must agree on each row; the second covers failed parsing, equality and
 * FromSockAddr.
 */
#include "zarn/net/IPAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

TEST(IPAddressTest, ParsesBareLiteralsOnly) {
  struct Case {
    const char* text;
    int family;  // 0: refused
  };
  for (const Case& c :
       {Case{"192.0.2.1", AF_INET}, Case{"::1", AF_INET6}, Case{"2001:db8::5", AF_INET6},
        Case{"::ffff:192.0.2.1", AF_INET6}, Case{"[::1]", 0}, Case{"1.2.3.4:80", 0},
        Case{"fe80::1%eth0", 0}, Case{"192.0.2", 0}, Case{"256.0.0.1", 0}, Case{"example.com", 0},
        Case{"", 0}, Case{" 192.0.2.1", 0}}) {
    IPAddress address;
    EXPECT_EQ(address.Parse(c.text, 443), c.family != 0) << c.text;
    EXPECT_EQ(IsIpAddressLiteral(c.text), c.family != 0) << c.text;
    EXPECT_EQ(address.Family(), c.family) << c.text;
    if (!c.family) continue;
    EXPECT_EQ(address.Port(), 443);
    EXPECT_EQ(address.ScopeId(), 0u);
    // The text survives the round trip because the accepted rows are already in the form inet_ntop
    // writes.
    EXPECT_EQ(address.AddressText(), c.text);
  }
}

TEST(IPAddressTest, FailedParseLeavesTheValueAndEqualityIsByteWise) {
  IPAddress address;
  ASSERT_TRUE(address.Parse("192.0.2.1", 443));
  const IPAddress before = address;
  // Both the text and the port differ from the stored ones, so a partial update would show in the
  // comparison below.
  EXPECT_FALSE(address.Parse("[::1]", 80));
  EXPECT_EQ(address, before);
  EXPECT_EQ(address.SockAddrLength(), sizeof(sockaddr_in));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(address.SockAddr())->sin_port, htons(443));

  IPAddress other;
  // Just the port differs, which is enough to make the values unequal.
  ASSERT_TRUE(other.Parse("192.0.2.1", 444));
  EXPECT_FALSE(address == other);
  EXPECT_TRUE(IPAddress().IsEmpty());
  EXPECT_EQ(IPAddress().Port(), 0);
  EXPECT_EQ(IPAddress().AddressText(), "");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_scope_id = 3;
  v6.sin6_port = htons(5);
  const IPAddress copied = IPAddress::FromSockAddr(reinterpret_cast<const sockaddr*>(&v6));
  EXPECT_EQ(copied.ScopeId(), 3u);
  EXPECT_EQ(copied.Port(), 5);
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_TRUE(IPAddress::FromSockAddr(&unix).IsEmpty());
}

}  // namespace
}  // namespace zarn
