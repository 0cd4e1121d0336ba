#pragma once

#include <cstdint>

class QAction;
class QMenu;

// Loads the tray's pictures and the unknown user's picture into the resource tree (once).
void InitTrayResources();

// Refills the tray menu: the show action; while anybody is connected or being presented to, a
// separator, the connections submenu (when it lists somebody) and the stop action (while
// presenting); then a separator and the exit action.
void FillTrayMenu(QMenu* menu, QAction* show, QMenu* connections, QAction* stop, QAction* exit,
                  bool hasConnections, bool presenting);

// What a press on the main window's title bar does while a remote partner may drive the pointer.
enum class TitleBarPress { Default, Minimize, Maximize, Close, Swallow };

// For a Windows message `message` with hit-test code `hitTest`: while a partner of a running
// presentation holds the pointer, the title bar's buttons act at once on the press (the system's
// own tracking of the button would wait for the partner's release), and the system menu and help
// buttons do nothing. Anything else, and any press while the presenter holds the pointer, is left
// to the system.
TitleBarPress TitleBarPressAction(uint32_t message, uintptr_t hitTest, bool presenting,
                                  bool partnerHoldsFocus);
