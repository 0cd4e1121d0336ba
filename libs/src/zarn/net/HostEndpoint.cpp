/*
 * Turns a host and port into addresses by way of getaddrinfo. Resolve answers literals itself and
 * sends names through ResolveHostAddresses, then adds the port and sorts by family. ResolveAsync
 * wraps Resolve in a promise. The resolver functions sit in process-wide atomics, because lookups
 * read them on pool threads.
 */
#include "zarn/net/HostEndpoint.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "zarn/base/ThreadPool.h"

namespace zarn {
namespace {

struct Resolver {
  GetAddrInfoFunction get;
  FreeAddrInfoFunction free;
};
std::atomic<GetAddrInfoFunction> gGet{&getaddrinfo};
std::atomic<FreeAddrInfoFunction> gFree{&freeaddrinfo};

}  // namespace

void SetAddressResolverForTesting(GetAddrInfoFunction get, FreeAddrInfoFunction free) {
  gGet.store(get ? get : &getaddrinfo);
  gFree.store(free ? free : &freeaddrinfo);
}

ResolvedHostAddresses ResolveHostAddresses(const std::string& host, int family) {
  // Read before the lookup, so a swap while it blocks does not send its list to another free
  // function.
  const Resolver resolver{gGet.load(), gFree.load()};
  ResolvedHostAddresses result;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (const int error = resolver.get(host.c_str(), nullptr, &hints, &list)) {
    result.error = error;
    return result;
  }
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    // The family in the hints is checked again here, in case the resolver ignores it.
    if (family != AF_UNSPEC && entry->ai_family != family) continue;
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (!entry->ai_addr) continue;
    result.addresses.push_back(IPAddress::FromSockAddr(entry->ai_addr));
  }
  if (list) resolver.free(list);
  return result;
}

std::vector<IPAddress> HostEndpoint::Resolve(int family) const {
  std::vector<IPAddress> addresses;
  if (host.empty() || port == 0) return addresses;
  if (IsIpAddressLiteral(host)) {
    IPAddress address;
    if (address.Parse(host, port)) addresses.push_back(address);
    return addresses;
  }
  for (const IPAddress& found : ResolveHostAddresses(host, family).addresses) {
    IPAddress address;
    // Parsing the text again sets the port and drops the scope id.
    if (address.Parse(found.AddressText(), port)) addresses.push_back(address);
  }
  // Stable, because a plain partition could reorder addresses within a family.
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const IPAddress& a) { return a.Family() == AF_INET; });
  return addresses;
}

std::shared_ptr<Promise<std::vector<IPAddress>>> HostEndpoint::ResolveAsync() const {
  auto promise = std::make_shared<Promise<std::vector<IPAddress>>>();
  // Resolve does no lookup in these cases, so it can run on the calling thread.
  if (host.empty() || port == 0 || IsIpAddressLiteral(host)) {
    promise->Resolve(Resolve());
    return promise;
  }
  ThreadPool::Get(ThreadPriority::Normal)->RunAsync([endpoint = *this, promise] {
    promise->Resolve(endpoint.Resolve());
  });
  return promise;
}

}  // namespace zarn
