/*
 * Drives the injector against a simulated Windows and compares the inputs it recorded with the
 * expected ones, in order. Keyboard tests read them through Sent, which fails on other kinds of
 * input; mouse and pinch tests use MouseSent and LeftCtrl, which pick their own kind out of a
 * mixture. Direct calls cover the single injecting methods, and a real RtcControl's signals cover
 * attaching, detaching and session end. Recorded inputs pile up within a test, so a table either
 * resets the simulation for each row or looks at what was added since the row began.
 */
#include "zarn/protocol/rtc/input/RtcInputInjectorWin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/InputSim.h"
#include "win32/PowerSim.h"
#include "win32/SessionsSim.h"
#include "win32/TimeSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/input/KeyTables.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

using win32::KEYEVENTF_EXTENDEDKEY;
using win32::KEYEVENTF_KEYUP;
using win32::KEYEVENTF_SCANCODE;
using win32::KEYEVENTF_UNICODE;

// One keyboard input as SendInput took it.
struct Key {
  uint32_t flags;
  uint32_t scan;
  // Stays 0 for physical keys and for Unicode characters, which are sent without a virtual key.
  uint32_t vk = 0;
  // Lets EXPECT_EQ compare whole vectors, so a wrong order of inputs fails as well as a wrong
  // input.
  friend bool operator==(const Key&, const Key&) = default;
};
// Makes a failed comparison readable: GoogleTest prints the fields in hex, the base the tables
// below are written in.
std::ostream& operator<<(std::ostream& out, const Key& k) {
  return out << std::hex << "{flags 0x" << k.flags << " scan 0x" << k.scan << " vk 0x" << k.vk
             << "}";
}

constexpr uint32_t kDown = KEYEVENTF_SCANCODE;
constexpr uint32_t kUp = KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP;
constexpr uint32_t kExt = KEYEVENTF_EXTENDEDKEY;

// The inputs so far as comparable keys. The checks inside also hold the injector to leaving `time`
// and `dwExtraInfo` at zero, as its value-initialised INPUT does.
std::vector<Key> Sent() {
  std::vector<Key> keys;
  for (const win32::INPUT& input : win32::sim::InjectedInputs()) {
    EXPECT_EQ(input.type, win32::INPUT_KEYBOARD);
    EXPECT_EQ(input.ki.time, 0u);
    EXPECT_EQ(input.ki.dwExtraInfo, 0u);
    keys.push_back({input.ki.dwFlags, input.ki.wScan, input.ki.wVk});
  }
  return keys;
}

rtcproto::KeyEvent KeyEvent(uint32_t usage, bool pressed) {
  rtcproto::KeyEvent event;
  event.set_usb_usage(usage);
  event.set_pressed(pressed);
  return event;
}

// Without the second argument `pressed` is left unset, which differs from false: the text is then
// typed in full instead of being released.
rtcproto::TextEvent Text(const std::string& text, std::optional<bool> pressed = std::nullopt) {
  rtcproto::TextEvent event;
  event.set_text(text);
  if (pressed) event.set_pressed(*pressed);
  return event;
}

class RtcInputInjectorWinTest : public ::testing::Test {
 protected:
  // Declared first, so the simulation stands before the injector is built and is still there when
  // the injector's destructor releases a held Ctrl.
  win32::sim::ScopedSimRoot root_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  RtcInputInjectorWin injector_{log_};
};

TEST_F(RtcInputInjectorWinTest, KeyTablesHoldEveryRowOnce) {
  std::set<uint32_t> usages;
  for (const KeyUsageRow& row : KeyUsageTable) usages.insert(row.usage);
  // A set drops duplicates, so equal sizes mean that no usage stands in the table twice.
  EXPECT_EQ(usages.size(), KeyUsageTable.size());
  EXPECT_FALSE(usages.count(0x70032));  // read as backslash, never looked up
  uint32_t bits = 0;
  for (const ModifierKeyRow& row : ModifierKeyTable) bits |= row.bit;
  // Together the rows cover all eight low bits; a missing bit would make SendModifiers skip that
  // modifier silently.
  EXPECT_EQ(bits, 0xFFu);
}

