/*
 * Shows a floating marker, a pointer picture with an optional name, at desktop points given in
 * physical pixels. MoveTo converts each point with LogicalFromPhysical and places the window so
 * that hotSpot_ lies on it; SetPointerImage swaps picture and hot spot while keeping that point
 * fixed. Changes to name, colour, picture or opacity refresh the window's shape, because its
 * outline follows the drawn pixels. With autoHide set, Show and MoveTo push a deadline forward,
 * and a single timer task starts the fade of the name once that deadline has passed.
 */
#include "PointerOverlayQt.h"

#include <fmt/format.h>

#include <QBitmap>
#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <cmath>
#include <limits>

#include "WindowShape.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/display/TopmostWindow.h"
#include "zarn/graphics/BitmapBuffer.h"

// The pointer pictures live in this library's resources; a static library's resources are
// registered only when something names them.
static void InitPresenterResources() { Q_INIT_RESOURCE(presenter); }

namespace {

constexpr const char* kContext = "PointerOverlayQt";
constexpr int kAutoHideMs = 3000;
constexpr int kFadeMs = 1000;

// Q_INIT_RESOURCE sits in a global function because it declares its initialiser in the enclosing
// scope and would not link from inside this namespace. The static local runs it just once.
void EnsureResources() {
  static const bool done = (InitPresenterResources(), true);
  (void)done;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry, const char* style) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setGeometry(geometry);
  label->setStyleSheet(style);
  return label;
}

// Truncated toward zero; false for values no window position can have.
bool ToCoordinate(double value, int* out) {
  // Coordinates and hot spots stay below 2^30 in magnitude, so their difference in MoveTo still
  // fits an int. The check comes before the cast because casting an out-of-range double to int is
  // undefined.
  constexpr double kLimit = 1 << 30;
  if (!std::isfinite(value) || value <= -kLimit || value >= kLimit) return false;
  *out = static_cast<int>(value);
  return true;
}

std::vector<ScreenScale> QtScreens() {
  std::vector<ScreenScale> screens;
  // The primary screen goes first because LogicalFromPhysical falls back to the first entry.
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) screens.push_back({primary->geometry(), primary->devicePixelRatio()});
  for (QScreen* screen : QGuiApplication::screens())
    if (screen != primary) screens.push_back({screen->geometry(), screen->devicePixelRatio()});
  return screens;
}

}  // namespace

