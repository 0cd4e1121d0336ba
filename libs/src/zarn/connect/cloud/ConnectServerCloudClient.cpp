/*
 * Builds the signalling client and hands it out with its bridge and settings hook.
 */
#include "zarn/connect/cloud/ConnectServer.h"
#include "zarn/connect/cloud/ConnectZarn.h"

namespace zarn {

ConnectServer::SignallingClient ConnectServer::MakeCloudClient(const LogComponentPtr& log) {
  auto client = std::make_unique<ConnectZarn>(log);
  // The bridge and the configure function keep this pointer without owning it, so neither may be
  // used once the client is destroyed.
  ConnectZarn* zarn = client.get();
  SignallingClient made;
  made.bridge = zarn;
  made.configure = [zarn](int reconnectCapSecs, bool acceptUnauthorizedMessages) {
    zarn->reconnectCapSecs = static_cast<uint32_t>(reconnectCapSecs);
    zarn->acceptUnauthorizedMessages = acceptUnauthorizedMessages;
  };
  made.client = std::move(client);
  return made;
}

}  // namespace zarn