TEST_F(RtcInputInjectorWinTest, KeyEventsInjectTheirScanCode) {
  // An empty `sent` means the usage has no scan code and is dropped. The expected virtual key is 0
  // throughout, and the rows with kExt check that a scan code above 0xFF is split into its low
  // byte and the extended flag.
  const struct {
    uint32_t usage;
    bool pressed;
    std::vector<Key> sent;
  } cases[] = {
      {0x70004, true, {{kDown, 0x1E}}},  // KeyA
      {0x70004, false, {{kUp, 0x1E}}},
      {0x70032, true, {{kDown, 0x2B}}},         // the non-US hash key: backslash
      {0x70050, true, {{kDown | kExt, 0x4B}}},  // ArrowLeft, extended
      {0x700E6, false, {{kUp | kExt, 0x38}}},   // AltRight
      {0xC0223, true, {{kDown | kExt, 0x32}}},  // BrowserHome
      {0x70048, true, {}},                      // Pause
      {0x70066, true, {}},                      // Power
      {0x70088, true, {}},                      // KanaMode
      {0x7008A, true, {}},                      // Convert
      {0x70090, true, {}},                      // HangulMode
      {0x70089, true, {{kDown, 0x7D}}},         // IntlYen
      {0x10082, true, {}},                      // in the table without a key
      {0x7FFFF, true, {}},                      // not in the table
  };
  for (const auto& c : cases) {
    // Clears the inputs of the row before, since Sent returns all that were recorded.
    win32::sim::Reset();
    injector_.InjectKeyEvent(KeyEvent(c.usage, c.pressed));
    EXPECT_EQ(Sent(), c.sent) << std::hex << c.usage;
  }
  win32::sim::Reset();
  // Each of the two fields is left out once. A usage without `pressed` could be neither a press
  // nor a release, so nothing may be sent.
  rtcproto::KeyEvent noPressed;
  noPressed.set_usb_usage(0x70004);
  injector_.InjectKeyEvent(noPressed);
  rtcproto::KeyEvent noUsage;
  noUsage.set_pressed(true);
  injector_.InjectKeyEvent(noUsage);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(RtcInputInjectorWinTest, TypingPressesWhatTheCharacterNeedsAndRestoresTheLocalModifiers) {
  const uint32_t lshift = 0xA0, rshift = 0xA1, lctrl = 0xA2, lwin = 0x5B;
  // The expected lists show the nesting: modifiers change, the key goes down and up, the modifiers
  // change back. In 'A' the key's 0x141 is the layout's whole answer, shift state 1 over key 0x41;
  // the line feed's 0x20D is state 2, Ctrl, over key 0x0D. Right Shift already satisfies 'A', so
  // that row touches no modifier.
  const struct {
    const char* name;
    std::string text;
    std::vector<uint16_t> held;  // local keys held down
    std::vector<Key> sent;
  } cases[] = {
      {"small a", "a", {}, {{kDown, 0x1E, 0x41}, {kUp, 0x1E, 0x41}}},
      {"capital A",
       "A",
       {},
       {{kDown, 0x2A, lshift}, {kDown, 0x1E, 0x141}, {kUp, 0x1E, 0x141}, {kUp, 0x2A, lshift}}},
      {"small a under right Shift",
       "a",
       {0xA1},
       {{kUp, 0x36, rshift}, {kDown, 0x1E, 0x41}, {kUp, 0x1E, 0x41}, {kDown, 0x36, rshift}}},
      {"capital A under right Shift", "A", {0xA1}, {{kDown, 0x1E, 0x141}, {kUp, 0x1E, 0x141}}},
      {"under Ctrl and Windows",
       "b",
       {0xA2, 0x5B},
       {{kUp, 0x1D, lctrl},
        {kUp | kExt, 0x5B, lwin},
        {kDown, 0x30, 0x42},
        {kUp, 0x30, 0x42},
        {kDown, 0x1D, lctrl},
        {kDown | kExt, 0x5B, lwin}}},
      {"line feed needs Ctrl",
       "\n",
       {},
       {{kDown, 0x1D, lctrl}, {kDown, 0x1C, 0x20D}, {kUp, 0x1C, 0x20D}, {kUp, 0x1D, lctrl}}},
      {"emoji: two units without a key",
       "\xF0\x9F\x98\x80",
       {},
       {{KEYEVENTF_UNICODE, 0xD83D},
        {KEYEVENTF_UNICODE | KEYEVENTF_KEYUP, 0xD83D},
        {KEYEVENTF_UNICODE, 0xDE00},
        {KEYEVENTF_UNICODE | KEYEVENTF_KEYUP, 0xDE00}}},
      {"invalid UTF-8", "\xC3", {}, {}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) {
    // The reset has to come before the held keys are set: it also lifts those of the row before,
    // which would otherwise count as local modifiers.
    win32::sim::Reset();
    for (const uint16_t vk : c.held) win32::sim::SetKeyState(vk, true);
    injector_.InjectTextEvent(Text(c.text));
    EXPECT_EQ(Sent(), c.sent) << c.name;
  }
}

TEST_F(RtcInputInjectorWinTest, ACharacterWithoutAKeyFollowsCapsLock) {
  // The characters have no key on the simulated layout and so take the Unicode path, where the
  // injector applies Caps Lock itself. ß stays 0xDF under Caps Lock because the upper-case table
  // gives nothing else for it.
  const struct {
    std::string text;
    bool capsLock;
    uint32_t unit;
  } cases[] = {
      {"\xC3\xA4", false, 0xE4},  // ä
      {"\xC3\xA4", true, 0xC4},   // Ä
      {"\xC3\x9F", true, 0xDF},   // ß has no upper-case entry
  };
  for (const auto& c : cases) {
    win32::sim::Reset();
    // Not held down, just toggled: the second argument is the pressed state, the third the toggle
    // state that GetKeyState reports in its low bit.
    win32::sim::SetKeyState(win32::VK_CAPITAL, false, c.capsLock);
    injector_.InjectTextEvent(Text(c.text));
    EXPECT_EQ(Sent(), (std::vector<Key>{{KEYEVENTF_UNICODE, c.unit},
                                        {KEYEVENTF_UNICODE | KEYEVENTF_KEYUP, c.unit}}))
        << c.text;
  }
}

TEST_F(RtcInputInjectorWinTest, ASingleUnitWithPressedIsOnlyPressedOrOnlyReleased) {
  // The release comes without an earlier press, which shows that the injector keeps no record of
  // pressed characters.
  injector_.InjectTextEvent(Text("x", false));
  EXPECT_EQ(Sent(), (std::vector<Key>{{kUp, 0x2D, 0x58}}));
  win32::sim::Reset();
  injector_.InjectTextEvent(Text("x", true));
  EXPECT_EQ(Sent(), (std::vector<Key>{{kDown, 0x2D, 0x58}}));
  win32::sim::Reset();
  injector_.InjectTextEvent(Text("\xC3\xA4", false));  // no key: a release alone sends nothing
  EXPECT_TRUE(Sent().empty());
  win32::sim::Reset();
  injector_.InjectTextEvent(Text("xy", true));  // two units: each pressed and released
  // `pressed` is ignored for more than one unit: x down, x up, y down, y up.
  EXPECT_EQ(Sent().size(), 4u);
  win32::sim::Reset();
  injector_.InjectTextEvent(rtcproto::TextEvent());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(RtcInputInjectorWinTest, TheLayoutDecidesTheKeyAndTheNumpadDecimalBecomesThePeriod) {
  win32::sim::KeyboardLayout layout = win32::sim::UsLayout();
  layout.id = 0x04070407;
  // The answer 0x6E is exchanged for 0xBE before the scan code is looked up, so the comma is sent
  // as scan code 0x34, the period key's.
  layout.keys[u','] = 0x006E;  // as layouts with a decimal comma answer
  layout.keys[u'q'] = 0x0051;
  // The layout still names a key for q, but its scan code lookup gives 0, and that alone is enough
  // to choose the Unicode path.
  layout.scanCodes.erase(0x51);  // a key without a scan code: typed as the character
  win32::sim::SetLayout(layout);
  injector_.InjectTextEvent(Text(",q"));
  EXPECT_EQ(Sent(), (std::vector<Key>{{kDown, 0x34, 0xBE},
                                      {kUp, 0x34, 0xBE},
                                      {KEYEVENTF_UNICODE, 'q'},
                                      {KEYEVENTF_UNICODE | KEYEVENTF_KEYUP, 'q'}}));
}

TEST_F(RtcInputInjectorWinTest, LockStatesPressOnlyTheLockKeysThatDiffer) {
  rtcproto::KeyLockStates states;
  // Caps Lock is wanted off and is off, Num Lock is wanted on and is off, and Scroll Lock is
  // absent. So Num Lock alone is pressed.
  states.set_caps_lock(false);
  states.set_num_lock(true);
  injector_.InjectKeyLockStates(states);
  EXPECT_EQ(Sent(), (std::vector<Key>{{kDown, 0x45, 0x90}, {kUp, 0x45, 0x90}}));
  // The delivered press toggled Num Lock: the same states again send nothing.
  EXPECT_EQ(win32::GetKeyState(win32::VK_NUMLOCK) & 1, 1);
  win32::sim::ClearCalls();
  // Counted just before the second call, so the comparison holds whether or not earlier inputs are
  // still recorded.
  const size_t before = win32::sim::InjectedInputs().size();
  injector_.InjectKeyLockStates(states);
  EXPECT_EQ(win32::sim::InjectedInputs().size(), before);

  win32::sim::Reset();
  // Caps Lock and Scroll Lock start switched on and Num Lock off. With all three wanted off, the
  // two that are on get pressed, in the order of the injector's lock table.
  win32::sim::SetKeyState(win32::VK_CAPITAL, false, true);
  win32::sim::SetKeyState(win32::VK_SCROLL, false, true);
  rtcproto::KeyLockStates all;
  all.set_caps_lock(false);
  all.set_num_lock(false);
  all.set_scroll_lock(false);
  injector_.InjectKeyLockStates(all);
  EXPECT_EQ(Sent(),
            (std::vector<Key>{
                {kDown, 0x3A, 0x14}, {kUp, 0x3A, 0x14}, {kDown, 0x46, 0x91}, {kUp, 0x46, 0x91}}));
}

TEST_F(RtcInputInjectorWinTest, AFailedInputIsLoggedAndTheRestAreStillSent) {
  test::ScopedLogCapture capture;
  // The first SendInput for "A" is the left Shift press. Its failure must not stop the key's press
  // and release or the Shift release, which are the three inputs counted below.
  win32::sim::FailNext("SendInput", win32::ERROR_ACCESS_DENIED);
  injector_.InjectTextEvent(Text("A"));
  EXPECT_EQ(win32::sim::InjectedInputs().size(), 3u);  // all but the failed Shift press
  EXPECT_TRUE(capture->Contains("Failed to inject key event: 0x5", "rtc_inject"));
}

// One mouse input as SendInput took it.
struct Mouse {
  uint32_t flags;
  // Unsigned like mouseData itself, so negative wheel turns are written as casts: -120 as
  // static_cast<uint32_t>(-120).
  uint32_t data = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
std::ostream& operator<<(std::ostream& out, const Mouse& m) {
  return out << std::hex << "{flags 0x" << m.flags << std::dec << " data " << m.data << " at "
             << m.dx << "," << m.dy << "}";
}

// Skips keyboard inputs instead of failing on them, because a pinch mixes Ctrl presses with wheel
// turns.
std::vector<Mouse> MouseSent() {
  std::vector<Mouse> inputs;
  for (const win32::INPUT& input : win32::sim::InjectedInputs()) {
    if (input.type != win32::INPUT_MOUSE) continue;
    inputs.push_back({input.mi.dwFlags, input.mi.mouseData, input.mi.dx, input.mi.dy});
  }
  return inputs;
}

constexpr uint32_t kMove = win32::MOUSEEVENTF_MOVE;
constexpr uint32_t kAbsolute =
    win32::MOUSEEVENTF_MOVE | win32::MOUSEEVENTF_VIRTUALDESK | win32::MOUSEEVENTF_ABSOLUTE;
constexpr uint32_t kWheel = win32::MOUSEEVENTF_WHEEL;
constexpr uint32_t kLeftCtrlDown = KEYEVENTF_SCANCODE;

// Gives the simulation one 1920 x 1080 monitor, drops the calls this made, and adds helpers for
// pinches. The log capture lives as long as the test, so messages from any step can be checked.
class RtcInputInjectorMouseTest : public RtcInputInjectorWinTest {
 protected:
  RtcInputInjectorMouseTest() {
    win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}});
    win32::sim::ClearCalls();
  }
  static rtcproto::GestureEvent_GesturePinch Pinch(int phase, double scale = 0) {
    rtcproto::GestureEvent_GesturePinch pinch;
    pinch.set_phase(static_cast<rtcproto::GesturePhase>(phase));
    pinch.set_scale_delta(scale);
    return pinch;
  }
  // The left Ctrl presses (true) and releases (false) sent so far.
  static std::vector<bool> LeftCtrl() {
    std::vector<bool> seen;
    for (const win32::INPUT& input : win32::sim::InjectedInputs()) {
      // 0xA2 is left Ctrl's virtual key, which SendModifiers passes along with the scan code.
      // Other keys and the mouse inputs are left out.
      if (input.type == win32::INPUT_KEYBOARD && input.ki.wVk == 0xA2)
        seen.push_back(!(input.ki.dwFlags & KEYEVENTF_KEYUP));
    }
    return seen;
  }
  test::ScopedLogCapture capture_;
};

TEST_F(RtcInputInjectorMouseTest, MouseEventsFollowTheTable) {
  // `build` fills an empty event, so a row sets just the fields it is about and all others stay
  // absent, which the injector tells apart from zero.
  struct Case {
    const char* name;
    std::function<void(rtcproto::MouseEvent&)> build;
    bool swapped;
    std::vector<Mouse> expected;
  };
  // The rows pin down precedence, pairing and rounding. Motion rounds half away from zero, 1.5 to
  // 2 and -2.5 to -3, while the wheel is cut toward zero, -119.9 to -119. A scroll of -3e9 is held
  // at -2^31, whose negation is then held at INT32_MAX.
  const std::vector<Case> cases = {
      {"precise motion wins over the position",
       [](auto& e) {
         e.mutable_delta()->set_x(1.5);
         e.mutable_delta()->set_y(-2.5);
         e.mutable_position()->set_x(10);
         e.mutable_position()->set_y(10);
       },
       false,
       {{kMove, 0, 2, -3}}},
      {"relative motion needs both fields", [](auto& e) { e.set_delta_x(5); }, false, {}},
      {"relative motion",
       [](auto& e) { e.set_delta_x(5), e.set_delta_y(-6); },
       false,
       {{kMove, 0, 5, -6}}},
      {"swapped buttons",
       [](auto& e) { e.set_button(rtcproto::MouseButtonLeft), e.set_pressed(true); },
       true,
       {{win32::MOUSEEVENTF_RIGHTDOWN}}},
      {"right released",
       [](auto& e) { e.set_button(rtcproto::MouseButtonRight), e.set_pressed(false); },
       false,
       {{win32::MOUSEEVENTF_RIGHTUP}}},
      {"back button with a wheel: two inputs",
       [](auto& e) {
         e.set_button(rtcproto::MouseButtonBack);
         e.set_pressed(true);
         e.set_scroll_x(0);
         e.set_scroll_y(120);
       },
       false,
       {{win32::MOUSEEVENTF_XDOWN, 1}, {kWheel, 120}}},
      {"forward released",
       [](auto& e) { e.set_button(rtcproto::MouseButtonForward), e.set_pressed(false); },
       false,
       {{win32::MOUSEEVENTF_XUP, 2}}},
      {"the wheel rides with a button",
       [](auto& e) {
         e.set_button(rtcproto::MouseButtonMiddle);
         e.set_pressed(true);
         e.set_scroll_x(0);
         e.set_scroll_y(-119.9f);
       },
       false,
       {{win32::MOUSEEVENTF_MIDDLEDOWN | kWheel, static_cast<uint32_t>(-119)}}},
      {"horizontal wheel negated",
       [](auto& e) {
         e.set_scroll_x(120);
         e.set_scroll_y(0);
       },
       false,
       {{win32::MOUSEEVENTF_HWHEEL, static_cast<uint32_t>(-120)}}},
      {"the horizontal wheel's lowest value has no opposite and is held",
       [](auto& e) {
         e.set_scroll_x(-3e9f);
         e.set_scroll_y(0);
       },
       false,
       {{win32::MOUSEEVENTF_HWHEEL, static_cast<uint32_t>(INT32_MAX)}}},
      {"one wheel field alone is ignored", [](auto& e) { e.set_scroll_y(120); }, false, {}},
      {"unsupported button",
       [](auto& e) { e.set_button(rtcproto::MouseButton8), e.set_pressed(true); },
       false,
       {}},
  };
  for (const Case& c : cases) {
    win32::sim::SetMouseButtonsSwapped(c.swapped);
    // The rows do not reset the simulation, so the inputs already there are counted and skipped in
    // the comparison.
    const size_t before = MouseSent().size();
    rtcproto::MouseEvent event;
    c.build(event);
    injector_.InjectMouseEvent(event);
    const std::vector<Mouse> all = MouseSent();
    EXPECT_EQ(std::vector<Mouse>(all.begin() + static_cast<ptrdiff_t>(before), all.end()),
              c.expected)
        << c.name;
  }
  win32::sim::SetMouseButtonsSwapped(false);
}

TEST_F(RtcInputInjectorMouseTest, AnUnmappableButtonIsLoggedAndThePointerStillMoves) {
  rtcproto::MouseEvent event;
  // This button ends in the injector's default branch, which logs an error and adds no flag. The
  // motion flags set earlier remain, so one input is still sent.
  event.set_button(rtcproto::MouseButton4);
  event.set_pressed(true);
  event.mutable_position()->set_x(0);
  event.mutable_position()->set_y(0);
  injector_.InjectMouseEvent(event);
  const std::vector<Mouse> sent = MouseSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, kAbsolute);
  EXPECT_TRUE(capture_->Contains("Dropping mouse button event with unmappable button: 4"));
}

