#include "MonitorOutline.h"

#include <QCoreApplication>

#include "zarn/display/TopmostWindow.h"

namespace {
// Bits of the window type that must not survive (sheet, popup and cover-window bits), so the
// window stays a plain top-level window even with a parent.
constexpr int kWindowTypeBitsCleared = 0x4c;
}  // namespace

MonitorOutline::MonitorOutline(QWidget* parent) : QMainWindow(parent) {
  setObjectName("MonitorOutline");
  resize(640, 480);
  auto* central = new QWidget(this);
  central->setObjectName("centralwidget");
  central->setStyleSheet("border: 50px solid limegreen;\nbackground: rgba(0, 0, 0, 128);");
  setCentralWidget(central);
  setWindowTitle(QCoreApplication::translate("MonitorOutline", "MainWindow"));

  setWindowFlags(windowFlags() & ~Qt::WindowFlags(kWindowTypeBitsCleared));
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                 Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  central->hide();
  show();
  zarn::AddToolTopmostStyles(this);
}

MonitorOutline::~MonitorOutline() = default;
