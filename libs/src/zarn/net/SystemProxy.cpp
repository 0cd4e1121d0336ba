#include "zarn/net/SystemProxy.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

#include <fmt/format.h>

namespace zarn {

std::optional<ProxyInfo> DetectSystemProxy(const std::string& url) {
  const QNetworkProxyQuery query(QUrl(QString::fromStdString(url)), QNetworkProxyQuery::UrlRequest);
  for (const QNetworkProxy& proxy : QNetworkProxyFactory::systemProxyForQuery(query)) {
    if (proxy.type() != QNetworkProxy::Socks5Proxy && proxy.type() != QNetworkProxy::HttpProxy)
      continue;
    ProxyInfo info;
    info.type = proxy.type() == QNetworkProxy::Socks5Proxy ? ProxyInfo::Socks5 : ProxyInfo::Https;
    info.address = ProxyAddressText(proxy);
    info.userName = proxy.user().toStdString();
    info.password = proxy.password().toStdString();
    return info;
  }
  return std::nullopt;
}

std::string ProxyAddressText(const QNetworkProxy& proxy) {
  const std::string host = proxy.hostName().toStdString();
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, proxy.port());
  return fmt::format("{}:{}", host, proxy.port());
}

}  // namespace zarn