TEST_F(RtcInputInjectorMouseTest, APinchIsWheelInputWithLeftCtrlHeldAndCarriesTheFraction) {
  // An end without a begin releases nothing.
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseEnd));
  EXPECT_TRUE(LeftCtrl().empty());

  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseBegin));
  EXPECT_EQ(LeftCtrl(), std::vector<bool>{true});
  // Each step adds 0.004 * 100 = 0.4 units. Two make 0.8, which truncates to 0 and sends nothing;
  // the third makes 1.2 and sends 1.
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseChange, 0.004));
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseChange, 0.004));
  EXPECT_TRUE(MouseSent().empty());
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseChange, 0.004));
  EXPECT_EQ(MouseSent(), (std::vector<Mouse>{{kWheel, 1}}));
  // 0.2 was kept: two more steps make 1.0 again.
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseChange, 0.004));
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseChange, 0.004));
  EXPECT_EQ(MouseSent().size(), 2u);
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseEnd));
  EXPECT_EQ(LeftCtrl(), (std::vector<bool>{true, false}));
  (void)kLeftCtrlDown;
}

// A huge step turns the wheel ten notches and leaves nothing behind: the next small step is
// small. A step that is no number changes nothing.
TEST_F(RtcInputInjectorMouseTest, AHugePinchStepIsHeldToTenNotches) {
  // In units the steps are 1e302, NaN, 1 and -1e302. The huge ones are clamped to 1200 and -1200
  // and the NaN is skipped. Were the rest of a huge step carried over, the third step could not
  // come out as 1.
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseBegin));
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseChange, 1e300));
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseChange, std::nan("")));
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseChange, 0.01));
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseChange, -1e300));
  EXPECT_EQ(MouseSent(), (std::vector<Mouse>{
                             {kWheel, 1200}, {kWheel, 1}, {kWheel, static_cast<uint32_t>(-1200)}}));
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseEnd));
}

