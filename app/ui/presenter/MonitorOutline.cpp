#include "MonitorOutline.h"

#include <QCoreApplication>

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
  show();
  zarn::AddToolTopmostStyles(this);
}

MonitorOutline::~MonitorOutline() = default;
