/*
 * Checks how TURN host names are expanded into IPv4 entries, using a scripted resolver whose
 * answers come from the test. The fixture points a global at its own script and installs a pair of
 * replacement functions for looking up and freeing addresses. A test fills in answers or errors,
 * runs a discovery, then compares the returned list and the recorded lookups. Lookups can arrive
 * from several threads at once, so the replacements work under the script's mutex, while test
 * bodies touch the script before a discovery starts and after its result is in. The rewrite tests
 * at the end need no script.
 */
#include "zarn/protocol/rtc/peer/TurnServerDnsDiscovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/net/HostEndpoint.h"
#include "zarn/net/core/testing/AddrInfoList.h"

namespace zarn {
namespace {

// The resolver the tests script: a name's answer (addresses as text, IPv4 or IPv6) or its
// error; every lookup is counted. With `gate` set, a lookup waits until that many are in
// flight together (or a generous time-out passes).
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, int> errors;
  // Failed lookups count here too, since the count is taken before the outcome is chosen.
  std::map<std::string, int> asked;
  size_t gate = 0;
  size_t inFlight = 0;
  // High-water mark of `inFlight`. It never falls, so once the gate has been reached, later
  // lookups pass without waiting.
  size_t widest = 0;
  int lists = 0;  // handed out and not freed
};
Script* gScript = nullptr;

// An error set for a name wins over an answer. A name in neither map succeeds with an empty
// address list, because operator[] creates the missing entry.
int ScriptedGetAddrInfo(const char* node, const char*, const addrinfo*, addrinfo** result) {
  std::unique_lock lock(gScript->mutex);
  ++gScript->asked[node];
  ++gScript->inFlight;
  gScript->widest = std::max(gScript->widest, gScript->inFlight);
  gScript->changed.notify_all();
  // The wait gives up the mutex, which is what lets other lookups enter and raise `widest`. With
  // gate 0 the condition holds at once. With gate 16 and 20 names, the first 16 wait for each
  // other and the last 4 go straight through.
  gScript->changed.wait_for(lock, std::chrono::seconds(30),
                            [] { return gScript->widest >= gScript->gate; });
  --gScript->inFlight;
  // A failure leaves `*result` untouched and counts no list, so a caller that freed something
  // after an error would push `lists` below zero.
  if (auto error = gScript->errors.find(node); error != gScript->errors.end()) {
    return error->second;
  }
  addrinfo* head = test::MakeAddrInfoList(gScript->answers[node]);
  ++gScript->lists;
  *result = head;
  return 0;
}

void ScriptedFreeAddrInfo(addrinfo* list) {
  std::lock_guard lock(gScript->mutex);
  --gScript->lists;
  test::FreeAddrInfoList(list);
}

// Carries the result from the pool thread that runs the continuation back to the test thread. The
// time limit turns a promise that is late into a test failure.
std::vector<RtcIceServer> Await(
    const std::shared_ptr<TurnServerDnsDiscovery::ServersPromise>& promise) {
  std::promise<std::vector<RtcIceServer>> done;
  auto future = done.get_future();
  SignalConnections connections;
  promise->Then(connections, [&done](const std::vector<RtcIceServer>& v) { done.set_value(v); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

class TurnServerDnsDiscoveryTest : public ::testing::Test {
 protected:
  TurnServerDnsDiscoveryTest() {
    // The global is set before the resolver is installed, since the scripted functions dereference
    // it without a check.
    gScript = &script_;
    SetAddressResolverForTesting(&ScriptedGetAddrInfo, &ScriptedFreeAddrInfo);
  }
  ~TurnServerDnsDiscoveryTest() override {
    // The teardown runs in the reverse order: the scripted functions are taken out first, then the
    // balance of lists is checked, and the global is cleared last. A list the discovery forgot to
    // free, or freed twice, shows up as a nonzero count.
    SetAddressResolverForTesting(nullptr, nullptr);
    EXPECT_EQ(script_.lists, 0);
    gScript = nullptr;
  }

  std::vector<RtcIceServer> Discover(const std::vector<RtcIceServer>& servers) {
    return TurnServerDnsDiscovery(log_).DiscoverBlocking(servers);
  }

  Script script_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("turn_test", {});
};

TEST_F(TurnServerDnsDiscoveryTest, ListsWithoutTurnNamesComeBackUnchangedAndNothingIsResolved) {
  // The cases are STUN names, TURN entries that already hold an IPv4 or IPv6 literal, texts that
  // are no TURN url, and an empty list. None of them may cause a lookup.
  const std::vector<std::vector<RtcIceServer>> lists = {
      {{"stun:stun.example:3478", "", "", ""}, {"stun:stun2.example", "", "", ""}},
      {{"turn:192.0.2.7:3478?transport=udp", "u", "p", ""},
       {"turns:[2001:db8::1]:5349?transport=tcp", "u", "p", ""},
       {"stun:stun.example:3478", "", "", ""}},
      {{"not a url at all", "u", "p", ""}, {"http://turn.example/", "", "", ""}},
      {},
  };
  for (const auto& list : lists) EXPECT_EQ(Discover(list), list);
  EXPECT_TRUE(script_.asked.empty());
}

TEST_F(TurnServerDnsDiscoveryTest, NameWithTwoAddressesBecomesTwoEntriesAtItsPlace) {
  // The IPv6 address sits between the two IPv4 ones to show that it is skipped without disturbing
  // their order. Port, query and credentials are repeated in both new entries, while the literal
  // entry after them keeps its empty hostname.
  script_.answers["relay.example"] = {"192.0.2.1", "2001:db8::5", "192.0.2.2"};
  const std::vector<RtcIceServer> servers = {
      {"stun:stun.example:3478", "", "", ""},
      {"turns:relay.example:5349?transport=tcp", "user", "secret", ""},
      {"turn:192.0.2.9:3478", "u2", "p2", ""},
  };
  const std::vector<RtcIceServer> expected = {
      {"stun:stun.example:3478", "", "", ""},
      {"turns:192.0.2.1:5349?transport=tcp", "user", "secret", "relay.example"},
      {"turns:192.0.2.2:5349?transport=tcp", "user", "secret", "relay.example"},
      {"turn:192.0.2.9:3478", "u2", "p2", ""},
  };
  EXPECT_EQ(Discover(servers), expected);
  EXPECT_EQ(script_.asked, (std::map<std::string, int>{{"relay.example", 1}}));
}

TEST_F(TurnServerDnsDiscoveryTest, OneNameInSeveralEntriesIsResolvedOnceAndRepeatsAreDropped) {
  script_.answers["relay.example"] = {"192.0.2.1"};
  // The first two entries differ only in the password, so both render to the same url and the
  // first one wins. The third survives because its scheme and port make a different url.
  const std::vector<RtcIceServer> servers = {
      {"turn:relay.example:3478?transport=udp", "user", "first", ""},
      {"turn:relay.example:3478?transport=udp", "user", "second", ""},
      {"turns:relay.example:443?transport=tcp", "user", "third", ""},
  };
  const std::vector<RtcIceServer> expected = {
      {"turn:192.0.2.1:3478?transport=udp", "user", "first", "relay.example"},
      {"turns:192.0.2.1:443?transport=tcp", "user", "third", "relay.example"},
  };
  EXPECT_EQ(Discover(servers), expected);
  EXPECT_EQ(script_.asked, (std::map<std::string, int>{{"relay.example", 1}}));
}

TEST_F(TurnServerDnsDiscoveryTest, FailedNameKeepsItsEntriesAndNameWithoutIpv4DropsThem) {
  test::ScopedLogCapture capture;
  // The failing name appears in two entries with another name between them, so the test also shows
  // that kept entries hold their relative order when a neighbour is dropped.
  script_.errors["missing.example"] = EAI_NONAME;
  script_.answers["v6only.example"] = {"2001:db8::1"};
  script_.answers["relay.example"] = {"192.0.2.1"};
  const std::vector<RtcIceServer> servers = {
      {"turn:missing.example:3478", "u", "p", ""},
      {"turn:v6only.example:3478", "u", "p", ""},
      {"turns:missing.example:5349", "u", "p", ""},
      {"turn:relay.example:3478", "u", "p", ""},
  };
  const std::vector<RtcIceServer> expected = {
      {"turn:missing.example:3478", "u", "p", ""},
      {"turns:missing.example:5349", "u", "p", ""},
      {"turn:192.0.2.1:3478", "u", "p", "relay.example"},
  };
  EXPECT_EQ(Discover(servers), expected);
  // The number is taken from the constant because its value differs between platforms. The line is
  // expected twice, once for each entry that names the host.
  const std::string line =
      "Could not resolve: missing.example (" + std::to_string(EAI_NONAME) + ")";
  EXPECT_EQ(capture->Messages("turn_test"), (std::vector<std::string>{line, line}));
  // Other components may log into the same capture, so the level is checked for this component's
  // lines only.
  for (const auto& l : capture->Lines()) {
    if (l.component == "turn_test") {
      EXPECT_EQ(l.level, Logger::Error);
    }
  }
}

TEST_F(TurnServerDnsDiscoveryTest, TwentyNamesAreResolvedOnceEachSixteenAtATime) {
  std::vector<RtcIceServer> servers;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "relay" + std::to_string(i) + ".example";
    script_.answers[name] = {"192.0.2." + std::to_string(i + 1)};
    servers.push_back({"turn:" + name + ":3478", "", "", ""});
  }
  // The gate shows that 16 lookups really overlap; with fewer, they would sit out the time limit.
  // The check of `widest` below adds that there are never more than 16.
  script_.gate = 16;
  const auto output = Discover(servers);
  // This must stop the test on a wrong size, because the loop below indexes the output. Lookups
  // may finish in any order, yet the output has to follow the input.
  ASSERT_EQ(output.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(output[i].url, "turn:192.0.2." + std::to_string(i + 1) + ":3478");
    EXPECT_EQ(output[i].hostname, "relay" + std::to_string(i) + ".example");
  }
  EXPECT_EQ(script_.widest, 16u);
  ASSERT_EQ(script_.asked.size(), 20u);
  for (const auto& [name, count] : script_.asked) EXPECT_EQ(count, 1) << name;
}

// With no name to look up there is still a result to deliver, so a caller waiting on the promise
// is not left hanging.
TEST_F(TurnServerDnsDiscoveryTest, EmptyListResolvesThePromiseWithAnEmptyList) {
  EXPECT_TRUE(Await(TurnServerDnsDiscovery::Discover(log_, {})).empty());
}

// The task of Discover holds the pool's only thread while it waits for its names: it resolves
// them itself, so the promise still resolves.
TEST_F(TurnServerDnsDiscoveryTest, DiscoveryCompletesOnAOneThreadPool) {
  for (const char* name : {"a.example", "b.example", "c.example"}) {
    // The gate stays at 0 here: with a single thread, lookups cannot overlap, and a higher gate
    // would only run into the time limit.
    script_.answers[name] = {"192.0.2.1"};
  }
  auto pool = ThreadRunnerStdThread::Create("one", ThreadPriority::Normal);
  // All three names share one address, so the differing ports are what keeps the entries from
  // being dropped as repeats.
  const std::vector<RtcIceServer> servers = {
      {"turn:a.example:3478", "", "", ""},
      {"turn:b.example:3479", "", "", ""},
      {"turn:c.example:3480", "", "", ""},
  };
  const auto output = Await(TurnServerDnsDiscovery::Discover(log_, servers, pool.get()));
  EXPECT_EQ(output.size(), 3u);
  EXPECT_EQ(script_.asked.size(), 3u);
  pool->RunSync([] {});  // the workers posted behind the task have run (and found nothing)
}

TEST(TurnServerDnsDiscoveryRewriteTest, SchemesGainSlashesToParseAndLoseEverySlashAfter) {
  EXPECT_EQ(TurnServerDnsDiscovery::ForwardRewrite("turn:a:1"), "turn://a:1");
  EXPECT_EQ(TurnServerDnsDiscovery::ForwardRewrite("turns:a:1"), "turns://a:1");
  EXPECT_EQ(TurnServerDnsDiscovery::ForwardRewrite("stun:a"), "stun://a");
  // Every occurrence of a scheme is rewritten, not just the one at the start.
  EXPECT_EQ(TurnServerDnsDiscovery::ForwardRewrite("turn:turn:"), "turn://turn://");
  // The slash before the query goes as well, which restores the form without a path.
  EXPECT_EQ(TurnServerDnsDiscovery::BackRewrite("turns://192.0.2.1:5349/?transport=tcp"),
            "turns:192.0.2.1:5349?transport=tcp");
  EXPECT_EQ(TurnServerDnsDiscovery::BackRewrite("turn://a/b/c"), "turn:abc");
}

}  // namespace
}  // namespace zarn