TEST_F(RtcInputInjectorMouseTest, LeftCtrlOfAnUnfinishedPinchIsReleasedWhenTheSessionEnds) {
  auto control = std::make_shared<RtcControl>(log_, "dp");
  injector_.SetControl(control);
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseBegin));
  // Fires the handler that SetControl connected, which releases Ctrl although no End arrived.
  control->OnSessionClosing();
  EXPECT_EQ(LeftCtrl(), (std::vector<bool>{true, false}));

  // A Change without a Begin presses Ctrl again, so there is something for the null control to
  // release.
  injector_.InjectPinch(Pinch(rtcproto::GesturePhaseChange, 0.5));
  injector_.SetControl(nullptr);
  EXPECT_EQ(LeftCtrl(), (std::vector<bool>{true, false, true, false}));

  {
    // The inner scope ends with the pinch still open, so the last release seen comes from the
    // destructor.
    RtcInputInjectorWin other(log_);
    other.InjectPinch(Pinch(rtcproto::GesturePhaseBegin));
  }
  EXPECT_EQ(LeftCtrl(), (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(RtcInputInjectorMouseTest, APositionGoesThroughTheSessionsMappingOntoTheVirtualScreen) {
  // Two displays side by side, the primary on the right; the viewer's picture shows them at half
  // size, the left one first. The virtual screen runs from -1920 to 1919 and 0 to 1079.
  win32::sim::SetMonitors(
      {{0, 0, 1920, 1080, true, 60, {}}, {-1920, 0, 1920, 1080, false, 60, {}}});
  rtcproto::DisplayConfigMesg config;
  // `pictureX` places the display in the viewer's picture and `localX` on the virtual screen. The
  // picture is 960 x 540 for a 1920 x 1080 display, so a distance in it counts double locally.
  auto add = [&config](const char* id, int pictureX, int localX, bool primary) {
    rtcproto::DisplayInfo* info = config.add_displays();
    info->set_id(id);
    info->set_flags(primary ? 1 : 0);
    info->mutable_capture_rect()->set_x(pictureX);
    info->mutable_capture_rect()->set_width(960);
    info->mutable_capture_rect()->set_height(540);
    info->mutable_desktop_rect()->set_x(localX);
    info->mutable_desktop_rect()->set_width(1920);
    info->mutable_desktop_rect()->set_height(1080);
  };
  add("0", 960, 0, true);
  add("1", 0, -1920, false);
  auto control = std::make_shared<RtcControl>(log_, "dp");
  injector_.SetControl(control);
  // Hands the layout to the mapper through the control, so it has to follow SetControl and precede
  // the first position.
  control->SendDisplayConfigChanged(config);

  // Traced for the first row: x 1440 is 480 into the primary's picture, so 960 locally and 2880
  // from the virtual origin, and 2880 * 65535 / 3839 is 49164.05. For y, 540 * 65535 / 1079 is
  // 32797.87 and still gives 32797, so the mapping has cut the fraction before the injector
  // rounds.
  const struct {
    double x, y;
    int32_t dx, dy;  // (local - virtual origin) * 65535 / (virtual size - 1), truncated
  } cases[] = {
      {1440, 270, 49164, 32797},  // local (960, 540): the primary's centre
      {480, 0, 16388, 0},         // local (-960, 0)
      {0, 135, 0, 16398},         // local (-1920, 270)
  };
  for (const auto& c : cases) {
    const size_t before = MouseSent().size();
    rtcproto::MouseEvent event;
    event.mutable_position()->set_x(c.x);
    event.mutable_position()->set_y(c.y);
    injector_.InjectMouseEvent(event);
    const std::vector<Mouse> all = MouseSent();
    EXPECT_EQ(std::vector<Mouse>(all.begin() + static_cast<ptrdiff_t>(before), all.end()),
              (std::vector<Mouse>{{kAbsolute, 0, c.dx, c.dy}}))
        << c.x << "," << c.y;
  }
  injector_.SetControl(nullptr);
}

TEST_F(RtcInputInjectorMouseTest, ControlEventsAreInjectedAfterTheDesktopSwitchAndTheWakeUp) {
  auto control = std::make_shared<RtcControl>(log_, "dp");
  injector_.SetControl(control);
  // Three parts in one message give three SendInput calls: the motion, the press of A and the
  // pinch's left Ctrl.
  rtcproto::InputEvent event;
  event.mutable_mouse()->set_delta_x(1);
  event.mutable_mouse()->set_delta_y(1);
  *event.mutable_key() = KeyEvent(0x70004, true);
  event.mutable_gesture()->mutable_pinch()->set_phase(rtcproto::GesturePhaseBegin);
  control->SignalInput(control.get(), event);

  std::vector<std::string> order;
  // Keeps the three calls whose order matters. The desktop switch has to precede the first input,
  // or that input would go to the desktop the thread was on before.
  for (const auto& call : win32::sim::Calls("")) {
    if (call.api == "OpenInputDesktop" || call.api == "SetThreadExecutionState" ||
        call.api == "SendInput")
      order.push_back(call.api);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"OpenInputDesktop", "SetThreadExecutionState",
                                             "SendInput", "SendInput", "SendInput"}));
  // One wake-up for the whole message, not one for each of its parts.
  ASSERT_EQ(win32::sim::ExecutionStates().size(), 1u);

  // An input-injector event without its input injects nothing; with one it is injected.
  win32::sim::ClearCalls();
  rtcproto::ControlEvent_InputInjectorControlEvent empty;
  control->SignalInputInjectorControl(control.get(), empty);
  EXPECT_TRUE(win32::sim::Calls("SendInput").empty());
  rtcproto::ControlEvent_InputInjectorControlEvent wrapped;
  wrapped.mutable_input()->mutable_mouse()->set_delta_x(2);
  wrapped.mutable_input()->mutable_mouse()->set_delta_y(2);
  control->SignalInputInjectorControl(control.get(), wrapped);
  EXPECT_EQ(win32::sim::Calls("SendInput").size(), 1u);

  // A detached injector hears nothing more.
  injector_.SetControl(nullptr);
  // Cleared after detaching, because SetControl(nullptr) itself sends an input: it releases the
  // Ctrl that the pinch above still holds.
  win32::sim::ClearCalls();
  control->SignalInput(control.get(), event);
  EXPECT_TRUE(win32::sim::Calls("SendInput").empty());
}

}  // namespace
}  // namespace zarn
