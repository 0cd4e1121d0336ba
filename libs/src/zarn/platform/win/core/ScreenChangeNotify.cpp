#include "zarn/platform/win/core/ScreenChangeNotify.h"

#include "win32/Messages.h"
#include "zarn/base/BroadcastWindow.h"
#include "zarn/base/ThreadRunnerWin.h"

namespace zarn {

ScreenChangeNotifyWin::ScreenChangeNotifyWin(const LogComponentPtr& parent)
    : log_(parent->CreateChild("screenchange")), connections_(nullptr, "screenchange") {}

ScreenChangeNotifyWin::~ScreenChangeNotifyWin() {
  started_ = false;
  // Waits for a slot running on the broadcast thread, which still uses this object.
  connections_.DisconnectAll(true);
}

void ScreenChangeNotifyWin::Start() {
  if (started_) return;
  started_ = true;
  BroadcastWindow& window = ThreadRunnerWin::GetBroadcastRunner()->GetBroadcastWindow();
  connections_.Add(window.WindowMessage.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_,
      [this](win32::HWND, win32::UINT message, win32::WPARAM, win32::LPARAM, win32::LRESULT&) {
        if (message != win32::WM_DISPLAYCHANGE) return;
        // Screen capture listens to the first signal to pause while the screens change.
        ScreenChanged();
        DisplayChanged();
      })));
}

void ScreenChangeNotifyWin::Stop() {
  started_ = false;
  connections_.DisconnectAll(true);
}

}  // namespace zarn
