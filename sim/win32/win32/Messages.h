#pragma once

// Messages and windows: per-thread message queues (post, send, peek, get, wait), the quit
// message, registered window classes and windows with their procedures. State is per process;
// a thread's queue and windows go when the thread ends.

#include "win32/Sync.h"
#include "win32/Types.h"

namespace win32 {

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

ZARN_WIN32_DECLARE_HANDLE(HICON);
ZARN_WIN32_DECLARE_HANDLE(HBRUSH);
ZARN_WIN32_DECLARE_HANDLE(HMENU);
using HCURSOR = HICON;

// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_GETMINMAXINFO = 0x0024;
constexpr UINT WM_DISPLAYCHANGE = 0x007E;
constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr UINT WM_NCRBUTTONDOWN = 0x00A4;
constexpr UINT WM_NCMBUTTONDOWN = 0x00A7;

// Hit-test codes of the non-client area (the wParam of the WM_NC*BUTTONDOWN messages).
constexpr WPARAM HTCAPTION = 2;
constexpr WPARAM HTSYSMENU = 3;
constexpr WPARAM HTMINBUTTON = 8;
constexpr WPARAM HTMAXBUTTON = 9;
constexpr WPARAM HTCLOSE = 20;
constexpr WPARAM HTHELP = 21;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_HOTKEY = 0x0312;
constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;
constexpr UINT WM_USER = 0x0400;

// Hot key modifiers (the low word of WM_HOTKEY's lParam).
constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// Extended window styles.
constexpr DWORD WS_EX_TOPMOST = 0x00000008;
constexpr DWORD WS_EX_TRANSPARENT = 0x00000020;
constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
constexpr DWORD WS_EX_LAYERED = 0x00080000;
constexpr DWORD WS_EX_NOACTIVATE = 0x08000000;

// Parents: a message-only window, and every top-level window as a target.
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(~uintptr_t{2});  // (HWND)-3
inline const HWND HWND_BROADCAST = reinterpret_cast<HWND>(uintptr_t{0xFFFF});

// Places in the z-order for SetWindowPos.
inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_BOTTOM = reinterpret_cast<HWND>(uintptr_t{1});
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(~uintptr_t{0});    // (HWND)-1
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(~uintptr_t{1});  // (HWND)-2

// SetWindowPos flags.
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

// Display affinities.
constexpr DWORD WDA_NONE = 0x00000000;
constexpr DWORD WDA_MONITOR = 0x00000001;
constexpr DWORD WDA_EXCLUDEFROMCAPTURE = 0x00000011;

// Window data indexes.
constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_HINSTANCE = -6;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;

// PeekMessageW.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// Wake masks and flags of MsgWaitForMultipleObjectsEx.
constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_RAWINPUT = 0x0400;
constexpr DWORD QS_TOUCH = 0x0800;
constexpr DWORD QS_POINTER = 0x1000;
constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT | QS_TOUCH | QS_POINTER;
constexpr DWORD QS_ALLINPUT =
    QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE;
constexpr DWORD MWMO_WAITALL = 0x0001;
constexpr DWORD MWMO_ALERTABLE = 0x0002;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};

// What WM_NCCREATE and WM_CREATE carry in lParam.
struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

// What WM_GETMINMAXINFO carries in lParam; top-level windows get it before WM_NCCREATE.
struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};

// Classes are per process, keyed by name (case-insensitive) and instance. `cbSize` must be
// sizeof(WNDCLASSEXW); a second registration fails with ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
// ERROR_CLASS_DOES_NOT_EXIST for an unknown class, ERROR_CLASS_HAS_WINDOWS while windows of it
// exist.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);

