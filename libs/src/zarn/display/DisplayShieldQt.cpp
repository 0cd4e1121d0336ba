#include "zarn/display/DisplayShieldQt.h"

#include <QCoreApplication>
#include <QPainter>
#include <QWidget>

#include "win32/Errors.h"
#include "win32/Gdi.h"
#include "win32/Messages.h"
#include "zarn/display/TopmostWindow.h"

namespace zarn {

namespace {
// Bits of the window type that must not survive (sheet, popup and cover-window bits), so the
// window stays a plain top-level window whatever flags it started with.
constexpr int kWindowTypeBitsCleared = 0x4c;
}  // namespace

struct DisplayShieldQt::Ui {
  QWidget* centralWidget = nullptr;  // owned by the window
};

DisplayShieldQt::DisplayShieldQt(const LogComponentPtr& logger)
    : QMainWindow(nullptr, Qt::WindowFlags()), log_(logger->CreateChild("dshield")), ui_(new Ui) {
  if (objectName().isEmpty()) setObjectName("DisplayShieldQt");
  resize(481, 202);
  setStyleSheet(QString());
  ui_->centralWidget = new QWidget(this);
  ui_->centralWidget->setObjectName("centralwidget");
  ui_->centralWidget->setStyleSheet("background: black;");
  setCentralWidget(ui_->centralWidget);
  setWindowTitle(QCoreApplication::translate("DisplayShieldQt", "MainWindow"));

  setWindowFlags(windowFlags() & ~Qt::WindowFlags(kWindowTypeBitsCleared));
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                 Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);

  // Left out of capture before it is first shown, so no frame the viewer gets holds the shield:
  // the native window is made (not shown) for its styles and affinity first.
  const auto hwnd = reinterpret_cast<win32::HWND>(winId());
  if (testAttribute(Qt::WA_WState_Created)) {
    AddToolTopmostStyles(this);
    win32::SetLastError(0);
    excludedFromCapture_ = win32::SetWindowDisplayAffinity(hwnd, win32::WDA_EXCLUDEFROMCAPTURE);
    if (!excludedFromCapture_) captureExclusionError_ = win32::GetLastError();
  }
  show();
  RaiseTopmost(this);
}

DisplayShieldQt::~DisplayShieldQt() = default;

void DisplayShieldQt::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
}

bool DisplayShieldQt::nativeEvent(const QByteArray& eventType, void* message, long* result) {
  if (eventType == "windows_generic_MSG") {
    const auto* msg = static_cast<const win32::MSG*>(message);
    if (msg->message == win32::WM_ERASEBKGND) {
      win32::RECT client{};
      win32::GetClientRect(msg->hwnd, &client);
      win32::FillRect(reinterpret_cast<win32::HDC>(msg->wParam), &client,
                      static_cast<win32::HBRUSH>(win32::GetStockObject(win32::BLACK_BRUSH)));
      *result = 1;
      return true;
    }
  }
  return QMainWindow::nativeEvent(eventType, message, result);
}

}  // namespace zarn
