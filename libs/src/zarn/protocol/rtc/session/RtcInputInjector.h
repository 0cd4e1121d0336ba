#pragma once

#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// The input injector a desktop creates for a session: the session owns it and attaches it to
// its control, from which it takes the viewer's keyboard, mouse and pen input.
class RtcInputInjector : public RtcControlExtension {
 public:
  // Switches pen (stylus) injection on or off.
  virtual void SetStylusAllowed(bool allowed) = 0;
};

}  // namespace zarn
