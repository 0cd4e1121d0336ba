#include "MonitorOutline.h"

#include <QCoreApplication>

#include "WindowShape.h"
#include "zarn/display/TopmostWindow.h"

MonitorOutline::MonitorOutline(QWidget* parent) : QMainWindow(parent) {
  setObjectName("MonitorOutline");
  resize(640, 480);
  auto* central = new QWidget(this);
  central->setObjectName("centralwidget");
  central->setStyleSheet("border: 50px solid limegreen;\nbackground: rgba(0, 0, 0, 128);");
  setCentralWidget(central);
  setWindowTitle(QCoreApplication::translate("MonitorOutline", "MainWindow"));

  zarn::SetFloatingWindowFlags(
      this, Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  central->hide();
  // Without a compositor a window's transparent pixels show black: the veiled outline is shaped
  // to nothing it draws, so it stays invisible although mapped. (Mapped now, not when first
  // highlighted: mapping a window while the displays menu is open would close the menu.)
  ShapeToDrawnPixels(this);
  show();
  zarn::AddToolTopmostStyles(this);
}

MonitorOutline::~MonitorOutline() = default;

void MonitorOutline::SetHighlighted(bool highlighted) {
  centralWidget()->setVisible(highlighted);
  ShapeToDrawnPixels(this);
}

bool MonitorOutline::IsHighlighted() const { return !centralWidget()->isHidden(); }
