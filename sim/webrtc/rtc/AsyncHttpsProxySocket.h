#pragma once

#include <string>

#include "rtc/AsyncSocket.h"
#include "rtc/CryptString.h"
#include "rtc/ProxySocketAdapter.h"

namespace rtc {

// Tunnels through an HTTP proxy with CONNECT. A 200 answer opens the tunnel (connect event);
// 407 closes with EACCES, any other status with ECONNREFUSED, headers over 8 KiB with EPROTO.
class AsyncHttpsProxySocket : public ProxySocketAdapter {
 public:
  AsyncHttpsProxySocket(AsyncSocket* socket, const std::string& user_agent,
                        const SocketAddress& proxy, const std::string& username,
                        const CryptString& password);

 protected:
  bool SendRequest() override;
  void ProcessInput() override;

 private:
  std::string agent_;
  std::string user_;
  CryptString pass_;
};

}  // namespace rtc
