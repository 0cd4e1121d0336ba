#pragma once

// What the stand-in's own tests share to open test-viewer connections to it.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudServer.h"
#include "viewer/CloudSignalling.h"

namespace cloud::sim::testing {

inline constexpr std::chrono::seconds kWait{10};

// A signalling client of `clientType` on the server's cloud port, signing on with `tokens` and
// announcing `presence` (framed bytes, none when empty).
inline viewer::CloudSignallingOptions Client(const Endpoints& ep, int clientType,
                                             std::vector<std::string> tokens = {},
                                             std::string presence = {}) {
  viewer::CloudSignallingOptions options;
  options.port = ep.cloudPort;
  options.clientType = clientType;
  options.tokens = std::move(tokens);
  options.presence = std::move(presence);
  return options;
}

}  // namespace cloud::sim::testing
