#include "AgentFont.h"

#include <QFont>
#include <QWidget>

namespace {

constexpr char kAgentFamily[] = "DejaVu Sans Condensed";

// Set on each widget itself: a font a widget only inherits is given up when its window is made
// a tool window (the agent's window in the tray) and falls back to the application's.
void SetFamily(QWidget* widget) {
  QFont font = widget->font();
  font.setFamily(QString::fromLatin1(kAgentFamily));
  widget->setFont(font);
}

}  // namespace

void UseAgentFont(QWidget* window) {
  SetFamily(window);
  for (QWidget* widget : window->findChildren<QWidget*>()) SetFamily(widget);
}
