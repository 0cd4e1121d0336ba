/*
 * Drives the pen injector against a simulated Windows and compares the pen frames, mouse inputs
 * and devices that result. A test describes an event with Pen, PenEvent builds the message, and
 * Send passes it to the fixture's injector. Frames and MouseSent read back what the simulation
 * recorded, while At computes the absolute coordinates a mouse input should carry. Frames returns
 * the whole recording, so indexes go on counting across several sends in a test.
 */
#include "zarn/protocol/rtc/input/SyntheticPenInjector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/InputSim.h"
#include "win32/LoaderSim.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

using namespace win32;

// Partner and local coordinates agree; absolute input scales over the one 1920 x 1080 monitor.
class SameSpace : public PartnerCoordinateMapperInterface {
 public:
  // Identity mappings let a test's event coordinates be read directly as the expected pixels.
  DoublePoint MapToLocal(const DoublePoint& p) override { return p; }
  DoublePoint MapToPartner(const DoublePoint& p) override { return p; }
};

// The defaults describe a pen hovering at the origin, so a test names only the fields it is about.
struct Pen {
  uint32_t buttons = 0;
  double x = 0;
  double y = 0;
  uint32_t id = 7;
};

// Proximity, pressure, rotation, tilt and pen end stay unset; tests that need them add them to the
// returned message.
rtcproto::MouseEvent PenEvent(const Pen& pen) {
  rtcproto::MouseEvent event;
  event.set_pointer_kind(rtcproto::PointerKindPen);
  event.set_pointer_id(pen.id);
  event.set_pen_buttons(pen.buttons);
  event.mutable_position()->set_x(pen.x);
  event.mutable_position()->set_y(pen.y);
  return event;
}

// Inject puts these on the frames it builds itself; the retract frame from Emulate lacks them.
constexpr POINTER_FLAGS kBase = POINTER_FLAG_PRIMARY | POINTER_FLAG_CONFIDENCE;
// SendMouse adds these to each input; with no button flag they make a plain move.
constexpr DWORD kAbsolute = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;

struct Mouse {
  DWORD flags;
  LONG x;
  LONG y;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
// Lets a failed comparison print readable values, with the flags in hexadecimal and the
// coordinates in decimal.
std::ostream& operator<<(std::ostream& out, const Mouse& m) {
  return out << std::hex << "{0x" << m.flags << std::dec << " at " << m.x << "," << m.y << "}";
}

// Where SendInput's absolute scale puts a pixel of the 1920 x 1080 monitor.
Mouse At(DWORD flags, int x, int y) {
  // Pixel 1919 lands on 65535, the end of the scale. Pixel 200,200 gives 6830.1 and 12147.4, cut
  // to 6830 and 12147.
  return {flags | kAbsolute, static_cast<LONG>(x * 65535.0 / 1919),
          static_cast<LONG>(y * 65535.0 / 1079)};
}

std::vector<Mouse> MouseSent() {
  std::vector<Mouse> sent;
  for (const INPUT& input : sim::InjectedInputs())
    sent.push_back({input.mi.dwFlags, input.mi.dx, input.mi.dy});
  return sent;
}

class SyntheticPenInjectorTest : public ::testing::Test {
 protected:
  SyntheticPenInjectorTest() {
    // These sizes are also the bounds Inject holds pen positions to: 0 to 1919 and 0 to 1079.
    sim::SetMonitors({{.width = 1920, .height = 1080, .primary = true}});
  }

  bool Send(const Pen& pen) { return injector_->Inject(PenEvent(pen), mapper_); }
  std::vector<POINTER_PEN_INFO> Frames() {
    std::vector<POINTER_PEN_INFO> frames;
    for (const sim::PenInput& input : sim::PenInputs()) {
      EXPECT_EQ(input.info.type, PT_PEN);
      frames.push_back(input.info.penInfo);
    }
    return frames;
  }

