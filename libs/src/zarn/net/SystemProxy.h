#pragma once

#include <optional>
#include <string>

#include "zarn/net/core/ProxyInfo.h"

class QNetworkProxy;

namespace zarn {

// The proxy the system names for `url`: the first HTTP (type Https) or SOCKS5 (type Socks5)
// entry of Qt's system proxy list, with its credentials; nothing when there is none. On Linux
// Qt reads the proxy variables of the environment ("https_proxy", "http_proxy", "no_proxy",
// ...). Keeps no state; any thread.
std::optional<ProxyInfo> DetectSystemProxy(const std::string& url);

// "host:port", or "[host]:port" when the host is an IPv6 literal.
std::string ProxyAddressText(const QNetworkProxy& proxy);

}  // namespace zarn
