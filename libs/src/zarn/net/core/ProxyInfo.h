#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// One proxy setting, as kept in the settings "ProxyType", "ProxyAddress", "ProxyUserName" and
// "ProxyPassword".
struct ProxyInfo {
  enum Type : int32_t {
    DetectSystem = 0,  // ask the system for the proxy of each request URL
    None = 1,
    Https = 2,  // an HTTP proxy that tunnels with CONNECT
    Socks5 = 3,
  };

  int32_t type = None;
  std::string address;  // host, ":" and port; an IPv6 host in square brackets
  std::string userName;
  std::string password;

  // The setting for logs, credentials masked: "" for DetectSystem, "none" for None, otherwise a
  // URL "https://" (Https) or "socks5://" (Socks5) with "XXXX" for a user name and password that
  // are set, then host and port. An address that does not split gives "".
  std::string ToMaskedString() const;
};

}  // namespace zarn
