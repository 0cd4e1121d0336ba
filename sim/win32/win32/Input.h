#pragma once

// Low-level keyboard and mouse hooks, input blocking and synthesised input. A hook belongs to
// the thread that set it and is called on that thread's message pump (inside its GetMessageW,
// PeekMessageW or MsgWaitForMultipleObjectsEx), as input arrives. Hooks, the block and the
// synthesised input are per process.

#include "win32/Messages.h"
#include "win32/Types.h"

namespace win32 {

ZARN_WIN32_DECLARE_HANDLE(HHOOK);
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);

constexpr int WH_KEYBOARD_LL = 13;
constexpr int WH_MOUSE_LL = 14;
constexpr int HC_ACTION = 0;

constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr UINT WM_MOUSEHWHEEL = 0x020E;
constexpr UINT WM_XBUTTONDOWN = 0x020B;
constexpr UINT WM_XBUTTONUP = 0x020C;
// The X button of WM_XBUTTON* (high word of MSLLHOOKSTRUCT::mouseData) and MOUSEEVENTF_X*.
constexpr WORD XBUTTON1 = 0x0001;
constexpr WORD XBUTTON2 = 0x0002;

// MSLLHOOKSTRUCT flags.
constexpr DWORD LLMHF_INJECTED = 0x00000001;
constexpr DWORD LLMHF_LOWER_IL_INJECTED = 0x00000002;
// KBDLLHOOKSTRUCT flags.
constexpr DWORD LLKHF_EXTENDED = 0x00000001;
constexpr DWORD LLKHF_LOWER_IL_INJECTED = 0x00000002;
constexpr DWORD LLKHF_INJECTED = 0x00000010;
constexpr DWORD LLKHF_ALTDOWN = 0x00000020;
constexpr DWORD LLKHF_UP = 0x00000080;

struct MSLLHOOKSTRUCT {
  POINT pt;
  DWORD mouseData;
  DWORD flags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};

struct KBDLLHOOKSTRUCT {
  DWORD vkCode;
  DWORD scanCode;
  DWORD flags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};

// Only the global low-level hooks (WH_MOUSE_LL, WH_KEYBOARD_LL with `threadId` 0) are
// modelled; they need a module (ERROR_HOOK_NEEDS_HMOD without one).
HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId);
// The stand-in calls every hook itself, newest first; this records the call and returns 0.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
BOOL UnhookWindowsHookEx(HHOOK hook);

// Keeps physical keyboard and mouse input from reaching applications while in force.
BOOL BlockInput(BOOL block);

constexpr DWORD INPUT_MOUSE = 0;
constexpr DWORD INPUT_KEYBOARD = 1;
constexpr DWORD INPUT_HARDWARE = 2;

constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001;
constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
constexpr DWORD KEYEVENTF_UNICODE = 0x0004;
constexpr DWORD KEYEVENTF_SCANCODE = 0x0008;

constexpr WORD VK_ESCAPE = 0x1B;
constexpr WORD VK_DELETE = 0x2E;

struct MOUSEINPUT {
  LONG dx;
  LONG dy;
  DWORD mouseData;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};

struct KEYBDINPUT {
  WORD wVk;
  WORD wScan;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};

struct HARDWAREINPUT {
  DWORD uMsg;
  WORD wParamL;
  WORD wParamH;
};

struct INPUT {
  DWORD type;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
    HARDWAREINPUT hi;
  };
};

constexpr DWORD MOUSEEVENTF_MOVE = 0x0001;
constexpr DWORD MOUSEEVENTF_LEFTDOWN = 0x0002;
constexpr DWORD MOUSEEVENTF_LEFTUP = 0x0004;
constexpr DWORD MOUSEEVENTF_RIGHTDOWN = 0x0008;
constexpr DWORD MOUSEEVENTF_RIGHTUP = 0x0010;
constexpr DWORD MOUSEEVENTF_MIDDLEDOWN = 0x0020;
constexpr DWORD MOUSEEVENTF_MIDDLEUP = 0x0040;
constexpr DWORD MOUSEEVENTF_XDOWN = 0x0080;
constexpr DWORD MOUSEEVENTF_XUP = 0x0100;
constexpr DWORD MOUSEEVENTF_WHEEL = 0x0800;
constexpr DWORD MOUSEEVENTF_HWHEEL = 0x1000;
constexpr DWORD MOUSEEVENTF_VIRTUALDESK = 0x4000;
constexpr DWORD MOUSEEVENTF_ABSOLUTE = 0x8000;

