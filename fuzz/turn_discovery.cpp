// TURN discovery over the ICE server list the cloud hands out: each url is rewritten, parsed,
// given an address and written back. A scripted resolver answers every name from its text (no
// network); the pool is an inline runner, so the call resolves everything on its own thread.
// What passes through is an input entry, in order; what was expanded carries its name and the
// entry's credentials, with no slash left in its url.
#include <netdb.h>
#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "zarn/net/HostEndpoint.h"
#include "zarn/protocol/rtc/peer/TurnServerDnsDiscovery.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

int ScriptedGetAddrInfo(const char* node, const char*, const addrinfo*, addrinfo** result) {
  const size_t hash = std::hash<std::string>()(node);
  if (hash % 5 == 0) return EAI_NONAME;
  addrinfo* head = nullptr;
  for (size_t i = 0; i < hash % 4; ++i) {
    auto* entry = new addrinfo{};
    auto* address = new sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(0x0A000000u | static_cast<uint32_t>((hash >> 8) % 3 + i));
    entry->ai_family = AF_INET;
    entry->ai_addrlen = sizeof(sockaddr_in);
    entry->ai_addr = reinterpret_cast<sockaddr*>(address);
    entry->ai_next = head;
    head = entry;
  }
  *result = head;
  return 0;
}

void ScriptedFreeAddrInfo(addrinfo* list) {
  while (list) {
    addrinfo* next = list->ai_next;
    delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
    delete list;
    list = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("fuzz_turn", {});
  SetAddressResolverForTesting(&ScriptedGetAddrInfo, &ScriptedFreeAddrInfo);
  InputScope scope;
  FuzzedDataProvider provider(data, size);
  std::vector<RtcIceServer> servers;
  while (provider.remaining_bytes() > 0 && servers.size() < 8) {
    RtcIceServer server;
    server.url = provider.ConsumeRandomLengthString(256);
    server.username = provider.ConsumeRandomLengthString(16);
    server.password = provider.ConsumeRandomLengthString(16);
    servers.push_back(std::move(server));
  }

  InlineRunner pool;
  const auto output = TurnServerDnsDiscovery(log, &pool).DiscoverBlocking(servers);
  pool.RunUntilIdle();  // workers that start late find nothing left

  size_t next = 0;  // entries passed through appear in input order
  for (const RtcIceServer& entry : output) {
    if (entry.hostname.empty()) {
      while (next < servers.size() && !(servers[next] == entry)) ++next;
      FUZZ_CHECK(next < servers.size());
      ++next;
      continue;
    }
    FUZZ_CHECK(entry.url.find('/') == std::string::npos);
    bool fromInput = false;
    for (const RtcIceServer& server : servers) {
      fromInput |= server.username == entry.username && server.password == entry.password;
    }
    FUZZ_CHECK(fromInput);
  }
  return 0;
}
