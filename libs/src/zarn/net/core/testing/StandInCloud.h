#pragma once

#include "cloud/CloudServer.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

namespace zarn::test {

// Points the cloud environment at a cloud stand-in on loopback (plain, the local deployment) and
// returns the endpoints it replaced, for the test to put back.
inline CloudEnvironmentConfig::Endpoints UseStandInCloud(const cloud::sim::Endpoints& standIn) {
  CloudEnvironmentConfig::Endpoints saved = CloudEnvironmentConfig::Instance().Get();
  CloudEnvironmentConfig::Endpoints endpoints;
  endpoints.signalingAddress = standIn.signallingAddress;
  endpoints.signalingUrl = standIn.signallingUrl;
  endpoints.restBaseUrl = standIn.restBaseUrl;
  endpoints.webAppUrl = standIn.webUrl;
  endpoints.name = "localhost";
  endpoints.tls = false;
  endpoints.local = true;
  CloudEnvironmentConfig::Instance().SetEndpointsForTesting(endpoints);
  return saved;
}

}  // namespace zarn::test
