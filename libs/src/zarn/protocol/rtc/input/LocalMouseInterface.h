#pragma once

#include <cstdint>
#include <mutex>

#include "zarn/base/Signal.h"
#include "zarn/protocol/messages/input.pb.h"

namespace zarn {

// The host's physical mouse as the rest of the system sees it: where the local user's pointer
// is, and whether the local user may move it while a partner has control.
class LocalMouseInterface {
 public:
  enum InputBlockType : int32_t {
    NoBlock = 0,                  // passes; system cursors normal
    BlockUntilMouseActivity = 1,  // the first physical event hands control back
    BlockUntilMouseClick = 2,     // the first physical button press hands control back
    BlockAlways = 3,              // blocked until the type is changed
  };
  struct Point {
    double x = 0;
    double y = 0;
  };

  virtual ~LocalMouseInterface() = default;
  virtual void SetMonitorLocalMouse(bool monitor) = 0;
  virtual void SetInputBlockType(InputBlockType) {}
  virtual Point GetLocalMousePosition() = 0;

  // A local mouse event (position in field 24, truncated in fields 1 and 2; button and pressed
  // for button messages) and whether it was swallowed for good.
  signals::signal<void(const rtcproto::MouseEvent&, bool)> LocalMouseEvent;
};

}  // namespace zarn
