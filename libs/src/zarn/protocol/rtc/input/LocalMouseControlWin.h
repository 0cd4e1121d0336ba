#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "win32/Cursors.h"
#include "win32/Input.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/input/LocalMouseInterface.h"

namespace zarn {

// The process's one low-level mouse hook, on its own message-pump thread
// "com.tevlo.localmouse.ll". It reports the physical mouse, and while a block is in force it
// swallows physical input and keeps a virtual position that follows the local user's hand;
// handing control back replays the user's input there. Injected input (the partners') is never
// blocked or reported. Everything but Instance and VirtualPosition runs on the hook thread; the
// hook procedure only decides and posts the slow work (replay, cursor changes).
class LLMouseHook {
 public:
  using InputBlockType = LocalMouseInterface::InputBlockType;
  using Point = LocalMouseInterface::Point;
  // Physical input within this long after a hand-back is replayed at the virtual position.
  static constexpr TimeVal kHandBackWindow = TimeVal(0, 150000);
  // The system cursors replaced by the transparent one while blocked, in this order.
  static constexpr win32::DWORD kCursorIds[] = {32512, 32513, 32514, 32515, 32516, 32640,
                                                32641, 32642, 32643, 32644, 32645, 32646,
                                                32648, 32647, 32651, 32649, 32650};

  static LLMouseHook& Instance();
  ThreadRunner* Runner() const { return runner_; }

  void InstallHook(bool install);
  void SetMouseInputBlockType(InputBlockType type);
  win32::LRESULT HookProc(int code, win32::WPARAM wParam, win32::LPARAM lParam);
  void SetCursorsHidden(bool hidden);
  void ResetPosition(Point position, int button, bool pressed);
  void Unblock(const rtcproto::MouseEvent& event);

  // Where the local user's pointer would be; both coordinates from one write, from any thread.
  Point VirtualPosition() const;

  signals::signal<void(const rtcproto::MouseEvent&, bool)> LocalMouseEvent;

 private:
  LLMouseHook();
  void SetVirtualPosition(Point position);

  std::shared_ptr<Logger::LogComponent> log_;
  InputBlockType blockType_ = LocalMouseInterface::NoBlock;
  win32::HHOOK hook_ = nullptr;
  win32::HCURSOR transparentCursor_ = nullptr;
  std::thread thread_;
  ThreadRunner* runner_ = nullptr;
  TimeVal unblockDeadline_;
  mutable std::mutex positionMutex_;
  Point virtualPosition_;
  Point lastPosition_;
};

// The desktop proxy's local mouse: the process's hook, driven from any thread by posting to the
// hook thread; its events are re-emitted on the hook thread while the control lives.
class LocalMouseControlWin : public LocalMouseInterface {
 public:
  explicit LocalMouseControlWin(const std::shared_ptr<Logger::LogComponent>& log);
  ~LocalMouseControlWin() override;

  void SetMonitorLocalMouse(bool monitor) override;
  void SetInputBlockType(InputBlockType type) override;
  Point GetLocalMousePosition() override;

 private:
  std::shared_ptr<Logger::LogComponent> log_;
  LLMouseHook* hook_;
  SignalConnections connections_;
};

}  // namespace zarn
