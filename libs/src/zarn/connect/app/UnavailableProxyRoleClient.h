#pragma once

#include <string>

#include "zarn/base/Logger.h"
#include "zarn/connect/app/RtcInProcessProxyLauncher.h"

namespace zarn {

// The main object of a proxy role in a build without proxy clients: Start logs that the role is
// not available and signals Done at once.
class UnavailableProxyRoleClient : public InProcessProxyClient {
 public:
  UnavailableProxyRoleClient(InProcessProxyClient::Kind kind, const LogComponentPtr& log)
      : kind_(kind), log_(log) {}
  void Start(const std::string& endpointName) override;
  void Shutdown() override;

 private:
  const InProcessProxyClient::Kind kind_;
  LogComponentPtr log_;
  bool done_ = false;
};

// The ERROR line of a role that this build does not have.
void LogUnavailableRole(Logger::LogComponent& log, const std::string& option);

}  // namespace zarn
