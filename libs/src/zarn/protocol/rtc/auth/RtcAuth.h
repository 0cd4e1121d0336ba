#pragma once

#include <memory>

#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

// One way a viewer proves who it is on a connection. The service builds one of each kind per
// connection and attaches the kinds the connection may use to its control hub; the first
// authentication request marks every attached authenticator, and any later one is refused.
class RtcAuth {
 public:
  // The kind codes, as AuthSucceeded and the connection events carry them.
  static constexpr int kLocal = 1;
  static constexpr int kInteractive = 2;
  static constexpr int kAnonymous = 3;

  virtual ~RtcAuth() = default;
  // Attaches to a connection's hub, or detaches with an empty pointer; earlier connections are
  // dropped first.
  virtual void SetControl(std::shared_ptr<RtcControl> control) = 0;
  virtual int GetKind() const = 0;
};

}  // namespace zarn
