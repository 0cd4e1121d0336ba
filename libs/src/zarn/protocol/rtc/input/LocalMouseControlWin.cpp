/*
 * Watches the physical mouse through a low-level hook, decides for each event whether it passes,
 * is swallowed or ends a block, and reports it to listeners. Swallowed movement is added to a
 * virtual position while the real cursor stays put. When a block ends, a posted task injects the
 * user's input at that position and brings the cursors back. The control class posts its requests
 * to the hook thread, where the block state and deadline are used without a lock; only the virtual
 * position has a mutex, because other threads read it.
 */
#include "zarn/protocol/rtc/input/LocalMouseControlWin.h"

#include <cmath>

#include "win32/Windows.h"
#include "zarn/base/ThreadRunnerWin.h"

namespace zarn {
namespace {

// Windows passes no user data to a hook procedure, so the hook object is found through its single
// instance.
win32::LRESULT LowLevelMouseProc(int code, win32::WPARAM wParam, win32::LPARAM lParam) {
  return LLMouseHook::Instance().HookProc(code, wParam, lParam);
}

// The mouse event of a hook message: the position, and the button with its state for button
// messages.
rtcproto::MouseEvent ToMouseEvent(win32::WPARAM message, const win32::MSLLHOOKSTRUCT& data) {
  // Both forms of the position are filled. HookProc later overwrites them with the virtual
  // position, so these raw values last only for injected events, where they are logged.
  rtcproto::MouseEvent event;
  event.mutable_position()->set_x(data.pt.x);
  event.mutable_position()->set_y(data.pt.y);
  event.set_x(data.pt.x);
  event.set_y(data.pt.y);
  int button = 0;
  bool pressed = false;
  // Each press case sets the flag and falls into its release case, which picks the button number.
  // ResetPosition maps the same numbers back: 1 left, 2 middle, 3 right, 5 and 6 the extra
  // buttons.
  switch (message) {
    case win32::WM_LBUTTONDOWN:
      pressed = true;
      [[fallthrough]];
    case win32::WM_LBUTTONUP:
      button = 1;
      break;
    case win32::WM_RBUTTONDOWN:
      pressed = true;
      [[fallthrough]];
    case win32::WM_RBUTTONUP:
      button = 3;
      break;
    case win32::WM_MBUTTONDOWN:
      pressed = true;
      [[fallthrough]];
    case win32::WM_MBUTTONUP:
      button = 2;
      break;
    case win32::WM_XBUTTONDOWN:
      pressed = true;
      [[fallthrough]];
    case win32::WM_XBUTTONUP: {
      // The extra buttons share one message; the high word of mouseData tells them apart. An
      // unknown one gives 0 and is reported like a move, without a button.
      const win32::WORD x = win32::HIWORD(data.mouseData);
      button = x == win32::XBUTTON1 ? 5 : x == win32::XBUTTON2 ? 6 : 0;
      break;
    }
    default:
      return event;
  }
  if (button == 0) return event;
  event.set_button(static_cast<rtcproto::MouseButton>(button));
  event.set_pressed(pressed);
  return event;
}

}  // namespace

LLMouseHook& LLMouseHook::Instance() {
  // Made once and never destroyed: the hook thread runs for the life of the process.
  static LLMouseHook* hook = new LLMouseHook();
  return *hook;
}

// The runner's initializer takes thread_, so thread_ must stay declared before runner_ in the
// class: members are built in declaration order. The thread is detached because nothing ever joins
// it.
LLMouseHook::LLMouseHook()
    : log_(Logger::Instance()->CreateComponent("localmouse_ll", {})),
      runner_(ThreadRunnerWin::Create("com.tevlo.localmouse.ll", thread_)) {
  thread_.detach();
}

LLMouseHook::Point LLMouseHook::VirtualPosition() const {
  std::lock_guard lock(positionMutex_);
  return virtualPosition_;
}

void LLMouseHook::SetVirtualPosition(Point position) {
  std::lock_guard lock(positionMutex_);
  virtualPosition_ = position;
}

void LLMouseHook::InstallHook(bool install) {
  if (!install) {
    if (!hook_) {
      log_->Log(Logger::Debug, "Hook is not installed");
      return;
    }
    log_->Log(Logger::Debug, "Unhooking");
    win32::UnhookWindowsHookEx(hook_);
    hook_ = nullptr;
    return;
  }
  // A second hook would overwrite the only handle to the first, which could then never be removed,
  // and events would be reported twice.
  if (hook_) {
    log_->Log(Logger::Debug, "Hook already installed");
    return;
  }
  log_->Log(Logger::Debug, "Installing hook");
  // Every mouse event of the machine waits for this thread while the hook is set.
  if (!win32::SetThreadPriority(win32::GetCurrentThread(), win32::THREAD_PRIORITY_HIGHEST))
    log_->Log(Logger::Warn, "Could not raise the hook thread's priority: {}",
              win32::GetLastError());
  // Thread id 0 hooks the whole desktop. Windows calls a low-level hook on the thread that
  // installed it, which must therefore pump messages; this is why installation has to run on the
  // hook thread.
  hook_ = win32::SetWindowsHookExW(win32::WH_MOUSE_LL, &LowLevelMouseProc,
                                   win32::GetModuleHandleW(nullptr), 0);
  if (!hook_) log_->Log(Logger::Error, "SetWindowsHookeExW failed: {}", win32::GetLastError());
  win32::POINT cursor{};
  win32::GetCursorPos(&cursor);
  const Point at{static_cast<double>(cursor.x), static_cast<double>(cursor.y)};
  // Starts the virtual position at the real cursor, so that later swallowed movement is added to a
  // current base.
  SetVirtualPosition(at);
  lastPosition_ = at;
}

void LLMouseHook::SetMouseInputBlockType(InputBlockType type) {
  // Repeating the current type would replace all the system cursors again for nothing.
  if (type == blockType_) return;
  if (type == LocalMouseInterface::NoBlock) {
    SetCursorsHidden(false);
  } else if (type >= LocalMouseInterface::BlockUntilMouseActivity &&
             type <= LocalMouseInterface::BlockAlways) {
    SetCursorsHidden(true);
  }
  blockType_ = type;
}

win32::LRESULT LLMouseHook::HookProc(int code, win32::WPARAM wParam, win32::LPARAM lParam) {
  if (code != win32::HC_ACTION) return win32::CallNextHookEx(nullptr, code, wParam, lParam);
  const auto& data = *reinterpret_cast<const win32::MSLLHOOKSTRUCT*>(lParam);
  rtcproto::MouseEvent event = ToMouseEvent(wParam, data);
  const Point position{static_cast<double>(data.pt.x), static_cast<double>(data.pt.y)};
  lastPosition_ = position;

  // Replayed input comes back through this hook marked as injected. It must pass before any block
  // is considered, or the replay would be swallowed and posted again without end.
  if (data.flags & (win32::LLMHF_INJECTED | win32::LLMHF_LOWER_IL_INJECTED)) {
    log_->Log(Logger::Debug, "Ignoring injected event: ({}, {}) button:{} pressed:{}, block:{}",
              event.position().x(), event.position().y(), static_cast<int>(event.button()),
              event.pressed(), static_cast<int>(blockType_));
    return win32::CallNextHookEx(nullptr, code, wParam, lParam);
  }

  const TimeVal now = TimeVal::Now();
  // True once the window after the last hand-back is over. An event exactly at the deadline still
  // counts as inside it and is replayed.
  const bool handedBack = unblockDeadline_ < now;
  Point virtualPosition;
  if (blockType_ == LocalMouseInterface::NoBlock && handedBack) {
    virtualPosition = position;
  } else {
    // Follow the local user's hand while the real cursor stays where the partner put it.
    win32::POINT cursor{};
    win32::GetCursorPos(&cursor);
    // The hook reports the unmoved cursor plus the hand's movement, so the difference is the
    // movement alone. With the cursor at (500, 500), events at (520, 500) and (510, 510) move the
    // virtual position to (520, 500) and then (530, 510). Reading and writing under separate locks
    // loses nothing, as only the hook thread writes.
    virtualPosition = VirtualPosition();
    virtualPosition.x += position.x - cursor.x;
    virtualPosition.y += position.y - cursor.y;
  }
  SetVirtualPosition(virtualPosition);
  event.mutable_position()->set_x(virtualPosition.x);
  event.mutable_position()->set_y(virtualPosition.y);
  event.set_x(static_cast<int32_t>(virtualPosition.x));
  event.set_y(static_cast<int32_t>(virtualPosition.y));
  log_->Log(Logger::Debug, "Event: ({}, {}) button:{} pressed:{}, block:{}", event.position().x(),
            event.position().y(), static_cast<int>(event.button()), event.pressed(),
            static_cast<int>(blockType_));

  const int button = static_cast<int>(event.button());
  const bool pressed = event.pressed();
  if (blockType_ == LocalMouseInterface::NoBlock) {
    LocalMouseEvent(event, false);
    if (handedBack) return win32::CallNextHookEx(nullptr, code, wParam, lParam);
    log_->Log(Logger::Trace, "Injecting blocked wait input");
    // Posted so that the hook returns first: injecting from inside it would make Windows call the
    // hook again before this event is finished. The position is captured by value, so each replay
    // goes to its own event's place.
    runner_->RunAsync([this, virtualPosition, button, pressed] {
      ResetPosition(virtualPosition, button, pressed);
    });
    // A nonzero result keeps the event from the rest of the system.
    return 1;
  }
  // With the click type only a press ends the block; moves and releases fall through and are
  // reported as blocked.
  if (blockType_ == LocalMouseInterface::BlockUntilMouseActivity ||
      (blockType_ == LocalMouseInterface::BlockUntilMouseClick && pressed)) {
    LocalMouseEvent(event, false);
    // The window opens here, before the posted task has run. Until Unblock clears blockType_,
    // further events still take the blocked paths.
    unblockDeadline_ = now + kHandBackWindow;
    runner_->RunAsync([this, event] { Unblock(event); });
    return 1;
  }
  LocalMouseEvent(event, true);
  return 1;
}

void LLMouseHook::SetCursorsHidden(bool hidden) {
  if (!hidden) {
    // Reloads the user's own system cursors, which undoes all the replacements at once.
    if (!win32::SystemParametersInfoW(win32::SPI_SETCURSORS, 0, nullptr, 0))
      log_->Log(Logger::Error, "SystemparametersInfoW failed: {}", win32::GetLastError());
    return;
  }
  if (!transparentCursor_) {
    uint8_t andPlane[32 * 32 / 8];
    uint8_t xorPlane[32 * 32 / 8];
    // An AND mask of ones keeps the screen pixel and an XOR mask of zeros leaves it unchanged, so
    // the cursor draws nothing. One bit per pixel makes 32 * 32 / 8 = 128 bytes per mask.
    std::fill(std::begin(andPlane), std::end(andPlane), 0xFF);
    std::fill(std::begin(xorPlane), std::end(xorPlane), 0x00);
    transparentCursor_ =
        win32::CreateCursor(win32::GetModuleHandleW(nullptr), 0, 0, 32, 32, andPlane, xorPlane);
  }
  for (const win32::DWORD id : kCursorIds) {
    // SetSystemCursor takes over and destroys the cursor it is given, so each id gets a copy and
    // the original stays usable for the next block.
    if (!win32::SetSystemCursor(win32::CopyIcon(transparentCursor_), id)) {
      log_->Log(Logger::Debug, "Could not set system cursor for {}: {:#x}", id,
                win32::GetLastError());
    }
  }
}

void LLMouseHook::ResetPosition(Point position, int button, bool pressed) {
  const int left = win32::GetSystemMetrics(win32::SM_XVIRTUALSCREEN);
  const int top = win32::GetSystemMetrics(win32::SM_YVIRTUALSCREEN);
  // Absolute coordinates run from 0 to 65535 across the virtual screen, whose origin can be
  // negative. On a 1920 pixel wide screen at 0, x = 510 becomes 510 * 65535 / 1919, truncated to
  // 17416. The lower bound of 1 prevents a division by zero.
  const int width = std::max(1, win32::GetSystemMetrics(win32::SM_CXVIRTUALSCREEN) - 1);
  const int height = std::max(1, win32::GetSystemMetrics(win32::SM_CYVIRTUALSCREEN) - 1);
  win32::INPUT input{};
  input.type = win32::INPUT_MOUSE;
  input.mi.dx = static_cast<win32::LONG>(std::trunc((position.x - left) * 65535 / width));
  input.mi.dy = static_cast<win32::LONG>(std::trunc((position.y - top) * 65535 / height));
  input.mi.dwFlags =
      win32::MOUSEEVENTF_MOVE | win32::MOUSEEVENTF_VIRTUALDESK | win32::MOUSEEVENTF_ABSOLUTE;
  if (win32::SendInput(1, &input, sizeof input) != 1) {
    log_->Log(Logger::Error, "Send input failed when reseting position: {}", win32::GetLastError());
  }
  // A plain move is complete here. For a button, a second input repeats the move with the button
  // flag added, so the press or release lands at the same place.
  if (button == 0) return;
  switch (button) {
    case 1:
      input.mi.dwFlags |= pressed ? win32::MOUSEEVENTF_LEFTDOWN : win32::MOUSEEVENTF_LEFTUP;
      break;
    case 2:
      input.mi.dwFlags |= pressed ? win32::MOUSEEVENTF_MIDDLEDOWN : win32::MOUSEEVENTF_MIDDLEUP;
      break;
    case 3:
      input.mi.dwFlags |= pressed ? win32::MOUSEEVENTF_RIGHTDOWN : win32::MOUSEEVENTF_RIGHTUP;
      break;
    case 5:
    case 6:
      input.mi.dwFlags |= pressed ? win32::MOUSEEVENTF_XDOWN : win32::MOUSEEVENTF_XUP;
      // Both extra buttons share the same flags; mouseData names the one meant.
      input.mi.mouseData = button == 5 ? win32::XBUTTON1 : win32::XBUTTON2;
      break;
    default:
      break;
  }
  if (win32::SendInput(1, &input, sizeof input) != 1) {
    log_->Log(Logger::Error, "Send input failed when reseting position: {}", win32::GetLastError());
  }
}

void LLMouseHook::Unblock(const rtcproto::MouseEvent& event) {
  log_->Log(Logger::Debug, "Unblocking mouse input");
  // Uses the latest virtual position, not the event's, since more movement may have been added
  // while this task waited. The pointer is moved before the cursors return, so it reappears where
  // the user's hand has taken it.
  ResetPosition(VirtualPosition(), static_cast<int>(event.button()), event.pressed());
  // Several events can each post an unblock before the first one runs; the later ones still replay
  // their input but do not reload the cursors.
  if (blockType_ != LocalMouseInterface::NoBlock) {
    SetCursorsHidden(false);
    blockType_ = LocalMouseInterface::NoBlock;
  }
}

LocalMouseControlWin::LocalMouseControlWin(const std::shared_ptr<Logger::LogComponent>& log)
    : log_(log->CreateChild("localmouse")),
      hook_(&LLMouseHook::Instance()),
      connections_(hook_->Runner(), "localmousecontrol") {
  // Passes the hook's events on as this object's own signal, tied to connections_ so that the
  // captured this is not used after the control is gone.
  connections_.Add(hook_->LocalMouseEvent.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::MouseEvent& event, bool blocked) {
        LocalMouseEvent(event, blocked);
      })));
}

LocalMouseControlWin::~LocalMouseControlWin() {
  // The task may run after this object is destroyed, so it captures the hook, which lives as long
  // as the process, and not this. The two setters below do the same.
  LLMouseHook* hook = hook_;
  hook_->Runner()->RunAsync([hook] { hook->InstallHook(false); });
  connections_.DisconnectAll(true);
}

void LocalMouseControlWin::SetMonitorLocalMouse(bool monitor) {
  LLMouseHook* hook = hook_;
  hook_->Runner()->RunAsync([hook, monitor] { hook->InstallHook(monitor); });
}

// Posted to the same runner as the monitor request, so a caller that asks for monitoring and then
// a block gets them in that order.
void LocalMouseControlWin::SetInputBlockType(InputBlockType type) {
  LLMouseHook* hook = hook_;
  hook_->Runner()->RunAsync([hook, type] { hook->SetMouseInputBlockType(type); });
}

LocalMouseInterface::Point LocalMouseControlWin::GetLocalMousePosition() {
  // Read directly without posting, so requests still waiting on the hook thread are not reflected
  // yet.
  return hook_->VirtualPosition();
}

}  // namespace zarn
