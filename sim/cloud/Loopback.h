#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace cloud::sim {

// The stand-in and the test viewer never reach beyond this machine: they bind and connect to
// loopback addresses only, unless the process runs in a network namespace a test made
// (ZARN_SIM_NETNS=1, set by zarn-sim-netns), where nothing can leave anyway.
bool InTestNetNamespace();
bool IsLoopback(const asio::ip::address& address);
// True when `address` may be bound or connected to under that rule.
bool AddressAllowed(const asio::ip::address& address);

// The endpoint for a host text and port under that rule. "localhost" means 127.0.0.1; other
// names are resolved only inside a test namespace. nullopt when refused or unresolvable.
std::optional<asio::ip::tcp::endpoint> AllowedEndpoint(std::string_view host, uint16_t port);

}  // namespace cloud::sim
