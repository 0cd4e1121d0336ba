#include "zarn/protocol/rtc/session/SasInputInjector.h"

#include <gtest/gtest.h>

#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

TEST(SasInputInjectorTest, LeftCtrlAltDeleteHeldRaisesTheSequenceOnEveryKeyEvent) {
  int raised = 0;
  SasInputInjector sas([&] { ++raised; });
  auto key = [&](uint32_t usage, bool pressed) {
    rtcproto::InputEvent event;
    event.mutable_key()->set_usb_usage(usage);
    event.mutable_key()->set_pressed(pressed);
    sas.OnInputEvent(event);
  };
  key(SasInputInjector::kUsageLeftControl, true);
  key(SasInputInjector::kUsageLeftAlt, true);
  key(0x700E4, true);  // right Ctrl is not part of the chord
  EXPECT_EQ(raised, 0);
  key(SasInputInjector::kUsageDelete, true);
  EXPECT_EQ(raised, 1);
  key(SasInputInjector::kUsageDelete, true);  // a repeated Delete
  EXPECT_EQ(raised, 2);
  key(SasInputInjector::kUsageLeftAlt, false);
  key(SasInputInjector::kUsageDelete, true);
  EXPECT_EQ(raised, 2);
  sas.OnInputEvent(rtcproto::InputEvent());  // no key event
  EXPECT_EQ(raised, 2);
}

TEST(SasInputInjectorTest, FollowsTheKeysOfTheControlItIsAttachedTo) {
  int raised = 0;
  SasInputInjector sas([&] { ++raised; });
  auto log = Logger::Instance()->CreateComponent("test", {});
  auto control = std::make_shared<RtcControl>(log, "rtc");
  sas.SetControl(control);
  for (uint32_t usage : {SasInputInjector::kUsageLeftControl, SasInputInjector::kUsageLeftAlt,
                         SasInputInjector::kUsageDelete}) {
    rtcproto::InputEvent event;
    event.mutable_key()->set_usb_usage(usage);
    event.mutable_key()->set_pressed(true);
    control->OnInput(event);
  }
  EXPECT_EQ(raised, 1);
  sas.SetControl(nullptr);
  control->OnInput(rtcproto::InputEvent());
  EXPECT_EQ(raised, 1);
}

}  // namespace
}  // namespace zarn