void SetLabelPixmapHiDpi(QLabel* label, const QPixmap& pixmap) {
  // Reads the label's current size, so its geometry must be set first: a 24 x 24 label gets at
  // most 48 x 48 pixels, which ratio 2 draws at 24 x 24 again.
  QPixmap scaled = pixmap.scaled(label->width() * 2, label->height() * 2, Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(2);
  label->setPixmap(scaled);
}

QPixmap CreatePartnerPointerPixmap(const QColor& colour) {
  EnsureResources();
  QPixmap pixmap(QStringLiteral(":/res/pointer-outline.png"));
  // The mask is set where the picture is exactly opaque white. Drawing a QBitmap paints its set
  // bits in the pen colour and skips the others, so near-white edge pixels keep their shade.
  const QBitmap mask = pixmap.createMaskFromColor(QColor(255, 255, 255, 255), Qt::MaskOutColor);
  {
    QPainter painter(&pixmap);
    painter.setPen(colour);
    painter.drawPixmap(pixmap.rect(), mask, mask.rect());
  }
  const int width = pixmap.width();
  auto* shadow = new QGraphicsDropShadowEffect;
  // The shadow grows with the picture: a width of 32 gives offset (2, 4) and blur radius 8.
  shadow->setOffset(width / 16, width / 8);
  shadow->setBlurRadius(width / 4);
  QGraphicsScene scene;
  auto* item = scene.addPixmap(pixmap);
  item->setGraphicsEffect(shadow);  // the item owns the effect, the scene the item
  QPixmap result(pixmap.size());
  // A new pixmap's content is undefined, so it is cleared before the scene is drawn over it.
  result.fill(Qt::transparent);
  QPainter painter(&result);
  scene.render(&painter, QRectF(0, 0, width, pixmap.height()), QRectF(), Qt::KeepAspectRatio);
  return result;
}

QPoint LogicalFromPhysical(double x, double y, const std::vector<ScreenScale>& screens) {
  const ScreenScale* on = screens.empty() ? nullptr : &screens.front();
  for (const ScreenScale& screen : screens) {
    const QRect& g = screen.geometry;
    // Half-open bounds: geometry 0..960 at ratio 2 covers physical x from 0 up to, but not
    // including, 1920. The first match wins, and a NaN matches no screen.
    if (x >= g.left() && y >= g.top() && x < g.left() + g.width() * screen.ratio &&
        y < g.top() + g.height() * screen.ratio) {
      on = &screen;
      break;
    }
  }
  const double ratio = on && on->ratio > 0 ? on->ratio : 1.0;
  const double originX = on ? on->geometry.left() : 0.0;
  const double originY = on ? on->geometry.top() : 0.0;
  int lx = 0;
  int ly = 0;
  // INT_MIN in both coordinates marks a point that cannot be placed; ToCoordinate never yields
  // that value, so it cannot be mistaken for a real position.
  if (!ToCoordinate(originX + (x - originX) / ratio, &lx) ||
      !ToCoordinate(originY + (y - originY) / ratio, &ly))
    return QPoint(std::numeric_limits<int>::min(), std::numeric_limits<int>::min());
  return QPoint(lx, ly);
}

PointerOverlayQt::PointerOverlayQt(zarn::ThreadRunner* runner)
    : QMainWindow(nullptr, Qt::WindowFlags()),
      autoHideTimer_(runner ? runner : zarn::ThreadRunnerQt::Current()),
      fade_(std::make_unique<QPropertyAnimation>()) {
  EnsureResources();
  setObjectName(kContext);
  resize(235, 56);
  QFont bold = font();
  bold.setBold(true);
  bold.setWeight(75);
  setFont(bold);
  setStyleSheet("QLabel { background-color:none; border-width: 2px;\nborder-radius: 10px;\n}");
  centralWidget_ = new QWidget(this);
  centralWidget_->setObjectName("centralwidget");
  pointerIconLabel_ = MakeLabel(centralWidget_, "pointerIconLabel", QRect(0, 0, 24, 24),
                                "QLabel { background-color:none; color : white; }");
  nameLabel_ = MakeLabel(centralWidget_, "label", QRect(30, 20, 181, 16),
                         "QLabel {\n\tfont-size: 10pt;\n\tborder: 4px solid white;\n\t"
                         "border-radius: 5px;\n\tbackground-color:black;\n\tcolor : white;\n }");
  nameLabel_->setFont(bold);
  // Plain text keeps a name that contains markup from being rendered as rich text.
  nameLabel_->setTextFormat(Qt::PlainText);
  pointerOutlineIconLabel_ =
      MakeLabel(centralWidget_, "pointerOutlineIconLabel", QRect(0, 0, 24, 24),
                "QLabel { background-color:none; color : white; }");
  setCentralWidget(centralWidget_);
  setWindowTitle(QCoreApplication::translate(kContext, "MainWindow"));
  pointerIconLabel_->setText(QCoreApplication::translate(kContext, "Pointer"));
  nameLabel_->setText(QCoreApplication::translate(kContext, "Name"));
  pointerOutlineIconLabel_->setText(QCoreApplication::translate(kContext, "Pointer"));

  zarn::SetFloatingWindowFlags(
      this, Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_TranslucentBackground);

  // Hides the placeholder text. The label keeps its 181 x 16 geometry, which the Relayout below
  // still counts.
  SetName(std::string());
  SetLabelPixmapHiDpi(pointerIconLabel_, QPixmap(QStringLiteral(":/res/pointer-body.png")));
  SetLabelPixmapHiDpi(pointerOutlineIconLabel_,
                      QPixmap(QStringLiteral(":/res/pointer-outline.png")));
  Relayout();

  opacity_ = new QGraphicsOpacityEffect;
  opacity_->setOpacity(1.0);
  nameLabel_->setGraphicsEffect(opacity_);  // the label owns the effect from here on
  // The animation drives the effect on the name label alone, so the pointer pictures stay opaque.
  fade_->setTargetObject(opacity_);
  fade_->setPropertyName("opacity");
  fade_->setDuration(kFadeMs);
  fade_->setStartValue(1.0);
  fade_->setEndValue(0.0);
  fade_->setEasingCurve(QEasingCurve::OutCurve);
  // Without a compositor the fading label leaves the shape once it is mostly transparent.
  connect(fade_.get(), &QPropertyAnimation::valueChanged, this,
          [this] { ShapeToDrawnPixels(this); });
}

PointerOverlayQt::~PointerOverlayQt() {
  // The pending task captures this and reaches fade_, which is destroyed before autoHideTimer_, so
  // it is cancelled first.
  autoHideTimer_.Cancel();
  fade_->stop();
}

void PointerOverlayQt::Show(bool visible) {
  if (!visible) {
    hide();
    return;
  }
  zarn::RaiseTopmost(this);
  ShapeToDrawnPixels(this);
  show();
  zarn::AddToolTopmostStyles(this);
  zarn::RaiseTopmost(this);
  // Showing starts the countdown too, so a name fades even if the pointer never moves.
  if (autoHide) RestartAutoHide();
}

void PointerOverlayQt::SetName(const std::string& name) {
  if (name.empty()) {
    // The window keeps its size here; only the shape is refreshed without the name.
    nameLabel_->hide();
    ShapeToDrawnPixels(this);
    return;
  }
  nameLabel_->show();
  nameLabel_->setText(QStringLiteral(" ") + QString::fromStdString(name));
  // The label must take the size of its new text before Relayout reads it.
  nameLabel_->adjustSize();
  Relayout();
}

void PointerOverlayQt::MoveTo(const zarn::VUduvaV<double>& point) {
  // Other top-most windows may have come over it since: back to the top of the band, where the
  // move leaves it (Qt's move does not change the stacking).
  if (isVisible()) zarn::RaiseTopmost(this);
  if (autoHide) {
    fade_->stop();
    opacity_->setOpacity(1.0);
  }
  const QPoint at = LogicalFromPhysical(point.x, point.y, QtScreens());
  // Testing x is enough, since a rejected point has INT_MIN in both coordinates. The window then
  // stays put, though the label is still restored and the countdown restarted.
  if (at.x() != std::numeric_limits<int>::min()) {
    move(at - hotSpot_);
  }
  if (autoHide) RestartAutoHide();
}

void PointerOverlayQt::SetColor(const zarn::RgbaColor& color) {
  centralWidget_->setStyleSheet(QString::fromStdString(fmt::format(
      "            border: 2px solid rgba({},{},{},{});            border-radius: 0px;",
      zarn::ColorComponentByte(color.red), zarn::ColorComponentByte(color.green),
      zarn::ColorComponentByte(color.blue), zarn::ColorComponentByte(color.alpha))));
  ShapeToDrawnPixels(this);
}

void PointerOverlayQt::SetPointerImage(
    const zarn::MousePointerCapturerInterface::PointerImage& image) {
  const auto& storage = image.image.GetStorage();
  const zarn::Rect visible = image.image.GetVisibleRect();
  if (!storage || visible.width <= 0 || visible.height <= 0) return;
  const auto plane = zarn::ARGB8Access::FromRegion(*storage, visible);
  // A row must hold at least width * 4 bytes, or QImage would read past it; the product is formed
  // in 64 bits so that it cannot overflow.
  if (!plane || !plane->Data() || plane->Stride() < int64_t{visible.width} * 4 ||
      plane->Stride() > std::numeric_limits<int>::max())
    return;
  // A scale that is not finite or lies below 1 counts as 1, so the divisions below are always
  // defined.
  const double scale = std::isfinite(image.scale) && image.scale >= 1.0f ? image.scale : 1.0;
  // Wrapped without copying, row by row at the storage's own stride. The bytes run blue, green,
  // red, alpha: Qt's premultiplied ARGB32 in memory on this little-endian machine.
  QImage wrapped(plane->Data(), visible.width, visible.height,
                 static_cast<qsizetype>(plane->Stride()), QImage::Format_ARGB32_Premultiplied);
  wrapped.setDevicePixelRatio(scale);
  const QPixmap pixmap = QPixmap::fromImage(wrapped);  // copies the pixels
  // The label takes the logical size, cut to whole pixels: 10 x 6 pixels at scale 2 become 5 x 3.
  pointerIconLabel_->resize(static_cast<int>(pixmap.width() / pixmap.devicePixelRatio()),
                            static_cast<int>(pixmap.height() / pixmap.devicePixelRatio()));
  pointerIconLabel_->setPixmap(pixmap);
  // Must precede Relayout, which sizes the window to the icon alone once this label is hidden.
  pointerOutlineIconLabel_->hide();
  Relayout();
  int hx = 0;
  int hy = 0;
  if (!ToCoordinate(image.hotspotX / scale, &hx) || !ToCoordinate(image.hotspotY / scale, &hy))
    return;
  const QPoint hot(hx, hy);
  // Keeps the tip still: at (598, 299) with hot spot (2, 1), a new hot spot (6, 4) moves the
  // window to (594, 296), and the tip stays at (600, 300).
  move(pos() + hotSpot_ - hot);
  hotSpot_ = hot;
}

void PointerOverlayQt::Relayout() {
  const QSize icon = pointerIconLabel_->size();
  // isHidden reports an explicit hide of the label itself; isVisible would also be false while the
  // whole window is hidden.
  if (pointerOutlineIconLabel_->isHidden()) {
    setFixedSize(icon);
  } else {
    setFixedSize(icon.width() + nameLabel_->width(), icon.height() + nameLabel_->height());
  }
  pointerIconLabel_->move(0, 0);
  nameLabel_->move(icon.width(), icon.height());
  ShapeToDrawnPixels(this);
}

double PointerOverlayQt::LabelOpacity() const { return opacity_->opacity(); }

void PointerOverlayQt::OnAutoHide() { fade_->start(); }

void PointerOverlayQt::RestartAutoHide() {
  const zarn::TimeVal delay = zarn::TimeVal::FromMilliseconds(kAutoHideMs);
  // With a task already pending only the deadline moves; the task compares it with the clock when
  // it runs.
  autoHideDue_ = zarn::TimeVal::Now() + delay;
  if (!autoHidePending_) ArmAutoHide(delay);
}

void PointerOverlayQt::ArmAutoHide(const zarn::TimeVal& delay) {
  autoHidePending_ = true;
  autoHideTimer_.RunAsync(
      [this] {
        // Cleared before ArmAutoHide can set it again; clearing it afterwards would let the next
        // move queue a second task.
        autoHidePending_ = false;
        const zarn::TimeVal now = zarn::TimeVal::Now();
        // Moves at 0 and 2000 ms: the task armed at 0 runs at 3000, finds the deadline at 5000,
        // waits another 2000 and then starts the fade.
        if (now < autoHideDue_) {
          ArmAutoHide(zarn::TimeVal::Until(autoHideDue_, now));
        } else {
          OnAutoHide();
        }
      },
      delay);
}