  // Declared first so that it is destroyed last: the injector's destructor still has devices to
  // destroy in the simulation.
  sim::ScopedSimRoot root_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("rtc_inject", {});
  SameSpace mapper_;
  std::unique_ptr<SyntheticPenInjector> injector_ = std::make_unique<SyntheticPenInjector>(log_);
};

TEST_F(SyntheticPenInjectorTest, TouchingAndLiftingTheTipGiveDownAndUpFrames) {
  ASSERT_TRUE(Send({.buttons = 1, .x = 100, .y = 200}));
  ASSERT_TRUE(Send({.buttons = 1, .x = 101, .y = 200}));
  ASSERT_TRUE(Send({.buttons = 0, .x = 102, .y = 200}));
  ASSERT_TRUE(Send({.buttons = 0, .x = 103, .y = 200}));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 4u);
  // One row per event: touch, drag, lift, hover. Only the touch is new, since the pen stays in
  // range after lifting.
  const struct {
    POINTER_FLAGS flags;
    POINTER_BUTTON_CHANGE_TYPE change;
  } expected[] = {
      {kBase | POINTER_FLAG_NEW | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT |
           POINTER_FLAG_FIRSTBUTTON | POINTER_FLAG_DOWN,
       POINTER_CHANGE_FIRSTBUTTON_DOWN},
      {kBase | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_FIRSTBUTTON |
           POINTER_FLAG_UPDATE,
       POINTER_CHANGE_NONE},
      {kBase | POINTER_FLAG_INRANGE | POINTER_FLAG_UP, POINTER_CHANGE_FIRSTBUTTON_UP},
      {kBase | POINTER_FLAG_INRANGE | POINTER_FLAG_UPDATE, POINTER_CHANGE_NONE},
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    const POINTER_INFO& p = frames[i].pointerInfo;
    EXPECT_EQ(p.pointerFlags, expected[i].flags) << i;
    EXPECT_EQ(p.ButtonChangeType, expected[i].change) << i;
    // The counter starts at 0 and each event here makes one frame, so the frame id equals the
    // index.
    EXPECT_EQ(p.frameId, i);
    EXPECT_EQ(p.pointerType, PT_PEN);
    EXPECT_EQ(p.historyCount, 1u);
    EXPECT_EQ(p.ptPixelLocation.x, LONG(100 + i));
    EXPECT_EQ(p.ptHimetricLocationRaw.y, 200);
    // The events carry no pressure, rotation or tilt, so no value may be marked as present.
    EXPECT_EQ(frames[i].penMask, 0u);
  }
  EXPECT_EQ(sim::SyntheticPointerDevices().size(), 1u);
  // The arguments are the pen type, one pointer and the feedback mode that draws nothing.
  EXPECT_EQ(sim::Calls("CreateSyntheticPointerDevice").at(0).args, "3,1,3");

  // Leaving range clears InRange; entering again is a new pointer.
  rtcproto::MouseEvent leave = PenEvent({.x = 103, .y = 200});
  leave.set_proximity(rtcproto::PenProximityLeave);
  ASSERT_TRUE(injector_->Inject(leave, mapper_));
  rtcproto::MouseEvent enter = PenEvent({.x = 103, .y = 200});
  enter.set_proximity(rtcproto::PenProximityEnter);
  ASSERT_TRUE(injector_->Inject(enter, mapper_));
  // Frames 0 to 3 belong to the stroke above, so the leaving event is frame 4 and the entering one
  // frame 5.
  EXPECT_EQ(Frames().at(4).pointerInfo.pointerFlags, kBase | POINTER_FLAG_UPDATE);
  EXPECT_EQ(Frames().at(5).pointerInfo.pointerFlags,
            kBase | POINTER_FLAG_NEW | POINTER_FLAG_INRANGE | POINTER_FLAG_UPDATE);
}

TEST_F(SyntheticPenInjectorTest, PenValuesAndTheEraser) {
  rtcproto::MouseEvent event = PenEvent({.buttons = 1, .x = 10, .y = 10});
  event.set_pressure(0.5);
  event.set_rotation(30.7);
  event.mutable_tilt()->set_x(0.5);
  event.mutable_tilt()->set_y(0.5);
  // 3 is the value Inject compares pen_end() with to recognise the eraser.
  event.set_pen_end(static_cast<rtcproto::PenEnd>(3));
  ASSERT_TRUE(injector_->Inject(event, mapper_));
  const POINTER_PEN_INFO pen = Frames().at(0);
  EXPECT_EQ(pen.penMask, PEN_MASK_PRESSURE | PEN_MASK_ROTATION | PEN_MASK_TILT_X | PEN_MASK_TILT_Y);
  // Half of the full 1024. Below, the rotation loses its fraction, and equal tilts come out with
  // opposite signs on the two axes.
  EXPECT_EQ(pen.pressure, 512u);
  EXPECT_EQ(pen.rotation, 30u);
  EXPECT_EQ(pen.tiltX, 45);
  EXPECT_EQ(pen.tiltY, -45);
  EXPECT_EQ(pen.penFlags, PEN_FLAG_ERASER);
}

