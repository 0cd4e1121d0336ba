/*
 * Tests host resolution with a scripted resolver in place of getaddrinfo. The fixture points
 * gScript at its own Script and installs the two scripted functions; each test fills in the answer
 * or error, resolves, and then looks at the hints and names that were recorded. The script can
 * also hold a lookup back, which makes the asynchronous case repeatable. One last test goes
 * through the system's resolver.
 */
#include "zarn/net/HostEndpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/SignalConnections.h"
#include "zarn/net/core/testing/AddrInfoList.h"

namespace zarn {
namespace {

// The scripted resolver: one answer per name, the hints and the names it was asked for.
struct Script {
  // Asynchronous lookups reach the script from a pool thread, so the scripted functions take this
  // lock.
  std::mutex mutex;
  std::vector<std::string> answer;  // literals, in the resolver's order
  int error = 0;
  std::vector<std::string> asked;
  addrinfo hints{};
  int lists = 0;                          // lists handed out and not freed
  std::promise<void>* release = nullptr;  // a lookup waits for it when set
};
// The resolver hooks are plain function pointers and cannot carry state, so they find the current
// script here.
Script* gScript = nullptr;

// Waits first if the test asked for it, then records the call and answers. On an error no list is
// made and `lists` stays as it was, which matches a caller that frees nothing after a failure.
int ScriptedGetAddrInfo(const char* node, const char*, const addrinfo* hints, addrinfo** result) {
  std::unique_lock lock(gScript->mutex);
  if (gScript->release) {
    auto* release = gScript->release;
    // Waiting with the lock held would block every other use of the script. The pointer is copied
    // beforehand because it is guarded by the lock.
    lock.unlock();
    // A std::promise gives its future once, so one `release` serves one lookup.
    release->get_future().wait();
    lock.lock();
  }
  gScript->asked.push_back(node);
  gScript->hints = *hints;
  if (gScript->error) return gScript->error;
  // The 7 comes back as the scope id of the IPv6 addresses, which lets the tests see where it is
  // kept and where it is dropped.
  addrinfo* head = test::MakeAddrInfoList(gScript->answer, 7, 9);
  ++gScript->lists;
  *result = head;
  return 0;
}

void ScriptedFreeAddrInfo(addrinfo* list) {
  std::lock_guard lock(gScript->mutex);
  --gScript->lists;
  test::FreeAddrInfoList(list);
}

// Also checks each address for the given port and a scope id of 0, so it does not suit IPv6
// results taken straight from ResolveHostAddresses.
std::vector<std::string> Texts(const std::vector<IPAddress>& addresses, uint16_t port) {
  std::vector<std::string> texts;
  for (const IPAddress& a : addresses) {
    EXPECT_EQ(a.Port(), port);
    EXPECT_EQ(a.ScopeId(), 0u);
    texts.push_back(a.AddressText());
  }
  return texts;
}

// Waits for a promise's value, with a generous time-out.
std::vector<IPAddress> Await(const std::shared_ptr<Promise<std::vector<IPAddress>>>& promise) {
  std::promise<std::vector<IPAddress>> done;
  auto future = done.get_future();
  SignalConnections connections;
  promise->Then(connections, [&done](const std::vector<IPAddress>& v) { done.set_value(v); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

class HostEndpointTest : public ::testing::Test {
 protected:
  HostEndpointTest() {
    gScript = &script_;
    SetAddressResolverForTesting(&ScriptedGetAddrInfo, &ScriptedFreeAddrInfo);
  }
  ~HostEndpointTest() override {
    SetAddressResolverForTesting(nullptr, nullptr);
    // Each list handed out adds one and each one freed takes one away, so 0 means that every list
    // went back.
    EXPECT_EQ(script_.lists, 0);
    gScript = nullptr;
  }

  Script script_;
};

TEST_F(HostEndpointTest, NamesGiveIpv4FirstInResolverOrderWithThePort) {
  // The families alternate, so the expected result shows both the move of IPv4 to the front and
  // the kept order within each family.
  script_.answer = {"2001:db8::a", "192.0.2.1", "2001:db8::b", "192.0.2.2"};
  const HostEndpoint endpoint{"gateway.example", 3478};
  EXPECT_EQ(Texts(endpoint.Resolve(), 3478),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::a", "2001:db8::b"}));
  EXPECT_EQ(script_.asked, std::vector<std::string>{"gateway.example"});
  EXPECT_EQ(script_.hints.ai_family, AF_UNSPEC);
  EXPECT_EQ(script_.hints.ai_socktype, SOCK_STREAM);
  EXPECT_EQ(script_.hints.ai_flags, AI_ADDRCONFIG);

  EXPECT_EQ(Texts(Await(endpoint.ResolveAsync()), 3478),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::a", "2001:db8::b"}));
}

TEST_F(HostEndpointTest, LookupKeepsTheResolversOrderAndFiltersByFamily) {
  script_.answer = {"2001:db8::a", "192.0.2.1", "2001:db8::b"};
  auto all = ResolveHostAddresses("both.example", AF_UNSPEC);
  EXPECT_EQ(all.error, 0);
  ASSERT_EQ(all.addresses.size(), 3u);
  EXPECT_EQ(all.addresses[0].AddressText(), "2001:db8::a");
  EXPECT_EQ(all.addresses[0].ScopeId(), 7u);  // the lookup keeps what the resolver gave
  EXPECT_EQ(all.addresses[1].Port(), 0);

  // A resolver that ignores the hint still yields only the family asked for.
  EXPECT_EQ(Texts(ResolveHostAddresses("both.example", AF_INET).addresses, 0),
            std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(script_.hints.ai_family, AF_INET);
  const auto v6 = ResolveHostAddresses("both.example", AF_INET6).addresses;
  ASSERT_EQ(v6.size(), 2u);
  // Two of the three scripted answers are IPv6, and the port of 1 is there because port 0 would
  // skip the lookup.
  EXPECT_EQ(HostEndpoint({"both.example", 1}).Resolve(AF_INET6).size(), 2u);
}

TEST_F(HostEndpointTest, UnknownNameGivesNothingAndTheResolverError) {
  script_.error = EAI_NONAME;
  const auto result = ResolveHostAddresses("nowhere.invalid", AF_UNSPEC);
  EXPECT_TRUE(result.addresses.empty());
  EXPECT_EQ(result.error, EAI_NONAME);
  // The error code is not passed on by Resolve; the caller sees an empty list.
  EXPECT_TRUE(HostEndpoint({"nowhere.invalid", 443}).Resolve().empty());
  EXPECT_TRUE(Await(HostEndpoint({"nowhere.invalid", 443}).ResolveAsync()).empty());
}

// The cases cover both kinds of literal, an empty host, and port 0 with a name and with a literal.
// Port 0 wins even over a valid literal.
TEST_F(HostEndpointTest, LiteralsEmptyHostsAndPortZeroAreAnsweredAtOnceWithoutLookup) {
  struct Case {
    const char* host;
    uint16_t port;
    const char* address;  // null: nothing
  };
  for (const Case& c :
       {Case{"192.0.2.1", 443, "192.0.2.1"}, Case{"::1", 443, "::1"}, Case{"", 443, nullptr},
        Case{"gateway.example", 0, nullptr}, Case{"192.0.2.1", 0, nullptr}}) {
    const HostEndpoint endpoint{c.host, c.port};
    std::vector<std::string> expected;
    if (c.address) expected.emplace_back(c.address);
    EXPECT_EQ(Texts(endpoint.Resolve(), c.port), expected) << c.host;
    auto promise = endpoint.ResolveAsync();
    // Checked straight after the call, without waiting, so a trip through the thread pool would
    // show up here.
    ASSERT_TRUE(promise->IsResolved()) << c.host;
    EXPECT_EQ(Texts(*promise->Value(), c.port), expected);
  }
  // Covers all the cases above: none of them reached the resolver.
  EXPECT_TRUE(script_.asked.empty());
}

// The lookup is held until the endpoint has left its scope, so it can finish only from its own
// copies of the host and port.
TEST_F(HostEndpointTest, AsyncLookupOutlivesTheEndpoint) {
  std::promise<void> release;
  script_.release = &release;
  script_.answer = {"192.0.2.9"};
  std::shared_ptr<Promise<std::vector<IPAddress>>> promise;
  {
    const HostEndpoint endpoint{"later.example", 80};
    promise = endpoint.ResolveAsync();
  }
  // Cannot fail by timing, since the lookup is still waiting for `release`.
  EXPECT_FALSE(promise->IsResolved());
  release.set_value();
  EXPECT_EQ(Texts(Await(promise), 80), std::vector<std::string>{"192.0.2.9"});
}

// Uses no fixture, so the system's resolver is in place. The result depends on the machine: an
// error must come with no addresses, and an empty list also passes.
TEST(HostEndpointSystemTest, LocalhostThroughTheSystemResolver) {
  // Where only the loopback interface is up, AI_ADDRCONFIG may drop every result.
  const auto result = ResolveHostAddresses("localhost", AF_INET);
  if (result.error != 0) {
    EXPECT_TRUE(result.addresses.empty());
    return;
  }
  for (const IPAddress& a : result.addresses) EXPECT_EQ(a.AddressText(), "127.0.0.1");
}

}  // namespace
}  // namespace zarn