// The number of inputs inserted; 0 with ERROR_INVALID_PARAMETER when `size` is not
// sizeof(INPUT). Keyboard and mouse inputs reach the low-level hooks marked injected, one hook
// call per key or mouse action.
UINT SendInput(UINT count, INPUT* inputs, int size);

// ---- Keyboard state and layout ----
//
// The key state is per process. Delivered key input (SendInput's or a physical key that no hook
// swallowed) changes it: a press marks the key down and toggles Caps Lock, Num Lock and Scroll
// Lock, a release marks it up. A scan-code input finds its virtual key through the layout.
// These reads (key state, layout, focus) are made for every character typed and, like the clock,
// are not journalled.

using SHORT = int16_t;
ZARN_WIN32_DECLARE_HANDLE(HKL);

constexpr WORD VK_SHIFT = 0x10;
constexpr WORD VK_CONTROL = 0x11;
constexpr WORD VK_MENU = 0x12;
constexpr WORD VK_CAPITAL = 0x14;
constexpr WORD VK_NUMLOCK = 0x90;
constexpr WORD VK_SCROLL = 0x91;
constexpr WORD VK_LSHIFT = 0xA0;
constexpr WORD VK_RSHIFT = 0xA1;
constexpr WORD VK_LCONTROL = 0xA2;
constexpr WORD VK_RCONTROL = 0xA3;
constexpr WORD VK_LMENU = 0xA4;
constexpr WORD VK_RMENU = 0xA5;
constexpr WORD VK_LWIN = 0x5B;
constexpr WORD VK_RWIN = 0x5C;
constexpr WORD VK_PACKET = 0xE7;

constexpr UINT MAPVK_VK_TO_VSC = 0;
constexpr UINT MAPVK_VSC_TO_VK = 1;
constexpr UINT MAPVK_VSC_TO_VK_EX = 3;
constexpr UINT MAPVK_VK_TO_VSC_EX = 4;

// Bit 0x8000 while the key is down.
SHORT GetAsyncKeyState(int vk);
// Bit 0x8000 while the key is down, bit 0x1 while it is toggled on.
SHORT GetKeyState(int vk);
// The active layout, whatever the thread (0 or another); the built-in US layout at start.
HKL GetKeyboardLayout(DWORD threadId);
// Low byte the virtual key, high byte the shift state (1 Shift, 2 Ctrl, 4 Alt); -1 when the
// layout has no key for the character. An unknown layout: -1.
SHORT VkKeyScanExW(WCHAR ch, HKL layout);
// MAPVK_VK_TO_VSC(_EX) and MAPVK_VSC_TO_VK(_EX); the _EX forms carry the 0xE0 prefix of
// extended keys in the high byte. 0 when there is no such key; other map types are not modelled.
UINT MapVirtualKeyExW(UINT code, UINT mapType, HKL layout);
// The window that has the keyboard focus: none here (GetKeyboardLayout(0) then answers).
HWND GetForegroundWindow();

// ---- Synthetic pointers (exports of "User32.dll", hideable through the loader) ----

ZARN_WIN32_DECLARE_HANDLE(HSYNTHETICPOINTERDEVICE);
using UINT32 = uint32_t;
using INT32 = int32_t;
using UINT64 = uint64_t;

using POINTER_INPUT_TYPE = DWORD;
constexpr POINTER_INPUT_TYPE PT_POINTER = 1;
constexpr POINTER_INPUT_TYPE PT_TOUCH = 2;
constexpr POINTER_INPUT_TYPE PT_PEN = 3;

using POINTER_FEEDBACK_MODE = int;
constexpr POINTER_FEEDBACK_MODE POINTER_FEEDBACK_DEFAULT = 1;
constexpr POINTER_FEEDBACK_MODE POINTER_FEEDBACK_INDIRECT = 2;
constexpr POINTER_FEEDBACK_MODE POINTER_FEEDBACK_NONE = 3;