TEST_F(SyntheticPenInjectorTest, HoverStepsBelowAPixelMoveOnePixelEveryFewEvents) {
  std::vector<LONG> xs;
  // The carried remainder decides each pixel: 100.4 gives 100 and leaves 0.4, 100.8 becomes 101.2
  // and gives 101, then 101.2 becomes 101.4 and gives 101 again. No tip is down, as contact would
  // drop the remainder.
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(Send({.x = 100 + 0.4 * k, .y = 50}));
  for (const POINTER_PEN_INFO& frame : Frames()) xs.push_back(frame.pointerInfo.ptPixelLocation.x);
  EXPECT_EQ(xs, (std::vector<LONG>{100, 100, 101, 101, 102, 102, 102, 103}));
}

TEST_F(SyntheticPenInjectorTest, TheBarrelButtonBecomesARightClickWhereItWasPressed) {
  // Over these seven events the emulation mode goes 0, 1, 1, 3, 3, 2 and back to 0.
  ASSERT_TRUE(Send({.buttons = 1, .x = 100, .y = 100}));  // drawing
  ASSERT_TRUE(Send({.buttons = 3, .x = 200, .y = 200}));  // barrel pressed
  ASSERT_TRUE(Send({.buttons = 3, .x = 300, .y = 300}));  // held: nothing moves
  ASSERT_TRUE(Send({.buttons = 1, .x = 400, .y = 400}));  // released, tip down
  ASSERT_TRUE(Send({.buttons = 1, .x = 410, .y = 400}));  // swallowed until lifted
  ASSERT_TRUE(Send({.buttons = 0, .x = 420, .y = 400}));  // lifted: hovering
  ASSERT_TRUE(Send({.buttons = 1, .x = 430, .y = 400}));  // touches: pen again
  // The releasing event yields two inputs, the button up at the press point and then a move to
  // 400,400. The final touch yields none, because it goes to the pen.
  EXPECT_EQ(MouseSent(), (std::vector<Mouse>{At(MOUSEEVENTF_RIGHTDOWN, 200, 200),
                                             At(MOUSEEVENTF_RIGHTUP, 200, 200), At(0, 400, 400),
                                             At(0, 410, 400), At(0, 420, 400)}));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 3u);  // the first stroke, the retract, the new touch
  // The retract has no in-range flag and none of the base flags, and it is placed where the barrel
  // was pressed.
  EXPECT_EQ(frames[1].pointerInfo.pointerFlags, POINTER_FLAG_UPDATE);
  EXPECT_EQ(frames[1].pointerInfo.ptPixelLocation.x, 200);
  // Events consumed by the emulation take no frame id, apart from the one spent on the retract.
  EXPECT_EQ(frames[1].pointerInfo.frameId, 1u);
  EXPECT_EQ(frames[2].pointerInfo.pointerFlags, kBase | POINTER_FLAG_NEW | POINTER_FLAG_INRANGE |
                                                    POINTER_FLAG_INCONTACT |
                                                    POINTER_FLAG_FIRSTBUTTON | POINTER_FLAG_DOWN);
  EXPECT_EQ(frames[2].pointerInfo.ptPixelLocation.x, 430);
}

TEST_F(SyntheticPenInjectorTest, SwappedButtonsMakeTheBarrelTheLeftButtonAndTheThirdIsMiddle) {
  sim::SetMouseButtonsSwapped(true);
  ASSERT_TRUE(Send({.buttons = 2, .x = 10, .y = 10}));
  // 6 is barrel and third button together. The barrel is already held, so only the middle button
  // goes down, at this event's position.
  ASSERT_TRUE(Send({.buttons = 6, .x = 20, .y = 10}));
  rtcproto::MouseEvent leave = PenEvent({.buttons = 6, .x = 30, .y = 10});
  leave.set_proximity(rtcproto::PenProximityLeave);  // leaving releases both
  ASSERT_TRUE(injector_->Inject(leave, mapper_));
  // Each button goes up at its own press point, and no move follows because the pen is leaving.
  EXPECT_EQ(MouseSent(), (std::vector<Mouse>{
                             At(MOUSEEVENTF_LEFTDOWN, 10, 10), At(MOUSEEVENTF_MIDDLEDOWN, 20, 10),
                             At(MOUSEEVENTF_LEFTUP, 10, 10), At(MOUSEEVENTF_MIDDLEUP, 20, 10)}));
  EXPECT_TRUE(Frames().empty());  // no device yet: nothing to retract
}

