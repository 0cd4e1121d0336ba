#pragma once

#include <string>

#include "rtc/AsyncSocket.h"
#include "rtc/CryptString.h"
#include "rtc/ProxySocketAdapter.h"

namespace rtc {

// Tunnels through a SOCKS5 proxy: no authentication, or user name and password (RFC 1929) when
// a user name is given. An unresolved target goes as a domain name. A refusal closes with
// ECONNREFUSED, an authentication failure with EACCES.
class AsyncSocksProxySocket : public ProxySocketAdapter {
 public:
  AsyncSocksProxySocket(AsyncSocket* socket, const SocketAddress& proxy,
                        const std::string& username, const CryptString& password);

 protected:
  bool SendRequest() override;
  void ProcessInput() override;

 private:
  enum Step { kGreeting, kAuth, kConnect };
  bool SendConnect();

  std::string user_;
  CryptString pass_;
  Step step_ = kGreeting;
};

}  // namespace rtc