using POINTER_FLAGS = UINT32;
constexpr POINTER_FLAGS POINTER_FLAG_NONE = 0x00000000;
constexpr POINTER_FLAGS POINTER_FLAG_NEW = 0x00000001;
constexpr POINTER_FLAGS POINTER_FLAG_INRANGE = 0x00000002;
constexpr POINTER_FLAGS POINTER_FLAG_INCONTACT = 0x00000004;
constexpr POINTER_FLAGS POINTER_FLAG_FIRSTBUTTON = 0x00000010;
constexpr POINTER_FLAGS POINTER_FLAG_SECONDBUTTON = 0x00000020;
constexpr POINTER_FLAGS POINTER_FLAG_THIRDBUTTON = 0x00000040;
constexpr POINTER_FLAGS POINTER_FLAG_FOURTHBUTTON = 0x00000080;
constexpr POINTER_FLAGS POINTER_FLAG_PRIMARY = 0x00002000;
constexpr POINTER_FLAGS POINTER_FLAG_CONFIDENCE = 0x00004000;
constexpr POINTER_FLAGS POINTER_FLAG_CANCELED = 0x00008000;
constexpr POINTER_FLAGS POINTER_FLAG_DOWN = 0x00010000;
constexpr POINTER_FLAGS POINTER_FLAG_UPDATE = 0x00020000;
constexpr POINTER_FLAGS POINTER_FLAG_UP = 0x00040000;
constexpr POINTER_FLAGS POINTER_FLAG_WHEEL = 0x00080000;
constexpr POINTER_FLAGS POINTER_FLAG_HWHEEL = 0x00100000;
constexpr POINTER_FLAGS POINTER_FLAG_CAPTURECHANGED = 0x00200000;
constexpr POINTER_FLAGS POINTER_FLAG_HASTRANSFORM = 0x00400000;

using POINTER_BUTTON_CHANGE_TYPE = int;
constexpr POINTER_BUTTON_CHANGE_TYPE POINTER_CHANGE_NONE = 0;
constexpr POINTER_BUTTON_CHANGE_TYPE POINTER_CHANGE_FIRSTBUTTON_DOWN = 1;
constexpr POINTER_BUTTON_CHANGE_TYPE POINTER_CHANGE_FIRSTBUTTON_UP = 2;
constexpr POINTER_BUTTON_CHANGE_TYPE POINTER_CHANGE_SECONDBUTTON_DOWN = 3;
constexpr POINTER_BUTTON_CHANGE_TYPE POINTER_CHANGE_SECONDBUTTON_UP = 4;
constexpr POINTER_BUTTON_CHANGE_TYPE POINTER_CHANGE_THIRDBUTTON_DOWN = 5;
constexpr POINTER_BUTTON_CHANGE_TYPE POINTER_CHANGE_THIRDBUTTON_UP = 6;

using PEN_FLAGS = UINT32;
constexpr PEN_FLAGS PEN_FLAG_NONE = 0x0;
constexpr PEN_FLAGS PEN_FLAG_BARREL = 0x1;
constexpr PEN_FLAGS PEN_FLAG_INVERTED = 0x2;
constexpr PEN_FLAGS PEN_FLAG_ERASER = 0x4;

using PEN_MASK = UINT32;
constexpr PEN_MASK PEN_MASK_NONE = 0x0;
constexpr PEN_MASK PEN_MASK_PRESSURE = 0x1;
constexpr PEN_MASK PEN_MASK_ROTATION = 0x2;
constexpr PEN_MASK PEN_MASK_TILT_X = 0x4;
constexpr PEN_MASK PEN_MASK_TILT_Y = 0x8;

struct POINTER_INFO {
  POINTER_INPUT_TYPE pointerType;
  UINT32 pointerId;
  UINT32 frameId;
  POINTER_FLAGS pointerFlags;
  HANDLE sourceDevice;
  HWND hwndTarget;
  POINT ptPixelLocation;
  POINT ptHimetricLocation;
  POINT ptPixelLocationRaw;
  POINT ptHimetricLocationRaw;
  DWORD dwTime;
  UINT32 historyCount;
  INT32 InputData;
  DWORD dwKeyStates;
  UINT64 PerformanceCount;
  POINTER_BUTTON_CHANGE_TYPE ButtonChangeType;
};

struct POINTER_PEN_INFO {
  POINTER_INFO pointerInfo;
  PEN_FLAGS penFlags;
  PEN_MASK penMask;
  UINT32 pressure;
  UINT32 rotation;
  INT32 tiltX;
  INT32 tiltY;
};

// Only the pen member is modelled.
struct POINTER_TYPE_INFO {
  POINTER_INPUT_TYPE type;
  union {
    POINTER_PEN_INFO penInfo;
  };
};

// Only PT_PEN devices are modelled; `maxCount` must be 1 to 10.
HSYNTHETICPOINTERDEVICE CreateSyntheticPointerDevice(POINTER_INPUT_TYPE pointerType, ULONG maxCount,
                                                     POINTER_FEEDBACK_MODE mode);
// Each frame must be of the device's type; an unknown device fails with ERROR_INVALID_HANDLE.
BOOL InjectSyntheticPointerInput(HSYNTHETICPOINTERDEVICE device,
                                 const POINTER_TYPE_INFO* pointerInfo, UINT32 count);
void DestroySyntheticPointerDevice(HSYNTHETICPOINTERDEVICE device);

}  // namespace win32
