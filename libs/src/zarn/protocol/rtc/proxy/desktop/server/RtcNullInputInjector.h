#pragma once

#include <memory>

#include "zarn/protocol/rtc/session/RtcInputInjector.h"

namespace zarn {

// The input injector of a desktop whose input is injected in another process (the desktop
// proxy, which takes the viewer's input from its own hub): it does nothing.
class RtcNullInputInjector : public RtcInputInjector {
 public:
  void SetControl(std::shared_ptr<RtcControl>) override {}
  void SetStylusAllowed(bool) override {}
};

}  // namespace zarn
