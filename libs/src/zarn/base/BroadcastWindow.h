#pragma once

#include <memory>

#include "win32/Messages.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"

namespace zarn {

// A hidden top-level window that turns every message it receives into a signal, so that
// broadcast messages (power, session and display changes) reach whoever connects. It lives on
// its message-pump runner's thread; slots run there, inside the window procedure, and may set
// the result.
class BroadcastWindow {
 public:
  using MessageSignal = signals::signal<void(win32::HWND, win32::UINT, win32::WPARAM, win32::LPARAM,
                                             win32::LRESULT& result)>;

  explicit BroadcastWindow(const std::shared_ptr<Logger::LogComponent>& owner_log);
  // Destroys the window and disconnects every slot, waiting for calls in flight.
  virtual ~BroadcastWindow();

  // Creates the window on the calling thread (the runner's); true when it exists.
  bool Create();
  win32::HWND Window() const { return window_; }

  MessageSignal WindowMessage;

 private:
  static win32::LRESULT WindowProc(win32::HWND hwnd, win32::UINT message, win32::WPARAM wparam,
                                   win32::LPARAM lparam);

  std::shared_ptr<Logger::LogComponent> log_;
  win32::HWND window_ = nullptr;
};

}  // namespace zarn
