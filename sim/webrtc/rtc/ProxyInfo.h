#pragma once

#include <string>

#include "rtc/CryptString.h"
#include "rtc/SocketAddress.h"

namespace rtc {

enum ProxyType { PROXY_NONE = 0, PROXY_HTTPS = 1, PROXY_SOCKS5 = 2, PROXY_UNKNOWN = 3 };

// The proxy a connection goes through. `autodetect` is carried for the callers and not used by
// this layer. The password is never logged.
struct ProxyInfo {
  ProxyType type = PROXY_NONE;
  SocketAddress address;
  bool autodetect = false;
  std::string username;
  CryptString password;
};

}  // namespace rtc
