#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Signal.h"
#include "zarn/display/tools/VirtualDisplayMode.h"

namespace zarn {

// A mode list shared read-only: the virtual display server keeps a viewer's request to replay it,
// and the displays made from it hold the same lists instead of copies.
using SharedVirtualDisplayModes = std::shared_ptr<const std::vector<VirtualDisplayMode>>;

// One virtual monitor. While any reference to it lives, its monitor stays published to the
// virtual monitor driver.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  virtual bool SetModes(const std::vector<VirtualDisplayMode>& modes) = 0;
  virtual std::vector<VirtualDisplayMode> GetModes() = 0;
  virtual std::string GetName() = 0;
  // Whether GetModes() and `modes` hold the same modes, in any order.
  virtual bool HasModes(const std::vector<VirtualDisplayMode>& modes);
};

// How the virtual display server of a session adds, re-modes and removes virtual monitors.
class VirtualDisplayManager {
 public:
  enum class LockFailedReason : int32_t {
    NoManager = 0,
    None = 1,
    HeldElsewhere = 3,  // another process or session owns the virtual monitors
    SessionRefused = 4,
  };

  virtual ~VirtualDisplayManager() = default;
  // `modes` is not null; the display may keep it, and nobody changes it afterwards.
  virtual std::shared_ptr<VirtualDisplay> CreateDisplay(const std::string& name, uint32_t wireId,
                                                        SharedVirtualDisplayModes modes) = 0;
  // The same with a copy of `modes`.
  std::shared_ptr<VirtualDisplay> CreateDisplay(const std::string& name, uint32_t wireId,
                                                const std::vector<VirtualDisplayMode>& modes) {
    return CreateDisplay(name, wireId,
                         std::make_shared<const std::vector<VirtualDisplayMode>>(modes));
  }
  virtual bool AcquireGlobalLock(LockFailedReason* reason) = 0;
  virtual void ReleaseGlobalLock() {}
  // Whether a held display can change its mode list in place.
  virtual bool SupportsDynamicModes() { return true; }
  // Called just before the owner releases all of its displays at once.
  virtual void OnRemoveAllDisplays() {}
  // Whether the session may hold virtual monitors now.
  virtual bool QuerySessionState() { return true; }

  // After a layout pass that changed the screens.
  signals::signal<void()> reconfigured;
  signals::signal<void(LockFailedReason)> lockFailed;
};

}  // namespace zarn
