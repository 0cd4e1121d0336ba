/*
 * Builds a small see-through window around one rich-text label. The constructor does all the work,
 * and its order matters: window flags and attributes come first, then the widgets, then show(),
 * and only then the calls that act on the native window. Other code reaches the text through
 * Label().
 */
#include "zarn/display/DisplayWatermarkQt.h"

#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QWidget>

#include "zarn/display/TopmostWindow.h"

namespace zarn {

namespace {
constexpr const char* kTransparent = "background: rgba(255, 255, 255, 0);";
// Bits of the window type that must not survive (sheet, popup and cover-window bits), so the
// window stays a plain top-level window whatever flags it started with.
constexpr int kWindowTypeBitsCleared = 0x4c;
}  // namespace

struct DisplayWatermarkQt::Ui {
  QWidget* centralWidget = nullptr;  // owned by the window
  QLabel* label = nullptr;           // owned by the central widget
};

DisplayWatermarkQt::DisplayWatermarkQt() : QMainWindow(nullptr, Qt::WindowFlags()), ui_(new Ui) {
  setWindowFlags(windowFlags() & ~Qt::WindowFlags(kWindowTypeBitsCleared));
  // Set before show(), because setWindowFlags hides a window that is already visible.
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                 Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);

  if (objectName().isEmpty()) setObjectName("DisplayWatermarkQt");
  resize(100, 100);
  setAutoFillBackground(false);
  setStyleSheet(kTransparent);
  ui_->centralWidget = new QWidget(this);
  ui_->centralWidget->setObjectName("centralwidget");
  ui_->centralWidget->setStyleSheet(kTransparent);
  ui_->label = new QLabel(ui_->centralWidget);
  ui_->label->setObjectName("label");
  // The central widget has no layout, so the label keeps this size when the window is resized.
  ui_->label->setGeometry(QRect(0, 0, 100, 100));
  ui_->label->setTextFormat(Qt::RichText);
  ui_->label->setTextInteractionFlags(Qt::NoTextInteraction);
  setCentralWidget(ui_->centralWidget);
  setWindowTitle(QCoreApplication::translate("DisplayWatermarkQt", "MainWindow"));
  ui_->label->setText(QCoreApplication::translate("DisplayWatermarkQt", "Watermark"));
  // Creates the native window; the two calls below return without effect while there is none.
  show();
  AddToolTopmostStyles(this);
  RaiseTopmost(this);

  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(1.0);
  shadow->setColor(QColor("#202020"));
  shadow->setOffset(1.0, 1.0);
  ui_->label->setGraphicsEffect(shadow);
}

// Defined here because unique_ptr needs the complete Ui; the widgets themselves are deleted by
// their Qt parents.
DisplayWatermarkQt::~DisplayWatermarkQt() = default;

QLabel* DisplayWatermarkQt::Label() const { return ui_->label; }

}  // namespace zarn
