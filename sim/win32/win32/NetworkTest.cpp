/*
 * Checks the adapter query and the mask conversion through their public calls. Most query tests
 * install a script first and then walk the returned structures, while one reads the host's real
 * adapters. The fixture's query helper also checks the buffer-size protocol on the way, so tests
 * that expect another error call the function directly.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "win32/NetworkSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

constexpr ULONG kSkip = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;

class NetworkTest : public ::testing::Test {
 protected:
  // The adapter list of one call, with a buffer of exactly the size the stand-in asks for.
  std::vector<uint8_t> Query(ULONG family, ULONG flags, ULONG* result) {
    // Asks three times: with no buffer to learn the size, with one byte too few, and with the
    // exact size. It suits only queries that find at least one adapter, since the first call must
    // answer ERROR_BUFFER_OVERFLOW.
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersAddresses(family, flags, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    std::vector<uint8_t> buffer(size);
    ULONG tooSmall = size - 1;
    EXPECT_EQ(
        GetAdaptersAddresses(family, flags, nullptr,
                             reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &tooSmall),
        ERROR_BUFFER_OVERFLOW);
    // The failed call must have written the full size back over the short one.
    EXPECT_EQ(tooSmall, size);
    *result = GetAdaptersAddresses(family, flags, nullptr,
                                   reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
    // The structures point into this buffer, so the caller has to keep it alive while reading
    // them.
    return buffer;
  }

  // The address as numeric text, without the port; any family but AF_INET is read as IPv6.
  static std::string Text(const SOCKET_ADDRESS& a) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = a.lpSockaddr->sa_family == AF_INET
                            ? static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in*>(a.lpSockaddr)->sin_addr)
                            : &reinterpret_cast<const sockaddr_in6*>(a.lpSockaddr)->sin6_addr;
    inet_ntop(a.lpSockaddr->sa_family, bytes, text, sizeof(text));
    return text;
  }

  // A new one for each test, as gtest builds a fresh fixture every time.
  sim::ScopedSimRoot root_;
};

TEST_F(NetworkTest, ScriptedAdaptersLaidOutInTheCallersBufferInOrder) {
  // Covers an adapter with both families, a loopback without hardware address, and one that is
  // down and has only IPv6.
  sim::SetAdapters({
      {.name = "eth0",
       .physicalAddress = {1, 2, 3, 4, 5, 6},
       .unicast = {{"192.168.1.20", 24}, {"fe80::1", 64}}},
      {.name = "lo", .unicast = {{"127.0.0.1", 8}}, .ifType = IF_TYPE_SOFTWARE_LOOPBACK},
      {.name = "wg0", .physicalAddress = {}, .unicast = {{"2001:db8::5", 64}}, .up = false},
  });

  ULONG rc = 0;
  auto all = Query(AF_UNSPEC, kSkip | GAA_FLAG_SKIP_FRIENDLY_NAME, &rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(all.data());
  EXPECT_STREQ(a->AdapterName, "eth0");
  EXPECT_EQ(a->FriendlyName, nullptr);
  ASSERT_EQ(a->PhysicalAddressLength, 6u);
  EXPECT_EQ(a->PhysicalAddress[5], 6);
  ASSERT_NE(a->FirstUnicastAddress, nullptr);
  EXPECT_EQ(Text(a->FirstUnicastAddress->Address), "192.168.1.20");
  EXPECT_EQ(a->FirstUnicastAddress->OnLinkPrefixLength, 24);
  ASSERT_NE(a->FirstUnicastAddress->Next, nullptr);
  EXPECT_EQ(Text(a->FirstUnicastAddress->Next->Address), "fe80::1");
  auto* lo = a->Next;
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->PhysicalAddressLength, 0u);
  EXPECT_EQ(lo->IfType, IF_TYPE_SOFTWARE_LOOPBACK);
  ASSERT_NE(lo->Next, nullptr);
  EXPECT_EQ(lo->Next->OperStatus, IfOperStatusDown);
  EXPECT_EQ(lo->Next->Next, nullptr);

  // Without the skip flag the wide name is present, and the family filter leaves eth0 just its
  // IPv4 address.
  auto v4 = Query(AF_INET, kSkip, &rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(v4.data());
  EXPECT_EQ(a->FriendlyName, std::u16string(u"eth0"));
  EXPECT_EQ(a->FirstUnicastAddress->Next, nullptr);
  EXPECT_EQ(a->Next->Next->FirstUnicastAddress, nullptr);  // wg0 has no IPv4 address

  auto skipped = Query(AF_UNSPEC, kSkip | GAA_FLAG_SKIP_UNICAST, &rc);
  EXPECT_EQ(reinterpret_cast<PIP_ADAPTER_ADDRESSES>(skipped.data())->FirstUnicastAddress, nullptr);
}

TEST_F(NetworkTest, RefusalsAndFaults) {
  ULONG size = 0;
  // The first call carries a flag bit outside the modelled set, the second lacks a required one;
  // both are refused and recorded as unmodelled.
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, kSkip | 0x0100, nullptr, nullptr, &size),
            ERROR_CALL_NOT_IMPLEMENTED);
  // Multicast groups and DNS servers are not modelled: asking for them is refused.
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_MULTICAST, nullptr, nullptr, &size),
            ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(sim::Unmodelled().size(), 2u);
  sim::ClearUnmodelled();
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, kSkip, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetAdaptersAddresses(AF_UNIX, kSkip, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
  // An empty script counts as a script, so the machine's adapters are not used.
  sim::SetAdapters({});
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, kSkip, nullptr, nullptr, &size), ERROR_NO_DATA);
  // Three parts make neither an IPv4 nor an IPv6 literal. Setting the script succeeds; the query
  // is what fails.
  sim::SetAdapters({{.name = "bad", .unicast = {{"192.168.1", 24}}}});
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, kSkip, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
  // The bad script is still in place, so getting this code shows that the fault is taken before
  // the script is read.
  sim::FailNext("GetAdaptersAddresses", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, kSkip, nullptr, nullptr, &size), ERROR_NOT_ENOUGH_MEMORY);
  // Two refusals, two bad arguments, the empty script, the bad one and the fault: failed calls are
  // recorded too.
  EXPECT_EQ(sim::Calls("GetAdaptersAddresses").size(), 7u);
}

TEST_F(NetworkTest, MachineLoopbackHasNoHardwareAddress) {
  ULONG rc = 0;
  auto buffer = Query(AF_INET, kSkip, &rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  bool sawLoopback = false;
  for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); a; a = a->Next) {
    // Other adapters differ from host to host and are not checked.
    if (std::string(a->AdapterName) != "lo") continue;
    sawLoopback = true;
    EXPECT_EQ(a->PhysicalAddressLength, 0u);
    EXPECT_EQ(a->IfType, IF_TYPE_SOFTWARE_LOOPBACK);
    ASSERT_NE(a->FirstUnicastAddress, nullptr);
    EXPECT_EQ(Text(a->FirstUnicastAddress->Address), "127.0.0.1");
    EXPECT_EQ(a->FirstUnicastAddress->OnLinkPrefixLength, 8);
  }
  EXPECT_TRUE(sawLoopback);
}

TEST_F(NetworkTest, PrefixLengthToMask) {
  struct Case {
    ULONG length;
    DWORD rc;
    const char* mask;
  };
  // Covers both ends of the range and the first length past it. Lengths 32 and 33 give the same
  // mask, so only the return code tells them apart.
  for (const Case& c :
       {Case{0, ERROR_SUCCESS, "0.0.0.0"}, Case{8, ERROR_SUCCESS, "255.0.0.0"},
        Case{24, ERROR_SUCCESS, "255.255.255.0"}, Case{30, ERROR_SUCCESS, "255.255.255.252"},
        Case{32, ERROR_SUCCESS, "255.255.255.255"},
        Case{33, ERROR_INVALID_PARAMETER, "255.255.255.255"}}) {
    // A value that no case expects, so a mask left unwritten fails the comparison.
    ULONG mask = 7;
    EXPECT_EQ(ConvertLengthToIpv4Mask(c.length, &mask), c.rc) << c.length;
    in_addr expected{};
    inet_pton(AF_INET, c.mask, &expected);
    EXPECT_EQ(mask, expected.s_addr) << c.length;
  }
}

}  // namespace
}  // namespace win32