// Creates the window on the calling thread. Top-level windows get WM_GETMINMAXINFO, then every
// window WM_NCCREATE (FALSE refuses the window) and WM_CREATE (-1 refuses it), each with the
// CREATESTRUCTW holding `param`. HWND_MESSAGE as parent makes a message-only window, which
// broadcasts do not reach. `className` may be a class atom.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
// On the window's own thread only: WM_DESTROY, then WM_NCDESTROY; children go first.
BOOL DestroyWindow(HWND window);
// GWLP_USERDATA, GWLP_WNDPROC, GWL_STYLE, GWL_EXSTYLE and GWLP_HINSTANCE.
LONG_PTR GetWindowLongPtrW(HWND window, int index);
// Returns the previous value.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
// Only the z-order is modelled: HWND_TOPMOST makes the window top-most (WS_EX_TOPMOST set),
// HWND_NOTOPMOST ends that; position and size are recorded in the call journal only.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags);
// WDA_NONE, WDA_MONITOR or WDA_EXCLUDEFROMCAPTURE on a top-level window; anything else fails
// with ERROR_INVALID_PARAMETER, a child window with ERROR_INVALID_WINDOW_HANDLE.
BOOL SetWindowDisplayAffinity(HWND window, DWORD affinity);
// The client area as (0, 0, width, height): the size the window was created with or last given
// by SetWindowPos. A toolkit's window has one only once SetWindowPos sized it; before that, and
// for an unknown window, ERROR_INVALID_WINDOW_HANDLE.
BOOL GetClientRect(HWND window, RECT* rect);
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM param);
// Calls `proc` for each top-level window, in creation order: the stand-in knows only the
// windows this process created (message-only windows and toolkit windows excluded). Stops when
// `proc` returns FALSE and then returns FALSE itself.
BOOL EnumWindows(WNDENUMPROC proc, LPARAM param);
// Brings a window to the front; `altTab` TRUE switches as alt-tab does. No result: the stand-in
// only journals the call (subject: the window; args: the flag).
void SwitchToThisWindow(HWND window, BOOL altTab);
// TRUE for WM_NCCREATE, 0 for everything else.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Posting fails with ERROR_INVALID_THREAD_ID to a thread that has no queue yet (a thread gets
// one with its first message call), and with ERROR_NOT_ENOUGH_QUOTA once 10,000 posted
// messages wait in a queue.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// A null window posts to the calling thread; HWND_BROADCAST to every top-level window.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window procedure: directly on the window's thread, otherwise through that
// thread's queue while the caller waits (serving messages sent to it meanwhile).
// HWND_BROADCAST sends to every top-level window and returns 0.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Messages sent to the calling thread are handled first. `window`: null for every message of
// the thread, (HWND)-1 for thread messages only, else that window's. WM_QUIT comes once no
// other posted message is left.
BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// Waits for a message; 0 for WM_QUIT, -1 for an invalid window filter.
BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
// Keyboard translation is not modelled: FALSE.
BOOL TranslateMessage(const MSG* msg);
// Calls the procedure of the message's window, which must belong to the calling thread.
LRESULT DispatchMessageW(const MSG* msg);
void PostQuitMessage(int exitCode);
// Only `count` 0 (no handles) is modelled. Returns WAIT_OBJECT_0 + count when input of the
// wake mask is there (with MWMO_INPUTAVAILABLE: any; else input that arrived since the thread
// last looked), WAIT_TIMEOUT after `milliseconds`, WAIT_FAILED with the last error on failure.
// There are no APCs to make MWMO_ALERTABLE matter.
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                  DWORD wakeMask, DWORD flags);

// The message filter of user-interface privilege isolation: every process here runs at one
// level, so the calls are recorded and change nothing. Both are also exports of "user32.dll".
constexpr DWORD MSGFLT_ADD = 1;
constexpr DWORD MSGFLT_REMOVE = 2;
constexpr DWORD MSGFLT_RESET = 0;
constexpr DWORD MSGFLT_ALLOW = 1;
constexpr DWORD MSGFLT_DISALLOW = 2;
struct CHANGEFILTERSTRUCT {
  DWORD cbSize;
  DWORD ExtStatus;
};
// Fails with ERROR_INVALID_WINDOW_HANDLE for an unknown window.
BOOL ChangeWindowMessageFilterEx(HWND window, UINT message, DWORD action,
                                 CHANGEFILTERSTRUCT* status);
BOOL ChangeWindowMessageFilter(UINT message, DWORD flag);

}  // namespace win32