// Values beyond what an integer holds, or beyond the pen's ranges and the screens, are held to
// the nearest the pen can take.
TEST_F(SyntheticPenInjectorTest, ValuesBeyondThePensRangesAreHeld) {
  // These events hover on purpose: a touching tip would reset the remainder and hide whether a bad
  // one is dropped.
  rtcproto::MouseEvent event = PenEvent({.buttons = 0, .x = 1e300, .y = -1e300});
  event.set_pressure(std::numeric_limits<double>::quiet_NaN());
  event.set_rotation(-1e300);
  event.mutable_tilt()->set_x(std::numeric_limits<double>::infinity());
  event.mutable_tilt()->set_y(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(injector_->Inject(event, mapper_));
  // The NaN position is read as 0 and must leave no remainder, or the next event's y of 12 would
  // be lost as well.
  ASSERT_TRUE(Send({.x = 10.2, .y = std::numeric_limits<double>::quiet_NaN()}));
  ASSERT_TRUE(Send({.x = 11, .y = 12}));
  // Finite values just outside the ranges: the position is held to the left and bottom edges,
  // pressure to 1024 and rotation to 359.
  event = PenEvent({.buttons = 0, .x = -5, .y = 5000});
  event.set_pressure(3);
  event.set_rotation(400);
  event.mutable_tilt()->set_x(-7);
  event.mutable_tilt()->set_y(-7);
  ASSERT_TRUE(injector_->Inject(event, mapper_));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3].pointerInfo.ptPixelLocation.x, 0);
  EXPECT_EQ(frames[3].pointerInfo.ptPixelLocation.y, 1079);
  EXPECT_EQ(frames[3].pressure, 1024u);
  EXPECT_EQ(frames[3].rotation, 359u);
  EXPECT_EQ(frames[3].tiltX, -90);
  // The vertical tilt changes sign before it reaches the frame, so -7 ends at the positive limit.
  EXPECT_EQ(frames[3].tiltY, 90);
  EXPECT_EQ(frames[0].pointerInfo.ptPixelLocation.x, 1919);
  EXPECT_EQ(frames[0].pointerInfo.ptPixelLocation.y, 0);
  EXPECT_EQ(frames[0].pressure, 0u);
  EXPECT_EQ(frames[0].rotation, 0u);
  // Infinity is held to the limit, while NaN, which has no nearest limit, gives 0.
  EXPECT_EQ(frames[0].tiltX, 90);
  EXPECT_EQ(frames[0].tiltY, 0);
  EXPECT_EQ(frames[1].pointerInfo.ptPixelLocation.x, 10);  // the huge remainder was dropped
  EXPECT_EQ(frames[1].pointerInfo.ptPixelLocation.y, 0);
  EXPECT_EQ(frames[2].pointerInfo.ptPixelLocation.y, 12);
}

TEST_F(SyntheticPenInjectorTest, ANinthPenRetiresTheLeastRecentlyUsedDevice) {
  // The eight pens get use stamps 1 to 8, which fills the injector to kMaxPens.
  for (uint32_t id = 1; id <= 8; ++id) ASSERT_TRUE(Send({.buttons = 1, .id = id}));
  const auto devices = sim::SyntheticPointerDevices();
  ASSERT_EQ(devices.size(), 8u);
  // Pen 1 is stamped 9, which leaves pen 2 with the lowest stamp when pen 9 needs room.
  ASSERT_TRUE(Send({.buttons = 0, .id = 1}));  // pen 1 used again: pen 2 is now the oldest
  ASSERT_TRUE(Send({.buttons = 1, .id = 9}));
  auto now = sim::SyntheticPointerDevices();
  EXPECT_EQ(now.size(), 8u);
  // Pen 2's device is the second in creation order, hence index 1; pen 1's at index 0 must
  // survive.
  EXPECT_EQ(std::count(now.begin(), now.end(), devices[1]), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), devices[0]), 1);
  // Destroying the injector must also destroy the devices of pens that are still in contact.
  injector_.reset();
  EXPECT_TRUE(sim::SyntheticPointerDevices().empty());
}

