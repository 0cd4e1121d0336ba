#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace rtc {

// An IPv4 or IPv6 address, or none (family AF_UNSPEC).
class IPAddress {
 public:
  IPAddress() = default;
  explicit IPAddress(const in_addr& v4);
  explicit IPAddress(const in6_addr& v6);

  int family() const { return family_; }
  bool IsNil() const { return family_ == AF_UNSPEC; }
  const in_addr& ipv4() const { return v4_; }
  const in6_addr& ipv6() const { return v6_; }
  // Dotted or RFC 5952 text; empty when nil.
  std::string ToString() const;
  // Parses an IP literal (no brackets); false, leaving `out` alone, otherwise.
  static bool FromString(const std::string& text, IPAddress* out);

  friend bool operator==(const IPAddress& a, const IPAddress& b);

 private:
  int family_ = AF_UNSPEC;
  in_addr v4_{};
  in6_addr v6_{};
};

// A host name, an IP and a port. The name, when there is one, is what a connect resolves.
class SocketAddress {
 public:
  SocketAddress() = default;
  SocketAddress(const std::string& hostname, int port);
  SocketAddress(const IPAddress& ip, int port);

  // "host:port", "a.b.c.d:port" or "[v6]:port"; text without a colon is refused. False, with
  // the address cleared, when the text does not parse.
  bool FromString(const std::string& text);
  // "host:port" (the name when set, else the IP; a v6 IP in brackets).
  std::string ToString() const;

  const std::string& hostname() const { return hostname_; }
  void SetHostname(const std::string& hostname) { hostname_ = hostname; }
  const IPAddress& ipaddr() const { return ip_; }
  void SetIP(const IPAddress& ip) { ip_ = ip; }
  // Sets the host text: an IP literal becomes the IP (and the name), anything else the name only.
  void SetIP(const std::string& hostname);
  int port() const { return port_; }
  void SetPort(int port) { port_ = port; }
  int family() const { return ip_.family(); }

  bool IsNil() const { return hostname_.empty() && ip_.IsNil(); }
  // No IP yet: the name has to be resolved before connecting.
  bool IsUnresolvedIP() const { return ip_.IsNil() && !hostname_.empty(); }
  // The host name is an IP literal (no name lookup, no TLS server name).
  bool IsLiteralAddress() const;

  // The sockaddr of the IP and port; 0 when there is no IP.
  socklen_t ToSockAddrStorage(sockaddr_storage* out) const;
  bool FromSockAddr(const sockaddr* sa);

 private:
  std::string hostname_;
  IPAddress ip_;
  int port_ = 0;
};

}  // namespace rtc
