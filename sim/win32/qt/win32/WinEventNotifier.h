#pragma once

// Watches a waitable object from a Qt thread's event loop, as QWinEventNotifier does on Windows:
// `activated` is emitted on the notifier's thread each time the object becomes signalled, and
// the wait that notices it takes the signal of an auto-reset event.

#include <QObject>
#include <memory>

#include "win32/Types.h"

class QSocketNotifier;

namespace win32 {

namespace detail {
class KernelObject;
}

class WinEventNotifier : public QObject {
  Q_OBJECT

 public:
  explicit WinEventNotifier(QObject* parent = nullptr);
  WinEventNotifier(HANDLE handle, QObject* parent = nullptr);
  ~WinEventNotifier() override;

  // Disables the notifier before watching another handle.
  void setHandle(HANDLE handle);
  HANDLE handle() const { return handle_; }
  bool isEnabled() const;
  void setEnabled(bool enable);

 Q_SIGNALS:
  void activated(HANDLE hEvent);

 private:
  void OnReadable();

  HANDLE handle_ = nullptr;
  // Keeps the object (and its descriptor) alive while it is watched.
  std::shared_ptr<detail::KernelObject> object_;
  QSocketNotifier* socket_ = nullptr;  // a child of this notifier
};

}  // namespace win32

// Handles are opaque pointers: Qt must not look into what they point to.
Q_DECLARE_OPAQUE_POINTER(win32::HANDLE)