TEST_F(SyntheticPenInjectorTest, FailuresAreLoggedAndTheNextEventTriesAgain) {
  test::ScopedLogCapture capture;
  sim::FailNext("CreateSyntheticPointerDevice", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Send({.buttons = 1}));
  // This message prints the code in hexadecimal, the injection message below in decimal.
  EXPECT_TRUE(capture->Contains("Could not create synthetic pointer: 5", "rtc.inject_pen"));
  // By now the second event can create its device, so the failure comes from the frame itself.
  sim::FailNext("InjectSyntheticPointerInput", ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Send({.buttons = 1}));
  EXPECT_TRUE(capture->Contains("Could not inject pointer input: 87", "rtc.inject_pen"));
  EXPECT_TRUE(Send({.buttons = 1}));
  // A rejected frame keeps its device and the third event reuses it, so there is one and not two.
  EXPECT_EQ(sim::SyntheticPointerDevices().size(), 1u);
}

TEST_F(SyntheticPenInjectorTest, OnlyPenKindWithAPointerIdIsAPenEvent) {
  rtcproto::MouseEvent noId = PenEvent({});
  // The kind alone is not enough: without an id there is no telling which pen's state the event
  // belongs to.
  noId.clear_pointer_id();
  EXPECT_FALSE(injector_->IsPenEvent(noId));
  rtcproto::MouseEvent mouse = PenEvent({});
  mouse.set_pointer_kind(static_cast<rtcproto::PointerKind>(0));
  EXPECT_FALSE(injector_->Inject(mouse, mapper_));
  EXPECT_TRUE(injector_->IsPenEvent(PenEvent({})));
}

TEST_F(SyntheticPenInjectorTest, WithoutTheSystemsSyntheticPointersNothingIsAPenEvent) {
  // The functions are resolved once per process: this runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test binary anew for the child, so no earlier test has
  // resolved the functions there. The export must be hidden before the first pen event, which
  // triggers the lookup. The exit code carries the answer: 0 means the event was refused.
  EXPECT_EXIT(
      {
        sim::HideExport("user32.dll", "CreateSyntheticPointerDevice");
        SyntheticPenInjector injector(log_);
        const bool pen = injector.IsPenEvent(PenEvent({.buttons = 1}));
        std::_Exit(pen ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PenInfoText, NamesEveryFlagAndMaskBit) {
  POINTER_PEN_INFO pen{};
  pen.pointerInfo.pointerType = PT_PEN;
  pen.pointerInfo.frameId = 4;
  // The lowest 23 bits are set, more than the table names; unnamed bits show only in the number
  // 8388607.
  pen.pointerInfo.pointerFlags = 0x7FFFFF;
  pen.pointerInfo.ptPixelLocation = {1, 2};
  pen.pointerInfo.historyCount = 1;
  pen.pointerInfo.ButtonChangeType = 3;
  // Leaving out the inverted flag shows that the names around a gap still join with a single
  // space.
  pen.penFlags = PEN_FLAG_BARREL | PEN_FLAG_ERASER;
  pen.penMask = 0xF;
  pen.pressure = 512;
  pen.tiltY = -45;
  EXPECT_EQ(PenInfoText(pen),
            "Pen: (Pointer: Type:3 ID:0 FrameID:4 Flags:8388607(New InRange InContact Button1 "
            "Button2 Button3 Button4 Primary Confidence Cancelled Down Update Up Wheel HWheel "
            "CaptureChanged HasTransform) PL:(X:1 Y:2) HL:(X:0 Y:0) PLR:(X:0 Y:0) HLR:(X:0 Y:0) "
            "Time:0 History:1 Data:0 States:0 PC:0 ButtonChangeType:3) PenFlags:5(Barrel Eraser) "
            "Mask:15(Pres Rot TiltX TiltY) Pressure:512 Rotation:0 TiltX:0 TiltY:-45");
  // With no flag set, the parentheses stay and are empty.
  pen.pointerInfo.pointerFlags = 0;
  EXPECT_NE(PenInfoText(pen).find("Flags:0() "), std::string::npos);
}

}  // namespace
}  // namespace zarn
