/*
 * Decides which addresses may be bound or connected to, and turns a host text into such an
 * endpoint. Literal addresses are judged as they stand, while names other than localhost reach the
 * resolver only inside a test namespace.
 */
#include "cloud/Loopback.h"

#include <cstdlib>
#include <string>

#include <asio/io_context.hpp>

namespace cloud::sim {

bool InTestNetNamespace() {
  const char* value = std::getenv("ZARN_SIM_NETNS");
  return value != nullptr && std::string_view(value) == "1";
}

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool AddressAllowed(const asio::ip::address& address) {
  return IsLoopback(address) || InTestNetNamespace();
}

std::optional<asio::ip::tcp::endpoint> AllowedEndpoint(std::string_view host, uint16_t port) {
  std::string text(host);
  // Strips the brackets of a URL-style v6 host: [::1] becomes ::1, which make_address can parse.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text == "localhost") return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(text, error);
  if (!error) {
    if (!AddressAllowed(address)) return std::nullopt;
    return asio::ip::tcp::endpoint(address, port);
  }
  if (!InTestNetNamespace()) return std::nullopt;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  // This resolve is synchronous, so the local io_context never has to be run.
  auto results = resolver.resolve(text, std::to_string(port), error);
  if (error || results.empty()) return std::nullopt;
  return results.begin()->endpoint();
}

}  // namespace cloud::sim
