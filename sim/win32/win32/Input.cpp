/*
 * Simulates keyboard, mouse and pen input inside one process. SendInput, PhysicalMouse and
 * PhysicalKey build the event a low-level hook expects, and CallHooks shows it to the matching
 * hooks on the threads that set them. Only an event that comes back as delivered changes the key
 * state or the cursor. Hooks, key state, layout, pen devices and the input records share one State
 * behind one mutex, which must be free while a hook runs because hooks may call back into these
 * functions. Pen input skips the hooks and is just recorded.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "win32/DisplayMetrics.h"
#include "win32/Errors.h"
#include "win32/InputSim.h"
#include "win32/Processes.h"
#include "win32/internal/Call.h"
#include "win32/internal/Cursors.h"
#include "win32/internal/Display.h"
#include "win32/internal/Messages.h"
#include "win32/internal/X11Desktop.h"

namespace win32 {
namespace {

// The thread is the one that called SetWindowsHookExW, not that function's threadId argument,
// which has to be 0.
struct Hook {
  uintptr_t value;
  int kind;
  HOOKPROC proc;
  DWORD threadId;
};

// Fills two tables. The first maps a character to its virtual key in the low byte and its shift
// state in the high byte, the form VkKeyScanExW returns. The second maps a virtual key to its scan
// code, with 0xE0 in the high byte for extended keys.
sim::KeyboardLayout BuiltInUsLayout() {
  sim::KeyboardLayout layout;
  layout.id = 0x04090409;
  auto& keys = layout.keys;
  auto& scans = layout.scanCodes;
  static constexpr UINT kLetterScans[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                          0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                          0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  // For i = 0, 'a' maps to 0x41, 'A' to 0x141 (Shift plus the same key), and key 0x41 gets scan
  // code 0x1E.
  for (int i = 0; i < 26; ++i) {
    const auto vk = static_cast<SHORT>('A' + i);
    keys[static_cast<WCHAR>('a' + i)] = vk;
    keys[static_cast<WCHAR>('A' + i)] = static_cast<SHORT>(0x100 | vk);
    scans[vk] = kLetterScans[i];
  }
  static constexpr char kShiftedDigits[] = ")!@#$%^&*(";
  for (int i = 0; i < 10; ++i) {
    const auto vk = static_cast<SHORT>('0' + i);
    keys[static_cast<WCHAR>('0' + i)] = vk;
    keys[static_cast<WCHAR>(kShiftedDigits[i])] = static_cast<SHORT>(0x100 | vk);
    // The digit row runs from 1 to 9 and ends with 0, so '1' gets 0x02, '9' gets 0x0A and '0' gets
    // 0x0B.
    scans[vk] = i == 0 ? 0x0B : 0x01 + i;
  }
  // {plain, shifted, virtual key, scan code} of the punctuation keys.
  static constexpr struct {
    char plain, shifted;
    UINT vk, scan;
  } kPunctuation[] = {{';', ':', 0xBA, 0x27}, {'=', '+', 0xBB, 0x0D}, {',', '<', 0xBC, 0x33},
                      {'-', '_', 0xBD, 0x0C}, {'.', '>', 0xBE, 0x34}, {'/', '?', 0xBF, 0x35},
                      {'`', '~', 0xC0, 0x29}, {'[', '{', 0xDB, 0x1A}, {'\\', '|', 0xDC, 0x2B},
                      {']', '}', 0xDD, 0x1B}, {'\'', '"', 0xDE, 0x28}};
  for (const auto& p : kPunctuation) {
    keys[static_cast<WCHAR>(p.plain)] = static_cast<SHORT>(p.vk);
    keys[static_cast<WCHAR>(p.shifted)] = static_cast<SHORT>(0x100 | p.vk);
    scans[p.vk] = p.scan;
  }
  keys[u' '] = 0x20;
  keys[u'\t'] = 0x09;
  keys[u'\r'] = 0x0D;
  keys[u'\n'] = 0x20D;  // Ctrl+Enter
  keys[u'\b'] = 0x08;
  // Some keys share a scan code or differ only in the prefix. Shift (0x10) and left Shift (0xA0)
  // both have 0x2A, which ScanToVk settles by skipping the generic key; numpad 1 is 0x4F while End
  // is 0xE04F.
  for (const auto& [vk, scan] : std::initializer_list<std::pair<UINT, UINT>>{
           {0x08, 0x0E},   {0x09, 0x0F},   {0x0D, 0x1C},   {0x1B, 0x01},   {0x20, 0x39},
           {0x10, 0x2A},   {0x11, 0x1D},   {0x12, 0x38},   {0xA0, 0x2A},   {0xA1, 0x36},
           {0xA2, 0x1D},   {0xA3, 0xE01D}, {0xA4, 0x38},   {0xA5, 0xE038}, {0x5B, 0xE05B},
           {0x5C, 0xE05C}, {0x14, 0x3A},   {0x90, 0x45},   {0x91, 0x46},   {0x60, 0x52},
           {0x61, 0x4F},   {0x62, 0x50},   {0x63, 0x51},   {0x64, 0x4B},   {0x65, 0x4C},
           {0x66, 0x4D},   {0x67, 0x47},   {0x68, 0x48},   {0x69, 0x49},   {0x6A, 0x37},
           {0x6B, 0x4E},   {0x6D, 0x4A},   {0x6E, 0x53},   {0x6F, 0xE035}, {0x25, 0xE04B},
           {0x26, 0xE048}, {0x27, 0xE04D}, {0x28, 0xE050}, {0x2D, 0xE052}, {0x2E, 0xE053},
           {0x24, 0xE047}, {0x23, 0xE04F}, {0x21, 0xE049}, {0x22, 0xE051}, {0xE2, 0x56}})
    scans[vk] = scan;
  static constexpr UINT kFunctionScans[] = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
                                            0x41, 0x42, 0x43, 0x44, 0x57, 0x58};
  // Virtual keys 0x70 to 0x7B are F1 to F12. The codes jump after F10, so F11 (0x7A) gets 0x57.
  for (UINT i = 0; i < 12; ++i) scans[0x70 + i] = kFunctionScans[i];
  return layout;
}

struct KeyState {
  bool down = false;
  bool toggled = false;
};

// The mutex guards every other field. It is not recursive, so a function holding it must not call
// ApplyKey, CallHooks or another function that locks it.
struct State {
  std::mutex mutex;
  std::vector<Hook> hooks;  // oldest first
  uintptr_t next = 0x30000;
  bool blocked = false;
  int blockedInputs = 0;
  // Everything passed to SendInput once its arguments are accepted, including inputs a hook later
  // swallows; the next list holds those that got through.
  std::vector<INPUT> injected;
  std::vector<INPUT> delivered;
  // Keyed by the virtual key as it arrived, so left Shift and generic Shift have separate entries.
  std::map<UINT, KeyState> keys;
  sim::KeyboardLayout layout = BuiltInUsLayout();
  std::vector<std::pair<uintptr_t, POINTER_INPUT_TYPE>> pointerDevices;  // oldest first
  uintptr_t nextPointerDevice = 0x5D000;
  std::vector<sim::PenInput> penInputs;
};

// The first call creates the state and registers its resource listing and its reset handler.
State& GetState() {
  static auto* state = [] {
    auto* s = new State;  // outlives the static destructors of other objects
    detail::OnListResources([s](std::vector<detail::Resource>& out) {
      std::lock_guard lock(s->mutex);
      for (const Hook& h : s->hooks)
        out.push_back({h.value, "hook", "SetWindowsHookExW",
                       h.kind == WH_MOUSE_LL ? "WH_MOUSE_LL" : "WH_KEYBOARD_LL"});
      for (const auto& [device, type] : s->pointerDevices)
        out.push_back({device, "synthetic pointer device", "CreateSyntheticPointerDevice",
                       "type " + std::to_string(type)});
    });
    // The two handle counters are left alone, so a handle from before a reset is not given out
    // again and stays unknown.
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->hooks.clear();
      s->blocked = false;
      s->blockedInputs = 0;
      s->injected.clear();
      s->delivered.clear();
      s->keys.clear();
      s->layout = BuiltInUsLayout();
      s->pointerDevices.clear();
      s->penInputs.clear();
    });
    return s;
  }();
  return *state;
}

std::string HookText(HHOOK hook) {
  std::ostringstream s;
  s << "0x" << std::hex << reinterpret_cast<uintptr_t>(hook);
  return s.str();
}

// Truncated to 32 bits, so it wraps after about 49.7 days, as event times do on Windows.
DWORD Tick() {
  using namespace std::chrono;
  return static_cast<DWORD>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Calls the hooks of one kind, newest first, each on its own thread. Each call owns a copy of
// the event, so a hook that outlives the caller's wait still reads valid data.
struct HookResult {
  // Counts the hooks that gave an answer, including one that swallowed the event.
  int called = 0;
  bool delivered = true;  // neither blocked nor swallowed by a hook
};

template <class Event>
HookResult CallHooks(int kind, WPARAM message, const Event& event, bool physical, DWORD timeoutMs) {
  State& s = GetState();
  HookResult result;
  // The matching hooks are copied so that the mutex is free while they run. A hook that calls
  // SendInput or UnhookWindowsHookEx would otherwise deadlock.
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(s.mutex);
    // Blocked input is still shown to the hooks; it is only kept from being delivered. Injected
    // input passes the block.
    if (physical && s.blocked) {
      ++s.blockedInputs;
      result.delivered = false;
    }
    for (const Hook& h : s.hooks)
      if (h.kind == kind) hooks.push_back(h);
  }
  std::reverse(hooks.begin(), hooks.end());
  for (const Hook& h : hooks) {
    {
      std::lock_guard lock(s.mutex);  // unhooked meanwhile: skipped
      if (std::none_of(s.hooks.begin(), s.hooks.end(),
                       [&](const Hook& live) { return live.value == h.value; }))
        continue;
    }
    auto data = std::make_shared<Event>(event);
    const HOOKPROC proc = h.proc;
    const auto answer = detail::CallOnThread(
        h.threadId,
        [proc, message, data] {
          return proc(HC_ACTION, message, reinterpret_cast<LPARAM>(data.get()));
        },
        std::chrono::milliseconds(timeoutMs));
    // A hook that gives no answer is not counted and cannot swallow the event, so the next older
    // one is asked.
    if (!answer) continue;
    ++result.called;
    // A nonzero answer ends the chain, and older hooks do not see the event.
    if (*answer != 0) {  // swallowed
      result.delivered = false;
      break;
    }
  }
  return result;
}

bool IsLockKey(UINT vk) { return vk == VK_CAPITAL || vk == VK_NUMLOCK || vk == VK_SCROLL; }

// The virtual key of a scan code (with its 0xE0 prefix) in the layout; the left and right forms
// of the modifiers, never the generic ones.
UINT ScanToVk(const sim::KeyboardLayout& layout, UINT scan) {
  // The built-in layout gives 0x2A to both 0x10 and 0xA0; the range test skips 0x10 to 0x12, so
  // the answer is left Shift. 0 means that no key has the code.
  for (const auto& [vk, code] : layout.scanCodes)
    if (code == scan && (vk < VK_SHIFT || vk > VK_MENU)) return vk;
  return 0;
}

// Lets a question about Shift, Ctrl or Alt match either side's key. Other keys come back
// unchanged.
UINT GenericVk(UINT vk) {
  if (vk == VK_LSHIFT || vk == VK_RSHIFT) return VK_SHIFT;
  if (vk == VK_LCONTROL || vk == VK_RCONTROL) return VK_CONTROL;
  if (vk == VK_LMENU || vk == VK_RMENU) return VK_MENU;
  return vk;
}

// A key that reached the system: a press marks it down and toggles a lock key.
void ApplyKey(UINT vk, bool up) {
  // 0 is a scan code the layout does not know, and VK_PACKET carries a character rather than a
  // key, so neither has a state to keep.
  if (vk == 0 || vk == VK_PACKET) return;
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  KeyState& key = s.keys[vk];
  // Only presses toggle, so a press and its release flip the lock once.
  if (!up && IsLockKey(vk)) key.toggled = !key.toggled;
  key.down = !up;
}

// Shared by SendInput and PhysicalKey. Input that is not marked injected counts as physical and is
// subject to BlockInput. The lower-integrity flag is set only together with the injected one.
HookResult DeliverKey(const sim::KeyInput& input, DWORD timeoutMs) {
  KBDLLHOOKSTRUCT data{input.vk, input.scanCode, 0, Tick(), 0};
  if (input.up) data.flags |= LLKHF_UP;
  if (input.injected) data.flags |= LLKHF_INJECTED;
  if (input.injected && input.lowerIntegrity) data.flags |= LLKHF_LOWER_IL_INJECTED;
  const HookResult result =
      CallHooks(WH_KEYBOARD_LL, input.up ? WM_KEYUP : WM_KEYDOWN, data, !input.injected, timeoutMs);
  if (result.delivered) ApplyKey(input.vk, input.up);
  return result;
}

// Where a mouse input puts the cursor: a relative move goes from the cursor and stays on the
// virtual screen, as the system holds the cursor to it; an absolute one maps 0..65535 onto the
// virtual screen (only MOUSEEVENTF_VIRTUALDESK is modelled: without it the same box is used).
// Inputs without a move keep the cursor where it is.
POINT MouseTarget(const MOUSEINPUT& mi) {
  const POINT cursor = detail::CursorPosition();
  if (!(mi.dwFlags & MOUSEEVENTF_MOVE)) return cursor;
  // One read of the monitors, not recorded as the caller's metric queries.
  const RECT screen = detail::VirtualScreen();
  if (!(mi.dwFlags & MOUSEEVENTF_ABSOLUTE)) {
    // The sum is made in 64 bits so that a large move cannot overflow. The right and bottom edges
    // are exclusive: on a screen from 0 to 1920, a cursor at 1900 moved by 100 stops at 1919. The
    // max keeps the bounds in order for an empty screen, as std::clamp requires.
    auto hold = [](int64_t value, LONG low, LONG high) {
      return static_cast<LONG>(std::clamp<int64_t>(value, low, std::max(low, high - 1)));
    };
    return {hold(int64_t{cursor.x} + mi.dx, screen.left, screen.right),
            hold(int64_t{cursor.y} + mi.dy, screen.top, screen.bottom)};
  }
  // Scales to the last pixel rather than the width: with 1920 pixels from 0, 65535 gives 1919 and
  // 32768 gives 960. An extent of 1 or less gives the origin.
  auto map = [](LONG value, int origin, int extent) {
    const double span = extent > 1 ? extent - 1 : 0;
    return static_cast<LONG>(origin + std::lround(value * span / 65535.0));
  };
  return {map(mi.dx, screen.left, screen.right - screen.left),
          map(mi.dy, screen.top, screen.bottom - screen.top)};
}

// Only the active layout is known, and other handles give null. The result points into the state,
// so the caller must hold the mutex for as long as it uses it.
const sim::KeyboardLayout* FindLayout(const State& s, HKL layout) {
  return reinterpret_cast<uintptr_t>(layout) == s.layout.id ? &s.layout : nullptr;
}

}  // namespace

// Arguments are checked in a fixed order: hook kind and thread first, then the procedure, then the
// module. The calling thread is stored with the hook, and CallHooks later runs the procedure
// there.
HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId) {
  detail::ApiCall call("SetWindowsHookExW", idHook == WH_MOUSE_LL      ? "WH_MOUSE_LL"
                                            : idHook == WH_KEYBOARD_LL ? "WH_KEYBOARD_LL"
                                                                       : std::to_string(idHook));
  if (auto code = call.Fault()) return call.FailNull<HHOOK>(*code);
  if ((idHook != WH_MOUSE_LL && idHook != WH_KEYBOARD_LL) || threadId != 0) {
    call.Unmodelled("hooks other than global low-level ones");
    return call.FailNull<HHOOK>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!proc) return call.FailNull<HHOOK>(ERROR_INVALID_FILTER_PROC);
  if (!module) return call.FailNull<HHOOK>(ERROR_HOOK_NEEDS_HMOD);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const uintptr_t value = s.next;
  s.next += 4;
  s.hooks.push_back({value, idHook, proc, GetCurrentThreadId()});
  return call.Return(reinterpret_cast<HHOOK>(value));
}

// The 0 matters to a hook that returns this result: CallHooks takes it as "not swallowed" and goes
// on to the next older hook.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM) {
  detail::ApiCall call("CallNextHookEx", HookText(hook),
                       std::to_string(code) + "," + std::to_string(wParam));
  return call.Return(LRESULT{0});
}

// Takes effect even for an event already on its way, because CallHooks checks that each hook is
// still listed before calling it. Removing the same hook twice fails the second time.
BOOL UnhookWindowsHookEx(HHOOK hook) {
  detail::ApiCall call("UnhookWindowsHookEx", HookText(hook));
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const Hook& h) {
    return h.value == reinterpret_cast<uintptr_t>(hook);
  });
  if (it == s.hooks.end()) return call.FailBool(ERROR_INVALID_HOOK_HANDLE);
  s.hooks.erase(it);
  return call.Return(TRUE);
}

// The block is a switch, not a count, so one FALSE ends it however many times TRUE was passed.
BOOL BlockInput(BOOL block) {
  detail::ApiCall call("BlockInput", {}, block ? "TRUE" : "FALSE");
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.blocked = block != FALSE;
  return call.Return(TRUE);
}

// Records the whole batch, then takes each input through the hooks in turn before starting the
// next, so a later input sees the key state and cursor left by earlier ones.
UINT SendInput(UINT count, INPUT* inputs, int size) {
  detail::ApiCall call("SendInput", {}, std::to_string(count));
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(UINT{0});
  }
  // A null array is accepted only with a count of 0.
  if (size != static_cast<int>(sizeof(INPUT)) || (count && !inputs)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return call.Return(UINT{0});
  }
  {
    // The lock ends with this block, before the hooks run.
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.injected.insert(s.injected.end(), inputs, inputs + count);
  }
  // The mouse actions of one input, in the order the system reports them.
  static constexpr std::pair<DWORD, UINT> kMouseActions[] = {
      {MOUSEEVENTF_MOVE, WM_MOUSEMOVE},     {MOUSEEVENTF_LEFTDOWN, WM_LBUTTONDOWN},
      {MOUSEEVENTF_LEFTUP, WM_LBUTTONUP},   {MOUSEEVENTF_RIGHTDOWN, WM_RBUTTONDOWN},
      {MOUSEEVENTF_RIGHTUP, WM_RBUTTONUP},  {MOUSEEVENTF_MIDDLEDOWN, WM_MBUTTONDOWN},
      {MOUSEEVENTF_MIDDLEUP, WM_MBUTTONUP}, {MOUSEEVENTF_XDOWN, WM_XBUTTONDOWN},
      {MOUSEEVENTF_XUP, WM_XBUTTONUP},      {MOUSEEVENTF_WHEEL, WM_MOUSEWHEEL},
      {MOUSEEVENTF_HWHEEL, WM_MOUSEHWHEEL}};
  for (UINT i = 0; i < count; ++i) {
    const INPUT& input = inputs[i];
    bool delivered = true;
    POINT target{};
    if (input.type == INPUT_KEYBOARD) {
      const DWORD flags = input.ki.dwFlags;
      UINT vk = input.ki.wVk;
      // The Unicode flag wins over the scan-code flag. The hook sees VK_PACKET with the character
      // in its scan code field.
      if (flags & KEYEVENTF_UNICODE) {
        vk = VK_PACKET;
      } else if (flags & KEYEVENTF_SCANCODE) {
        State& s = GetState();
        std::lock_guard lock(s.mutex);
        // The extended flag becomes the 0xE0 prefix: scan code 0x1D alone finds left Ctrl, and
        // with the flag 0xE01D finds right Ctrl. The lock is dropped before DeliverKey, which
        // takes it again.
        vk = ScanToVk(s.layout, input.ki.wScan | (flags & KEYEVENTF_EXTENDEDKEY ? 0xE000 : 0));
      }
      delivered = DeliverKey({.vk = vk,
                              .scanCode = input.ki.wScan,
                              .up = (flags & KEYEVENTF_KEYUP) != 0,
                              .injected = true},
                             5000)
                      .delivered;
    } else if (input.type == INPUT_MOUSE) {
      // Worked out once, before any hook runs, so all actions of this input report the same point.
      target = MouseTarget(input.mi);
      bool first = true;
      // An input that combines flags gives one hook call per action: a move with a left press
      // sends WM_MOUSEMOVE and then WM_LBUTTONDOWN.
      for (const auto& [flag, message] : kMouseActions) {
        if (!(input.mi.dwFlags & flag)) continue;
        // The X button's number reaches the hook in the high word, as on Windows.
        const DWORD mouseData = message == WM_XBUTTONDOWN || message == WM_XBUTTONUP
                                    ? input.mi.mouseData << 16
                                    : input.mi.mouseData;
        MSLLHOOKSTRUCT data{target, mouseData, LLMHF_INJECTED, Tick(), 0};
        const HookResult result = CallHooks(WH_MOUSE_LL, message, data, false, 5000);
        // The first action's result stands for the whole input in the cursor move and the
        // delivered record.
        if (first) delivered = result.delivered;
        first = false;
      }
      // The cursor moves only after the hooks have answered, so a hook still finds it at its old
      // place.
      if (delivered && (input.mi.dwFlags & MOUSEEVENTF_MOVE)) detail::MoveCursor(target);
    }
    if (delivered && input.type != INPUT_HARDWARE) {
      State& s = GetState();
      std::lock_guard lock(s.mutex);
      s.delivered.push_back(input);
    }
    // On a real X display the input also reaches its clients.
    if (delivered && input.type != INPUT_HARDWARE && detail::x11::Active())
      detail::x11::InjectInput(input, target);
  }
  // Swallowed inputs are counted too, so the result does not tell whether a hook let them through.
  return call.Return(count);
}

// The key state, layout and focus reads are made for every character typed; like the clock they
// are not journalled.
SHORT GetAsyncKeyState(int vk) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  bool down = false;
  // Asking for VK_SHIFT finds a held left or right Shift, but asking for VK_LSHIFT does not find a
  // press recorded as plain VK_SHIFT.
  for (const auto& [key, state] : s.keys)
    if (state.down && (key == static_cast<UINT>(vk) || GenericVk(key) == static_cast<UINT>(vk)))
      down = true;
  // As a signed 16-bit value 0x8000 is negative, so callers may also test for a result below 0.
  return static_cast<SHORT>(down ? 0x8000 : 0);
}

SHORT GetKeyState(int vk) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  int value = 0;
  for (const auto& [key, state] : s.keys) {
    if (key != static_cast<UINT>(vk) && GenericVk(key) != static_cast<UINT>(vk)) continue;
    if (state.down) value |= 0x8000;
    // The toggle bit needs the exact key, unlike the down bit. Caps Lock held down and switched on
    // gives 0x8001.
    if (state.toggled && key == static_cast<UINT>(vk)) value |= 0x1;
  }
  return static_cast<SHORT>(value);
}

HKL GetKeyboardLayout(DWORD) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // The handle is the layout's id. After SetLayout brings in another id, a handle read earlier is
  // unknown to the lookups below.
  return reinterpret_cast<HKL>(s.layout.id);
}

// With the built-in layout 'a' gives 0x41 and 'A' gives 0x141. Both an unknown layout and a
// missing character give -1.
SHORT VkKeyScanExW(WCHAR ch, HKL layout) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const sim::KeyboardLayout* found = FindLayout(s, layout);
  if (!found) return SHORT{-1};
  const auto it = found->keys.find(ch);
  return it == found->keys.end() ? SHORT{-1} : it->second;
}

UINT MapVirtualKeyExW(UINT code, UINT mapType, HKL layout) {
  if (mapType != MAPVK_VK_TO_VSC && mapType != MAPVK_VK_TO_VSC_EX && mapType != MAPVK_VSC_TO_VK &&
      mapType != MAPVK_VSC_TO_VK_EX) {
    // Only this branch is journalled; the modelled map types return without a record.
    detail::ApiCall call("MapVirtualKeyExW", {},
                         std::to_string(code) + "," + std::to_string(mapType));
    call.Unmodelled("map type " + std::to_string(mapType));
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return call.Return(UINT{0});
  }
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const sim::KeyboardLayout* found = FindLayout(s, layout);
  if (!found) return 0;
  if (mapType == MAPVK_VSC_TO_VK || mapType == MAPVK_VSC_TO_VK_EX) {
    const UINT vk = ScanToVk(*found, code);
    // Scan code 0x36 gives VK_SHIFT for the plain type and VK_RSHIFT for the _EX type.
    return mapType == MAPVK_VSC_TO_VK ? GenericVk(vk) : vk;
  }
  const auto it = found->scanCodes.find(code);
  if (it == found->scanCodes.end()) return 0;
  // The plain type drops the prefix, so right Ctrl gives 0x1D where the _EX type gives 0xE01D.
  return mapType == MAPVK_VK_TO_VSC ? it->second & 0xFF : it->second;
}

HWND GetForegroundWindow() { return nullptr; }

HSYNTHETICPOINTERDEVICE CreateSyntheticPointerDevice(POINTER_INPUT_TYPE pointerType, ULONG maxCount,
                                                     POINTER_FEEDBACK_MODE mode) {
  detail::ApiCall call(
      "CreateSyntheticPointerDevice", {},
      std::to_string(pointerType) + "," + std::to_string(maxCount) + "," + std::to_string(mode));
  if (auto code = call.Fault()) return call.FailNull<HSYNTHETICPOINTERDEVICE>(*code);
  if (pointerType != PT_PEN) {
    call.Unmodelled("pointer type " + std::to_string(pointerType));
    return call.FailNull<HSYNTHETICPOINTERDEVICE>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (maxCount < 1 || maxCount > 10)
    return call.FailNull<HSYNTHETICPOINTERDEVICE>(ERROR_INVALID_PARAMETER);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const uintptr_t value = s.nextPointerDevice;
  s.nextPointerDevice += 4;
  s.pointerDevices.emplace_back(value, pointerType);
  return call.Return(reinterpret_cast<HSYNTHETICPOINTERDEVICE>(value));
}

BOOL InjectSyntheticPointerInput(HSYNTHETICPOINTERDEVICE device,
                                 const POINTER_TYPE_INFO* pointerInfo, UINT32 count) {
  detail::ApiCall call("InjectSyntheticPointerInput", {}, std::to_string(count));
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const auto it =
      std::find_if(s.pointerDevices.begin(), s.pointerDevices.end(),
                   [&](const auto& d) { return d.first == reinterpret_cast<uintptr_t>(device); });
  if (it == s.pointerDevices.end()) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!pointerInfo || count == 0) return call.FailBool(ERROR_INVALID_PARAMETER);
  // All frames are checked before the first is recorded, so one frame of the wrong type leaves the
  // record unchanged.
  for (UINT32 i = 0; i < count; ++i)
    if (pointerInfo[i].type != it->second) return call.FailBool(ERROR_INVALID_PARAMETER);
  for (UINT32 i = 0; i < count; ++i) s.penInputs.push_back({device, pointerInfo[i]});
  return call.Return(TRUE);
}

// An unknown handle removes nothing and reports no error. Pen input already recorded for the
// device is kept.
void DestroySyntheticPointerDevice(HSYNTHETICPOINTERDEVICE device) {
  detail::ApiCall call("DestroySyntheticPointerDevice");
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.pointerDevices,
                [&](const auto& d) { return d.first == reinterpret_cast<uintptr_t>(device); });
  call.Return(0);
}

namespace sim {

// Any delivered message moves the cursor to the event's point, button messages included. The
// result is the number of hooks that answered, not whether the event got through, and nothing is
// added to the SendInput records.
int PhysicalMouse(const MouseInput& input, DWORD timeoutMs) {
  MSLLHOOKSTRUCT data{input.pt, input.mouseData, 0, Tick(), 0};
  if (input.injected) data.flags |= LLMHF_INJECTED;
  if (input.injected && input.lowerIntegrity) data.flags |= LLMHF_LOWER_IL_INJECTED;
  const HookResult result = CallHooks(WH_MOUSE_LL, input.message, data, !input.injected, timeoutMs);
  if (result.delivered) detail::MoveCursor(input.pt);
  return result.called;
}

// Like PhysicalMouse, returns the number of hooks that answered; a delivered key shows in the key
// state instead.
int PhysicalKey(const KeyInput& input, DWORD timeoutMs) {
  return DeliverKey(input, timeoutMs).called;
}

int HookCount(int idHook) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(std::count_if(s.hooks.begin(), s.hooks.end(),
                                        [&](const Hook& h) { return h.kind == idHook; }));
}

bool InputBlocked() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.blocked;
}

// Counts physical events that arrived during a block. Lifting the block keeps the number; a reset
// clears it.
int BlockedInputs() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.blockedInputs;
}

std::vector<INPUT> InjectedInputs() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.injected;
}

// Holds only SendInput's keyboard and mouse inputs, so hardware inputs and physical events do not
// appear here.
std::vector<INPUT> DeliveredInputs() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.delivered;
}

// Overwrites both flags directly, without calling hooks or flipping a lock key.
void SetKeyState(WORD vk, bool down, bool toggled) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.keys[vk] = {down, toggled};
}

// Gives a fresh copy, which a caller can change and pass to SetLayout without touching the active
// layout.
KeyboardLayout UsLayout() { return BuiltInUsLayout(); }

void SetLayout(const KeyboardLayout& layout) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.layout = layout;
}

// A snapshot in the order of injection; each entry keeps its device handle even after that device
// is destroyed.
std::vector<PenInput> PenInputs() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.penInputs;
}

std::vector<HSYNTHETICPOINTERDEVICE> SyntheticPointerDevices() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  std::vector<HSYNTHETICPOINTERDEVICE> devices;
  for (const auto& [device, type] : s.pointerDevices)
    devices.push_back(reinterpret_cast<HSYNTHETICPOINTERDEVICE>(device));
  return devices;
}

}  // namespace sim
}  // namespace win32
