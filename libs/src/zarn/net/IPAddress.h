#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace zarn {

// One socket address, IPv4 or IPv6, with its port; copied by value. Every byte beyond the used
// part of the record is zero, so two values compare equal byte for byte. A default value has
// family 0 and stands for no address.
class IPAddress {
 public:
  IPAddress() = default;
  // A copy of an IPv4 or IPv6 socket address; any other family gives the empty value.
  static IPAddress FromSockAddr(const sockaddr* address);

  // Fills the value from a bare IPv4 or IPv6 literal (no brackets, port or zone) and `port`
  // (host byte order); IPv6 gets flow information and scope id 0. False, leaving the value as it
  // was, for any other text.
  bool Parse(const std::string& text, uint16_t port);

  // AF_INET, AF_INET6 or 0.
  int Family() const { return storage_.ss_family; }
  bool IsEmpty() const { return Family() == 0; }
  // Host byte order.
  uint16_t Port() const;
  uint32_t ScopeId() const;
  const sockaddr* SockAddr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t SockAddrLength() const;
  // The address part as text ("192.0.2.1", "2001:db8::1"); empty for the empty value.
  std::string AddressText() const;

  friend bool operator==(const IPAddress& a, const IPAddress& b);

 private:
  sockaddr_storage storage_{};
};

// True when the text is an IPv4 or IPv6 address literal as inet_pton reads it.
bool IsIpAddressLiteral(const std::string& host);

}  // namespace zarn
