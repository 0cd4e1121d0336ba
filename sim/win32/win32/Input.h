#pragma once

// Low-level keyboard and mouse hooks and input blocking. A hook belongs to the thread that set
// it and is called on that thread's message pump (inside its GetMessageW, PeekMessageW or
// MsgWaitForMultipleObjectsEx), as input arrives. Hooks and the block are per process.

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

}  // namespace win32
