#include "win32/WinEventNotifier.h"

#include <QSocketNotifier>

#include "win32/internal/HandleTable.h"

namespace win32 {

WinEventNotifier::WinEventNotifier(QObject* parent) : QObject(parent) {}

WinEventNotifier::WinEventNotifier(HANDLE handle, QObject* parent) : QObject(parent) {
  setHandle(handle);
}

WinEventNotifier::~WinEventNotifier() = default;

void WinEventNotifier::setHandle(HANDLE handle) {
  setEnabled(false);
  if (socket_) {
    // Possibly inside its own signal: let the event loop delete it.
    socket_->deleteLater();
    socket_ = nullptr;
  }
  object_.reset();
  handle_ = handle;
}

bool WinEventNotifier::isEnabled() const { return socket_ && socket_->isEnabled(); }

void WinEventNotifier::setEnabled(bool enable) {
  if (!enable) {
    if (socket_) socket_->setEnabled(false);
    return;
  }
  if (!socket_) {
    object_ = detail::FindHandle(handle_);
    if (!object_ || object_->WaitFd() < 0) {
      object_.reset();
      return;
    }
    socket_ = new QSocketNotifier(object_->WaitFd(), QSocketNotifier::Read, this);
    connect(socket_, &QSocketNotifier::activated, this, [this] { OnReadable(); });
  }
  socket_->setEnabled(true);
}

void WinEventNotifier::OnReadable() {
  // The object may have been taken by another waiter in the meantime: then nothing happened.
  if (object_ && object_->TryAcquire()) Q_EMIT activated(handle_);
}

}  // namespace win32
