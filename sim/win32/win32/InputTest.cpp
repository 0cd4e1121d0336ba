/*
 * Checks the simulated low-level hooks, SendInput, keyboard layouts and synthetic pen devices by
 * calling them through their Win32 signatures and reading the outcome back through the sim
 * functions. Hook procedures append what they receive to one shared list under a mutex, because
 * they may run on another thread than the test. HookThread gives a hook a thread that pumps
 * messages, which is what lets input sent from the test thread reach it. The fixture empties the
 * list before a test and holds the simulator root for the length of it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "win32/DisplaySim.h"
#include "win32/InputSim.h"
#include "win32/LoaderSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

// One hook call, with the mouse and keyboard structures flattened into the same fields so that a
// single table can hold the expected calls of both kinds.
struct Seen {
  char hook;
  UINT message;
  DWORD flags;
  DWORD key;  // vkCode, or the x coordinate for the mouse
  DWORD thread;
};

// Guards gSeen, which hook threads append to while the test thread reads it.
std::mutex gMutex;
std::vector<Seen> gSeen;

// The mouse argument must match the kind of hook that calls this, because it alone decides which
// structure lParam is cast to. The thread id is taken here, on the thread running the hook, so
// tests can tell where the procedure ran.
LRESULT Record(char hook, WPARAM wParam, LPARAM lParam, bool mouse) {
  Seen seen{hook, static_cast<UINT>(wParam), 0, 0, GetCurrentThreadId()};
  if (mouse) {
    const auto* e = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
    seen.flags = e->flags;
    seen.key = static_cast<DWORD>(e->pt.x);
  } else {
    const auto* e = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    seen.flags = e->flags;
    seen.key = e->vkCode;
  }
  std::lock_guard lock(gMutex);
  gSeen.push_back(seen);
  return 0;
}
// Hands the event on and returns the chain's answer, so this hook does not swallow anything by
// itself.
LRESULT MouseA(int code, WPARAM w, LPARAM l) {
  Record('A', w, l, true);
  return CallNextHookEx(nullptr, code, w, l);
}
// Returns non-zero without calling CallNextHookEx, which swallows the event: hooks set earlier do
// not see it.
LRESULT MouseSwallow(int, WPARAM w, LPARAM l) {
  Record('S', w, l, true);
  return 1;
}
LRESULT KeyK(int code, WPARAM w, LPARAM l) {
  Record('K', w, l, false);
  return CallNextHookEx(nullptr, code, w, l);
}

// A thread that sets a hook and pumps messages until WM_QUIT.
class HookThread {
 public:
  // The lambda captures this constructor's parameters and the local event by reference, so the
  // constructor has to wait until the thread has used them. The wait also guarantees that id_ and
  // hook_ are written before a caller can read them.
  HookThread(int kind, HOOKPROC proc) {
    Event ready;
    thread_ = std::thread([&] {
      MSG msg;
      // Peeking makes Windows create the thread's message queue. Doing it before ready is set
      // means the destructor's WM_QUIT has a queue to go to.
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
      id_ = GetCurrentThreadId();
      hook_ = SetWindowsHookExW(kind, proc, GetModuleHandleW(nullptr), 0);
      ready.Set();
      // The body is empty because the hook procedure runs inside GetMessageW. Zero for WM_QUIT and
      // a negative error result both end the loop.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      }
      UnhookWindowsHookEx(hook_);
    });
    ready.Wait();
  }
  // The thread removes its own hook after the loop, so once join returns the hook is gone and a
  // test can count on that at the end of a scope.
  ~HookThread() {
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HHOOK hook() const { return hook_; }
  DWORD id() const { return id_; }

 private:
  // A small settable flag; the stand-in's events would show up as handles.
  struct Event {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void Set() {
      std::lock_guard lock(m);
      set = true;
      // Notifying with the lock held keeps the waiter inside Wait until notify_all has returned;
      // otherwise the event on its stack could be destroyed during the call.
      cv.notify_all();
    }
    void Wait() {
      std::unique_lock lock(m);
      // The predicate covers a Set that ran before the wait began, as well as spurious wake-ups.
      cv.wait(lock, [&] { return set; });
    }
  };
  std::thread thread_;
  DWORD id_ = 0;
  HHOOK hook_ = nullptr;
};

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(gMutex);
    gSeen.clear();
  }
  // Returns a copy taken under the lock, so a test can index it while hooks go on recording.
  static std::vector<Seen> SeenSoFar() {
    std::lock_guard lock(gMutex);
    return gSeen;
  }
  // Outlives the HookThread objects, which are locals of the test bodies, so their hooks are
  // removed before the root goes.
  sim::ScopedSimRoot root_;
};

TEST_F(InputTest, HooksRunOnTheirThreadWithTheInjectedFlags) {
  HookThread mouse(WH_MOUSE_LL, &MouseA);
  HookThread keys(WH_KEYBOARD_LL, &KeyK);
  ASSERT_NE(mouse.hook(), nullptr);
  EXPECT_EQ(sim::HookCount(WH_MOUSE_LL), 1);

  // Each result is 1 although two hooks are set, since a hook runs just for its own kind of input.
  // The x values 10, 11 and 12 identify the mouse events in the table below.
  EXPECT_EQ(sim::PhysicalMouse({.pt = {10, 20}}), 1);
  EXPECT_EQ(sim::PhysicalMouse({.message = WM_LBUTTONDOWN, .pt = {11, 0}, .injected = true}), 1);
  EXPECT_EQ(sim::PhysicalMouse({.pt = {12, 0}, .injected = true, .lowerIntegrity = true}), 1);
  EXPECT_EQ(sim::PhysicalKey({.vk = 0x41}), 1);
  EXPECT_EQ(sim::PhysicalKey({.vk = 0x42, .up = true, .injected = true}), 1);
  EXPECT_EQ(sim::PhysicalKey({.vk = 0x43, .injected = true, .lowerIntegrity = true}), 1);

  const auto seen = SeenSoFar();
  ASSERT_EQ(seen.size(), 6u);
  const DWORD m = mouse.id(), k = keys.id();
  const std::vector<std::tuple<char, UINT, DWORD, DWORD, DWORD>> expected = {
      {'A', WM_MOUSEMOVE, 0, 10, m},
      {'A', WM_LBUTTONDOWN, LLMHF_INJECTED, 11, m},
      {'A', WM_MOUSEMOVE, LLMHF_INJECTED | LLMHF_LOWER_IL_INJECTED, 12, m},
      {'K', WM_KEYDOWN, 0, 0x41, k},
      {'K', WM_KEYUP, LLKHF_UP | LLKHF_INJECTED, 0x42, k},
      {'K', WM_KEYDOWN, LLKHF_INJECTED | LLKHF_LOWER_IL_INJECTED, 0x43, k}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(
        std::make_tuple(seen[i].hook, seen[i].message, seen[i].flags, seen[i].key, seen[i].thread),
        expected[i])
        << i;
  }
  // Both procedures pass each event on once, so six recorded events make six calls.
  EXPECT_EQ(sim::Calls("CallNextHookEx").size(), 6u);
}

TEST_F(InputTest, SynthesisedInputReachesTheHooksMarkedInjected) {
  HookThread mouse(WH_MOUSE_LL, &MouseA);
  HookThread keys(WH_KEYBOARD_LL, &KeyK);
  INPUT inputs[2] = {};
  inputs[0].type = INPUT_KEYBOARD;
  inputs[0].ki.wVk = VK_ESCAPE;
  inputs[0].ki.dwFlags = KEYEVENTF_KEYUP;
  inputs[1].type = INPUT_MOUSE;
  inputs[1].mi.dx = 30;
  // One mouse input with two actions becomes two hook calls, the move first and then the button.
  // Together with the key, two inputs therefore give three recorded calls.
  inputs[1].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_LEFTDOWN;
  EXPECT_EQ(SendInput(2, inputs, sizeof(INPUT)), 2u);
  EXPECT_EQ(sim::InjectedInputs().size(), 2u);
  const auto seen = SeenSoFar();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::make_tuple(seen[0].hook, seen[0].message, seen[0].flags, seen[0].key),
            std::make_tuple('K', WM_KEYUP, LLKHF_UP | LLKHF_INJECTED, DWORD{VK_ESCAPE}));
  EXPECT_EQ(std::make_tuple(seen[1].message, seen[1].flags, seen[1].key),
            std::make_tuple(WM_MOUSEMOVE, LLMHF_INJECTED, DWORD{30}));
  EXPECT_EQ(seen[2].message, WM_LBUTTONDOWN);
  // A structure size other than sizeof(INPUT) is refused as a whole: nothing is taken and the
  // result is 0.
  EXPECT_EQ(SendInput(1, inputs, 3), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Relative moves add in 64 bits and the system holds the cursor to the virtual screen.
TEST_F(InputTest, RelativeMovesStayOnTheVirtualScreen) {
  // The screen spans x from -100 to -100 + 1920 - 1 = 1819 and y from 0 to 1079, which are the
  // limits the cases expect.
  sim::SetMonitors({{.x = -100, .width = 1920, .height = 1080, .primary = true}});
  struct Case {
    LONG dx, dy;
    POINT expected;
  };
  // The cursor carries over from case to case, so the order matters. The second INT32_MAX starts
  // from (1819, 1079), where a 32-bit sum would overflow, and the last case starts from (-100, 0):
  // -105 is held to -100 while y becomes 7.
  for (const Case& c : {Case{30, 40, {30, 40}}, Case{INT32_MAX, INT32_MAX, {1819, 1079}},
                        Case{INT32_MAX, INT32_MAX, {1819, 1079}},
                        Case{INT32_MIN, INT32_MIN, {-100, 0}}, Case{-5, 7, {-100, 7}}}) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = c.dx;
    input.mi.dy = c.dy;
    input.mi.dwFlags = MOUSEEVENTF_MOVE;
    ASSERT_EQ(SendInput(1, &input, sizeof(INPUT)), 1u);
    POINT at{};
    ASSERT_TRUE(GetCursorPos(&at));
    EXPECT_EQ(at.x, c.expected.x) << c.dx;
    EXPECT_EQ(at.y, c.expected.y) << c.dy;
  }
}

TEST_F(InputTest, NewestHookFirstAndSwallowingStopsTheChain) {
  HookThread older(WH_MOUSE_LL, &MouseA);
  {
    HookThread newer(WH_MOUSE_LL, &MouseSwallow);
    // The result is 1, not 2, because the newer hook swallows the event before the older one is
    // called.
    EXPECT_EQ(sim::PhysicalMouse({}), 1);
    ASSERT_EQ(SeenSoFar().size(), 1u);
    EXPECT_EQ(SeenSoFar()[0].hook, 'S');
  }
  EXPECT_EQ(sim::PhysicalMouse({}), 1);  // the swallowing hook is gone with its thread
  EXPECT_EQ(SeenSoFar().back().hook, 'A');
  EXPECT_EQ(sim::HookCount(WH_MOUSE_LL), 1);
}

TEST_F(InputTest, HookOfAThreadThatDoesNotPumpIsSkipped) {
  HHOOK hook = SetWindowsHookExW(WH_MOUSE_LL, &MouseA, GetModuleHandleW(nullptr), 0);
  ASSERT_NE(hook, nullptr);
  // Set on this thread: input from this thread reaches it at once.
  EXPECT_EQ(sim::PhysicalMouse({}), 1);
  // Input from elsewhere waits for this thread's message calls, which never come meanwhile.
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  // This thread sits in join without pumping, so the 50 ms run out, the hook is skipped and the
  // count of hooks run is 0.
  std::thread other([] { EXPECT_EQ(sim::PhysicalMouse({}, 50), 0); });
  other.join();
  EXPECT_EQ(SeenSoFar().size(), 1u);
  EXPECT_EQ(sim::OpenHandles().size(), 1u);
  EXPECT_EQ(sim::OpenHandles()[0].kind, "hook");
  EXPECT_TRUE(UnhookWindowsHookEx(hook));
  EXPECT_TRUE(sim::OpenHandles().empty());
  EXPECT_FALSE(UnhookWindowsHookEx(hook));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
}

TEST_F(InputTest, HookArgumentsAndFaults) {
  EXPECT_EQ(SetWindowsHookExW(WH_MOUSE_LL, &MouseA, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_HOOK_NEEDS_HMOD);
  EXPECT_EQ(SetWindowsHookExW(WH_KEYBOARD_LL, nullptr, GetModuleHandleW(nullptr), 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FILTER_PROC);
  sim::FailNext("SetWindowsHookExW", ERROR_ACCESS_DENIED, {.subject = "WH_KEYBOARD_LL"});
  EXPECT_EQ(SetWindowsHookExW(WH_KEYBOARD_LL, &KeyK, GetModuleHandleW(nullptr), 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // An unsupported hook kind both fails and leaves an entry in the unmodelled list, which the test
  // checks and then empties.
  EXPECT_EQ(SetWindowsHookExW(7, &MouseA, GetModuleHandleW(nullptr), 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(sim::Unmodelled().size(), 1u);
  sim::ClearUnmodelled();
}

TEST_F(InputTest, BlockInputHoldsBackPhysicalInput) {
  EXPECT_TRUE(BlockInput(TRUE));
  EXPECT_TRUE(sim::InputBlocked());
  sim::PhysicalMouse({});
  sim::PhysicalKey({.vk = 0x41, .injected = true});
  // The mouse event counts as blocked, but the key does not, because it is marked injected.
  EXPECT_EQ(sim::BlockedInputs(), 1);
  EXPECT_TRUE(BlockInput(FALSE));
  EXPECT_FALSE(sim::InputBlocked());
  sim::PhysicalMouse({});
  // Still 1: input after the release is not counted, and releasing does not reset the count.
  EXPECT_EQ(sim::BlockedInputs(), 1);

  // Plants a stale error, so the 0 read below shows that the failing BlockInput overwrote it.
  SetLastError(7);
  sim::FailNext("BlockInput", 0);  // refused without a reason
  EXPECT_FALSE(BlockInput(TRUE));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(sim::InputBlocked());
}

LRESULT KeySwallow(int, WPARAM w, LPARAM l) {
  Record('X', w, l, false);
  return 1;
}

// Leaves the virtual key 0, since KEYEVENTF_SCANCODE makes the scan code identify the key; flags
// adds the extended or key-up bit.
KEYBDINPUT ScanKey(WORD scan, DWORD flags) { return {0, scan, KEYEVENTF_SCANCODE | flags, 0, 0}; }

TEST_F(InputTest, DeliveredKeysChangeTheKeyStateAndLockKeysToggle) {
  INPUT inputs[4] = {};
  for (INPUT& input : inputs) input.type = INPUT_KEYBOARD;
  inputs[0].ki = ScanKey(0x1D, KEYEVENTF_EXTENDEDKEY);  // right Ctrl
  inputs[1].ki = ScanKey(0x3A, 0);                      // Caps Lock pressed
  inputs[2].ki = ScanKey(0x3A, KEYEVENTF_KEYUP);
  inputs[3].ki = {VK_LSHIFT, 0, 0, 0, 0};  // by virtual key
  ASSERT_EQ(SendInput(4, inputs, sizeof(INPUT)), 4u);
  // A key that is down has the top bit of the SHORT set, which makes the value negative. The right
  // Ctrl also shows as the generic VK_CONTROL but leaves VK_LCONTROL up.
  EXPECT_LT(GetAsyncKeyState(VK_RCONTROL), 0);
  EXPECT_LT(GetAsyncKeyState(VK_CONTROL), 0);
  EXPECT_EQ(GetAsyncKeyState(VK_LCONTROL), 0);
  // Exactly 1 means toggled on and no longer held: the press flipped the low bit and the release
  // cleared the top one.
  EXPECT_EQ(GetKeyState(VK_CAPITAL), 1);
  EXPECT_LT(GetKeyState(VK_SHIFT), 0);
  EXPECT_EQ(sim::DeliveredInputs().size(), 4u);

  // A key a hook swallows reaches nothing.
  HookThread keys(WH_KEYBOARD_LL, &KeySwallow);
  // Sends the Caps Lock press and release again. Had they been delivered, the toggle would be back
  // at 0; as they are swallowed, the delivered count stays at 4 while the injected count becomes 4
  // + 2 = 6.
  ASSERT_EQ(SendInput(2, &inputs[1], sizeof(INPUT)), 2u);
  EXPECT_EQ(GetKeyState(VK_CAPITAL), 1);
  EXPECT_EQ(sim::DeliveredInputs().size(), 4u);
  EXPECT_EQ(sim::InjectedInputs().size(), 6u);
  EXPECT_EQ(SeenSoFar().at(0).key, VK_CAPITAL);  // the hook saw the key's virtual key

  sim::SetKeyState(VK_NUMLOCK, false, true);
  EXPECT_EQ(GetKeyState(VK_NUMLOCK), 1);
}

TEST_F(InputTest, TheUsLayoutTypesWithItsKeysAndScanCodes) {
  const HKL us = GetKeyboardLayout(0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(us), 0x04090409u);
  EXPECT_EQ(VkKeyScanExW(u'a', us), 0x41);
  // The low byte is the virtual key and the high byte the shift state, so 0x1BF means key 0xBF
  // with Shift (1). A character the layout lacks gives -1.
  EXPECT_EQ(VkKeyScanExW(u'?', us), 0x1BF);
  EXPECT_EQ(VkKeyScanExW(u'\u00E4', us), -1);
  EXPECT_EQ(VkKeyScanExW(u'a', reinterpret_cast<HKL>(uintptr_t{0x1234})), -1);
  EXPECT_EQ(MapVirtualKeyExW(0x41, MAPVK_VK_TO_VSC_EX, us), 0x1Eu);
  // The EX mapping keeps the 0xE0 prefix of an extended key; the plain mapping below drops it. In
  // the other direction, EX tells the right Shift from the generic one.
  EXPECT_EQ(MapVirtualKeyExW(0x25, MAPVK_VK_TO_VSC_EX, us), 0xE04Bu);
  EXPECT_EQ(MapVirtualKeyExW(0x25, MAPVK_VK_TO_VSC, us), 0x4Bu);
  EXPECT_EQ(MapVirtualKeyExW(0x36, MAPVK_VSC_TO_VK_EX, us), VK_RSHIFT);
  EXPECT_EQ(MapVirtualKeyExW(0x36, MAPVK_VSC_TO_VK, us), VK_SHIFT);
  EXPECT_EQ(GetForegroundWindow(), nullptr);

  sim::KeyboardLayout other = sim::UsLayout();
  other.id = 0x04070407;
  other.keys[u'\u00E4'] = 0xDE;
  sim::SetLayout(other);
  EXPECT_EQ(VkKeyScanExW(u'\u00E4', GetKeyboardLayout(0)), 0xDE);
  // The new layout has this character too, but the old HKL is no longer the active one, so the
  // lookup fails.
  EXPECT_EQ(VkKeyScanExW(u'a', us), -1);  // no longer loaded
}

TEST_F(InputTest, SyntheticPenDevicesTakeFramesOfTheirType) {
  const HSYNTHETICPOINTERDEVICE pen =
      CreateSyntheticPointerDevice(PT_PEN, 1, POINTER_FEEDBACK_NONE);
  ASSERT_NE(pen, nullptr);
  POINTER_TYPE_INFO frame{};
  frame.type = PT_PEN;
  frame.penInfo = {};
  frame.penInfo.pressure = 512;
  EXPECT_TRUE(InjectSyntheticPointerInput(pen, &frame, 1));
  ASSERT_EQ(sim::PenInputs().size(), 1u);
  EXPECT_EQ(sim::PenInputs()[0].info.penInfo.pressure, 512u);
  // The device was created for pens, so a frame of another pointer type is refused.
  frame.type = PT_TOUCH;
  EXPECT_FALSE(InjectSyntheticPointerInput(pen, &frame, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sim::OpenHandles().size(), 1u);  // a device left alive shows as a leak
  DestroySyntheticPointerDevice(pen);
  EXPECT_TRUE(sim::SyntheticPointerDevices().empty());
  frame.type = PT_PEN;
  EXPECT_FALSE(InjectSyntheticPointerInput(pen, &frame, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CreateSyntheticPointerDevice(PT_PEN, 0, POINTER_FEEDBACK_NONE), nullptr);

  // Programs find the functions in User32.dll, unless the system lacks them.
  HMODULE user32 = LoadLibraryW(u"user32.dll");
  ASSERT_NE(user32, nullptr);
  EXPECT_NE(GetProcAddress(user32, "InjectSyntheticPointerInput"), nullptr);
  // The different letter case still hits the loaded module, and hiding affects lookups made after
  // the module was loaded.
  sim::HideExport("User32.dll", "InjectSyntheticPointerInput");
  EXPECT_EQ(GetProcAddress(user32, "InjectSyntheticPointerInput"), nullptr);
  FreeLibrary(user32);
}

}  // namespace
}  // namespace win32
