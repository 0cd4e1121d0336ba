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
constexpr UINT WM_MOUSEWHEEL = 0x020A;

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
constexpr DWORD MOUSEEVENTF_WHEEL = 0x0800;
constexpr DWORD MOUSEEVENTF_ABSOLUTE = 0x8000;

// The number of inputs inserted; 0 with ERROR_INVALID_PARAMETER when `size` is not
// sizeof(INPUT). Keyboard and mouse inputs reach the low-level hooks marked injected, one hook
// call per key or mouse action.
UINT SendInput(UINT count, INPUT* inputs, int size);

}  // namespace win32
