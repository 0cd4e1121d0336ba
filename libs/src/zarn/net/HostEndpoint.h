#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarn/net/IPAddress.h"
#include "zarn/base/Promise.h"

namespace zarn {

// What a name lookup found: the addresses in the resolver's order, ports 0, and 0 or the
// getaddrinfo error (EAI_*) with no addresses.
struct ResolvedHostAddresses {
  std::vector<IPAddress> addresses;
  int error = 0;
};

// Looks `host` up with getaddrinfo (stream sockets, AI_ADDRCONFIG), keeping only the addresses
// of `family` (AF_INET or AF_INET6; AF_UNSPEC keeps both). Blocks: meant for pool threads.
ResolvedHostAddresses ResolveHostAddresses(const std::string& host, int family);

// The resolver calls behind ResolveHostAddresses, which tests script. Null restores the system's.
using GetAddrInfoFunction = int (*)(const char* node, const char* service, const addrinfo* hints,
                                    addrinfo** result);
using FreeAddrInfoFunction = void (*)(addrinfo* list);
void SetAddressResolverForTesting(GetAddrInfoFunction get, FreeAddrInfoFunction free);

// A host (DNS name or address literal) and a port (0: none).
struct HostEndpoint {
  std::string host;
  uint16_t port = 0;

  // The host's addresses, each with the endpoint's port: IPv4 ones first, then IPv6 ones, each
  // family in the resolver's order (IPv6 flow information and scope ids are not kept). A literal
  // gives itself without a lookup; an empty host, port 0 or a failed lookup give nothing. Blocks
  // for a name.
  std::vector<IPAddress> Resolve(int family = AF_UNSPEC) const;

  // Resolve() of any family, as a promise. An empty host, port 0 or a literal give a promise
  // that is already resolved; a name is looked up on the normal-priority thread pool, from
  // copies of the host and port, so the endpoint may go at once. An empty list means that
  // nothing was found.
  std::shared_ptr<Promise<std::vector<IPAddress>>> ResolveAsync() const;
};

}  // namespace zarn
