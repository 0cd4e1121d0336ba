#include "zarn/net/core/ProxyInfo.h"

#include "zarn/net/core/SplitHostPort.h"
#include "zarn/net/core/Url.h"

namespace zarn {

std::string ProxyInfo::ToMaskedString() const {
  if (type == None) return "none";
  if (type != Https && type != Socks5) return {};
  Url url;
  url.scheme = type == Https ? "https" : "socks5";
  if (!userName.empty()) url.user = "XXXX";
  if (!password.empty()) url.password = "XXXX";
  uint16_t port = 0;
  SplitHostPort(address, url.host, port);  // a failed split leaves no host: the empty text
  url.port = port;
  return url.ToString();
}

}  // namespace zarn
