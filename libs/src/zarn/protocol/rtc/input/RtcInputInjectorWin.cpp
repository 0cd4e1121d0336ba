#include "zarn/protocol/rtc/input/RtcInputInjectorWin.h"

#include "win32/Desktops.h"
#include "win32/Errors.h"
#include "win32/Input.h"
#include "zarn/base/StringUtils.h"
#include "zarn/config/UpperCaseTable.h"
#include "zarn/protocol/messages/InputReading.h"
#include "zarn/protocol/rtc/input/KeyTables.h"

namespace zarn {
namespace {

constexpr uint32_t kPress = 1;
constexpr uint32_t kRelease = 2;

constexpr win32::SHORT kNumpadDecimal = 0x006E;
constexpr win32::SHORT kPeriod = 0x00BE;

struct LockKey {
  bool (rtcproto::KeyLockStates::*has)() const;
  bool (rtcproto::KeyLockStates::*wanted)() const;
  win32::WORD virtualKey;
  int32_t scanCode;
};
constexpr LockKey kLockKeys[] = {
    {&rtcproto::KeyLockStates::has_caps_lock, &rtcproto::KeyLockStates::caps_lock,
     win32::VK_CAPITAL, 0x3A},
    {&rtcproto::KeyLockStates::has_num_lock, &rtcproto::KeyLockStates::num_lock, win32::VK_NUMLOCK,
     0x45},
    {&rtcproto::KeyLockStates::has_scroll_lock, &rtcproto::KeyLockStates::scroll_lock,
     win32::VK_SCROLL, 0x46},
};

bool Toggled(win32::WORD virtualKey) { return (win32::GetKeyState(virtualKey) & 1) != 0; }

}  // namespace

RtcInputInjectorWin::RtcInputInjectorWin(const LogComponentPtr& logger)
    : log_(logger->CreateChild("rtc_inject")) {}

bool RtcInputInjectorWin::SendKey(win32::DWORD flags, int32_t scanCode, win32::WORD virtualKey) {
  win32::INPUT input{};
  input.type = win32::INPUT_KEYBOARD;
  input.ki.wVk = virtualKey;
  if (flags & win32::KEYEVENTF_UNICODE) {
    input.ki.wScan = static_cast<win32::WORD>(scanCode);
  } else {
    input.ki.wScan = static_cast<win32::WORD>(scanCode & 0xFF);
    if (scanCode > 0xFF) flags |= win32::KEYEVENTF_EXTENDEDKEY;
  }
  input.ki.dwFlags = flags;
  if (win32::SendInput(1, &input, sizeof(input)) != 1) {
    log_->Log(Logger::Error, "Failed to inject key event: {:#x}", win32::GetLastError());
    return false;
  }
  return true;
}

void RtcInputInjectorWin::SendModifiers(uint32_t mask, bool down) {
  for (const ModifierKeyRow& row : ModifierKeyTable) {
    if (!(mask & row.bit)) continue;
    win32::DWORD flags = win32::KEYEVENTF_SCANCODE;
    if (row.extended) flags |= win32::KEYEVENTF_EXTENDEDKEY;
    if (!down) flags |= win32::KEYEVENTF_KEYUP;
    SendKey(flags, row.scanCode, row.virtualKey);
  }
}

void RtcInputInjectorWin::InjectKeyEvent(const rtcproto::KeyEvent& event) {
  const std::optional<KeyPress> key = ReadKey(event);
  if (!key) return;
  const std::optional<int32_t> scanCode = ScanCodeForUsage(key->usbUsage);
  if (!scanCode) return;
  SendKey(
      key->pressed ? win32::KEYEVENTF_SCANCODE : win32::KEYEVENTF_SCANCODE | win32::KEYEVENTF_KEYUP,
      *scanCode, 0);
}

void RtcInputInjectorWin::InjectTextEvent(const rtcproto::TextEvent& event) {
  if (!event.has_text()) return;
  const std::u16string units = Utf8ToWide(event.text());
  if (units.size() == 1 && event.has_pressed()) {
    InjectCharacter(units[0], event.pressed() ? kPress : kRelease);
    return;
  }
  for (const char16_t unit : units) InjectCharacter(unit, kPress | kRelease);
}

void RtcInputInjectorWin::InjectCharacter(char16_t unit, uint32_t action) {
  const win32::DWORD thread =
      win32::GetWindowThreadProcessId(win32::GetForegroundWindow(), nullptr);
  const win32::HKL layout = win32::GetKeyboardLayout(thread);
  win32::SHORT key = win32::VkKeyScanExW(unit, layout);
  const bool hasKey = (key & 0xFF) != 0xFF && ((key >> 8) & 0xFF) != 0xFF;
  if (key == kNumpadDecimal) key = kPeriod;
  const win32::UINT scanCode =
      hasKey ? win32::MapVirtualKeyExW(key & 0xFF, win32::MAPVK_VK_TO_VSC_EX, layout) : 0;

  if (scanCode == 0) {
    // The layout cannot type it: send the character itself.
    if (!(action & kPress)) return;
    if (Toggled(win32::VK_CAPITAL)) unit = UnicodeToUpper(unit);
    SendKey(win32::KEYEVENTF_UNICODE, unit, 0);
    SendKey(win32::KEYEVENTF_UNICODE | win32::KEYEVENTF_KEYUP, unit, 0);
    return;
  }

  uint32_t heldModifiers = 0;
  for (const ModifierKeyRow& row : ModifierKeyTable)
    if (win32::GetAsyncKeyState(row.virtualKey) < 0) heldModifiers |= row.bit;
  uint32_t heldStates = 0;
  for (const ShiftStateRow& row : ShiftStateTable)
    if (heldModifiers & (row.leftBit | row.rightBit)) heldStates |= row.state;
  const uint32_t neededStates = (static_cast<uint32_t>(key) >> 8) & 7;

  uint32_t release = 0;
  uint32_t press = 0;
  for (const ShiftStateRow& row : ShiftStateTable) {
    if ((heldStates & row.state) && !(neededStates & row.state))
      release |= row.leftBit | row.rightBit;
    if ((neededStates & row.state) && !(heldStates & row.state)) press |= row.leftBit;
  }
  release &= heldModifiers;
  press &= ~heldModifiers;

  SendModifiers(release, false);
  SendModifiers(press, true);
  const auto virtualKey = static_cast<win32::WORD>(key);
  if (action & kPress)
    SendKey(win32::KEYEVENTF_SCANCODE, static_cast<int32_t>(scanCode), virtualKey);
  if (action & kRelease) {
    SendKey(win32::KEYEVENTF_SCANCODE | win32::KEYEVENTF_KEYUP, static_cast<int32_t>(scanCode),
            virtualKey);
  }
  // Give the local keyboard its own modifiers back.
  SendModifiers(press, false);
  SendModifiers(release, true);
}

void RtcInputInjectorWin::InjectKeyLockStates(const rtcproto::KeyLockStates& states) {
  for (const LockKey& lock : kLockKeys) {
    if (!(states.*lock.has)()) continue;
    if ((states.*lock.wanted)() == Toggled(lock.virtualKey)) continue;
    SendKey(win32::KEYEVENTF_SCANCODE, lock.scanCode, lock.virtualKey);
    SendKey(win32::KEYEVENTF_SCANCODE | win32::KEYEVENTF_KEYUP, lock.scanCode, lock.virtualKey);
  }
}

}  // namespace zarn
