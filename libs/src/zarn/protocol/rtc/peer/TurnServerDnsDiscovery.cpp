/*
 * Replaces the host names in turn and turns server URLs with the IPv4 addresses they resolve to,
 * one output entry per address. DiscoverBlocking collects the distinct names, looks them up, and
 * then walks the servers in their original order to build the result. Entries with another scheme,
 * a literal address or a failed lookup pass through unchanged. Discover runs the same work on a
 * pool and delivers it through a promise.
 */
#include "zarn/protocol/rtc/peer/TurnServerDnsDiscovery.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "zarn/base/Parallel.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/net/HostEndpoint.h"
#include "zarn/net/IPAddress.h"
#include "zarn/net/core/Url.h"

namespace zarn {
namespace {

// The bare forms lack the slashes that Url is given here. "turn:" does not occur inside "turns:",
// so the order of the rows does not matter.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSchemeRewrites{{
    {"turn:", "turn://"},
    {"turns:", "turns://"},
    {"stun:", "stun://"},
}};

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool IsTurn(const Url& url) { return url.scheme == "turn" || url.scheme == "turns"; }

Url ParseRewritten(const std::string& url) {
  return Url(TurnServerDnsDiscovery::ForwardRewrite(url));
}

ThreadRunner* PoolOrDefault(ThreadRunner* pool) {
  return pool ? pool : ThreadPool::Get(ThreadPriority::Normal);
}

}  // namespace

TurnServerDnsDiscovery::TurnServerDnsDiscovery(LogComponentPtr log, ThreadRunner* pool)
    : log_(std::move(log)), pool_(PoolOrDefault(pool)) {}

std::string TurnServerDnsDiscovery::ForwardRewrite(std::string text) {
  for (const auto& [bare, slashed] : kSchemeRewrites) ReplaceAll(text, bare, slashed);
  return text;
}

std::string TurnServerDnsDiscovery::BackRewrite(std::string text) {
  for (const auto& [bare, slashed] : kSchemeRewrites) ReplaceAll(text, slashed, bare);
  std::erase(text, '/');
  return text;
}

std::shared_ptr<TurnServerDnsDiscovery::ServersPromise> TurnServerDnsDiscovery::Discover(
    LogComponentPtr log, const std::vector<RtcIceServer>& servers, ThreadRunner* pool) {
  auto promise = std::make_shared<ServersPromise>();
  auto discovery = std::make_shared<TurnServerDnsDiscovery>(std::move(log), pool);
  PoolOrDefault(pool)->RunAsync(
      [promise, discovery, servers] { promise->Resolve(discovery->DiscoverBlocking(servers)); });
  return promise;
}

std::vector<RtcIceServer> TurnServerDnsDiscovery::DiscoverBlocking(
    const std::vector<RtcIceServer>& servers) {
  std::set<std::string> names;
  for (const RtcIceServer& server : servers) {
    const Url url = ParseRewritten(server.url);
    if (IsTurn(url) && !IsIpAddressLiteral(url.host)) names.insert(url.host);
  }
  if (names.empty()) return servers;

  std::mutex mutex;
  std::map<std::string, ResolvedHostAddresses> resolved;  // guarded by mutex
  auto resolve = [&mutex, &resolved](const std::string& name) {
    ResolvedHostAddresses result = ResolveHostAddresses(name, AF_INET);
    // The lock covers only the store, so lookups of different names can run side by side.
    std::lock_guard lock(mutex);
    resolved[name] = std::move(result);
  };
  if (names.size() == 1) {
    resolve(*names.begin());
  } else {
    // The lambda refers to locals of this method, so this relies on ForEach returning only after
    // the last call has finished.
    Parallel::ForEach(names.begin(), names.end(), names.size(), resolve, pool_);
  }

  std::vector<RtcIceServer> output;
  std::set<std::string> emitted;
  for (const RtcIceServer& server : servers) {
    Url url = ParseRewritten(server.url);
    // Literal addresses were never put into names, so they miss here and are copied as they are.
    const auto found = IsTurn(url) ? resolved.find(url.host) : resolved.end();
    if (found == resolved.end()) {
      output.push_back(server);
      continue;
    }
    const std::string name = found->first;
    const ResolvedHostAddresses& result = found->second;
    if (result.error != 0) {
      log_->Log(Logger::Error, "Could not resolve: {} ({})", name, result.error);
      output.push_back(server);
      continue;
    }
    for (const IPAddress& address : result.addresses) {
      url.host = address.AddressText();
      std::string text = url.ToString(false);
      // The key is the URL text alone: two names that share an address, port and query give one
      // entry, with the name and credentials of the first.
      if (!emitted.insert(text).second) continue;
      output.push_back({BackRewrite(std::move(text)), server.username, server.password, name});
    }
  }
  return output;
}

}  // namespace zarn
