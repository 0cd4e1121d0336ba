/*
 * Loads the tray's resources, refills the tray menu and decides what a title bar press does. The
 * functions don't depend on each other, and the only state kept is the flag that the resources are
 * loaded.
 */
#include "TrayMenu.h"

#include <QMenu>

#include "win32/Messages.h"

// The pictures live in this static library: the linker keeps them only when asked.
static void InitTrayResourcesOnce() { Q_INIT_RESOURCE(tray); }

void InitTrayResources() {
  // A local static is initialised on the first call only; the comma operator turns the void call
  // into its value.
  static const bool loaded = (InitTrayResourcesOnce(), true);
  (void)loaded;
}

void FillTrayMenu(QMenu* menu, QAction* show, QMenu* connections, QAction* stop, QAction* exit,
                  bool hasConnections, bool presenting) {
  // clear() also deletes actions that the menu itself owns, so show, stop and exit need another
  // owner to survive a refill.
  menu->clear();
  menu->addAction(show);
  if (hasConnections || presenting) {
    menu->addSeparator();
    if (hasConnections) menu->addMenu(connections);
    if (presenting) menu->addAction(stop);
  }
  menu->addSeparator();
  menu->addAction(exit);
}

TitleBarPress TitleBarPressAction(uint32_t message, uintptr_t hitTest, bool presenting,
                                  bool partnerHoldsFocus) {
  if (message != win32::WM_NCLBUTTONDOWN && message != win32::WM_NCRBUTTONDOWN &&
      message != win32::WM_NCMBUTTONDOWN)
    return TitleBarPress::Default;
  if (!presenting || !partnerHoldsFocus) return TitleBarPress::Default;
  switch (hitTest) {
    case win32::HTMINBUTTON:
      return TitleBarPress::Minimize;
    case win32::HTMAXBUTTON:
      return TitleBarPress::Maximize;
    case win32::HTCLOSE:
      return TitleBarPress::Close;
    case win32::HTSYSMENU:
    case win32::HTHELP:
      return TitleBarPress::Swallow;
    default:
      return TitleBarPress::Default;
  }
}
