/*
 * Stores an IP address or a host and port, and converts them to and from text and the socket API's
 * structures. SetIP keeps the host text as given and fills ip_ only when that text is a literal
 * address, so a name stays without an IP. Both parsing routes of SocketAddress reset the object
 * first, and a failure leaves it empty.
 */
#include "rtc/SocketAddress.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace rtc {

IPAddress::IPAddress(const in_addr& v4) : family_(AF_INET), v4_(v4) {}
IPAddress::IPAddress(const in6_addr& v6) : family_(AF_INET6), v6_(v6) {}

std::string IPAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family_ == AF_INET) return inet_ntop(AF_INET, &v4_, text, sizeof(text)) ? text : "";
  if (family_ == AF_INET6) return inet_ntop(AF_INET6, &v6_, text, sizeof(text)) ? text : "";
  return {};
}

// Tries IPv4 first, then IPv6. On failure the output is not touched, so callers must not expect it
// to be cleared.
bool IPAddress::FromString(const std::string& text, IPAddress* out) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    *out = IPAddress(v4);
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    *out = IPAddress(v6);
    return true;
  }
  return false;
}

bool operator==(const IPAddress& a, const IPAddress& b) {
  if (a.family_ != b.family_) return false;
  if (a.family_ == AF_INET) return a.v4_.s_addr == b.v4_.s_addr;
  if (a.family_ == AF_INET6) return std::memcmp(&a.v6_, &b.v6_, sizeof(a.v6_)) == 0;
  // Reached when neither side holds an address, so two empty ones are equal.
  return true;
}

SocketAddress::SocketAddress(const std::string& hostname, int port) : port_(port) {
  SetIP(hostname);
}

SocketAddress::SocketAddress(const IPAddress& ip, int port) : ip_(ip), port_(port) {}

void SocketAddress::SetIP(const std::string& hostname) {
  hostname_ = hostname;
  // Cleared first because a failed parse leaves ip_ alone; otherwise a name would keep the address
  // of the previous host.
  ip_ = IPAddress();
  IPAddress::FromString(hostname, &ip_);
}

bool SocketAddress::IsLiteralAddress() const {
  IPAddress ip;
  // A host text decides when there is one, so a name is not a literal even if ip_ is set.
  return hostname_.empty() ? !ip_.IsNil() : IPAddress::FromString(hostname_, &ip);
}

bool SocketAddress::FromString(const std::string& text) {
  *this = SocketAddress();
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The bounds test comes before the index, and a colon must follow the bracket directly:
    // "[::1]80" is refused.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    IPAddress ip;
    if (!IPAddress::FromString(host, &ip) || ip.family() != AF_INET6) return false;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // a v6 literal needs brackets
  }
  // At most five characters, digits only, so strtol cannot overflow or accept a sign or spaces.
  // Only the upper limit is left to check.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long value = std::strtol(port.c_str(), nullptr, 10);
  if (value > 65535) return false;
  SetIP(host);
  port_ = static_cast<int>(value);
  return true;
}

std::string SocketAddress::ToString() const {
  std::string host = hostname_.empty() ? ip_.ToString() : hostname_;
  // Brackets let FromString read the result back: "::1" with port 8443 becomes "[::1]:8443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port_);
}

// Returns the length used for the address family, or 0 when there is no IP, as with an unresolved
// name. Clearing the storage leaves the fields not set below at zero.
socklen_t SocketAddress::ToSockAddrStorage(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof(*out));
  if (ip_.family() == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port_));
    sa->sin_addr = ip_.ipv4();
    return sizeof(sockaddr_in);
  }
  if (ip_.family() == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port_));
    sa->sin6_addr = ip_.ipv6();
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// The host text stays empty here, so ToString prints the IP. The caller's memory must be large
// enough for the structure that sa_family names.
bool SocketAddress::FromSockAddr(const sockaddr* sa) {
  *this = SocketAddress();
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    ip_ = IPAddress(v4->sin_addr);
    port_ = ntohs(v4->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip_ = IPAddress(v6->sin6_addr);
    port_ = ntohs(v6->sin6_port);
    return true;
  }
  return false;
}

}  // namespace rtc
