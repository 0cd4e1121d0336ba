#pragma once

#include <memory>

namespace zarn {

class RtcControl;

// The base of the per-session feature objects (timeouts, statistics, compression, watermarks,
// codec control, bulk transfer, the desktop side's capture and input parts). SetControl hands
// the extension its connection's hub: it keeps the pointer, drops the connections it made to a
// previous hub and connects its slots to the new one's signals through its own
// SignalConnections, on the hub's thread.
class RtcControlExtension {
 public:
  virtual ~RtcControlExtension() = default;
  virtual void SetControl(std::shared_ptr<RtcControl> control) = 0;
};

// An extension that does nothing, for owners that need one.
class RtcNullControlExtension : public RtcControlExtension {
 public:
  void SetControl(std::shared_ptr<RtcControl>) override {}
};

}  // namespace zarn
