#include <gtest/gtest.h>

#include "win32/DisplaySim.h"
#include "zarn/platform/win/SingleInstance.h"
#include "zarn/protocol/rtc/proxy/desktop/watermark/DesktopWatermark.h"
#include "zarn/protocol/rtc/session/setdisplay/RtcSetDisplayWin.h"

namespace zarn {
namespace {

// The role changes display modes only when its init allows changing physical or virtual
// monitors, and takes the session's display-setting lock for it.
TEST(RoleDesktopPartsDisplayChanger, MadeWhenEitherKindOfMonitorMayBeChanged) {
  win32::sim::ScopedSimRoot root;
  RoleDesktopParts parts;
  auto log = Logger::Instance()->CreateComponent("test", {});
  EXPECT_EQ(parts.CreateDisplayChanger(log, nullptr, false, false), nullptr);
  EXPECT_NE(
      dynamic_cast<RtcSetDisplayWin*>(parts.CreateDisplayChanger(log, nullptr, false, true).get()),
      nullptr);
  auto changer = parts.CreateDisplayChanger(log, nullptr, true, false);
  auto* setDisplay = dynamic_cast<RtcSetDisplayWin*>(changer.get());
  ASSERT_NE(setDisplay, nullptr);

  rtcproto::SetDisplayMesg request;
  request.add_displays()->set_id("0");
  setDisplay->OnSetDisplay(request);
  setDisplay->FlushDisplayChanges();
  EXPECT_FALSE(SingleInstance("dp_setdisp_instance").TryLock());
  changer.reset();
  EXPECT_TRUE(SingleInstance("dp_setdisp_instance").TryLock());
}

}  // namespace
}  // namespace zarn
