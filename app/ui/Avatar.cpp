/*
 * Paints a user's round picture in one of two ways: a photo clipped to a circle, or a letter on a
 * coloured disc. The setters record the new state in Private and call update(); paintEvent draws
 * from that state later. The photo is kept at full size beside its scaled pixmap, so a later
 * SetSize scales from the original and loses no detail.
 */
#include "Avatar.h"

#include <QPainter>
#include <QPainterPath>

#include "ThemeColors.h"

namespace {

enum Mode : int { kImage = 0, kLetter = 2 };

QColor ToQColor(const ThemeColor& color) {
  return QColor::fromRgbF(color.red, color.green, color.blue, color.alpha);
}

}  // namespace

struct Avatar::Private {
  int diameter = 40;
  int mode = kLetter;
  QChar letter{0};
  QImage image;
  QPixmap scaled;

  // Runs after a change of image or diameter, in either order; with no photo yet there is nothing
  // to scale.
  void Rescale() {
    if (image.isNull()) return;
    scaled = QPixmap::fromImage(
        image.scaled(diameter, diameter, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  }
};

Avatar::Avatar(QWidget* parent) : QWidget(parent), d_(std::make_unique<Private>()) {
  QFont f = font();
  f.setPointSize(16);
  setFont(f);
  setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
}

Avatar::~Avatar() = default;

void Avatar::SetSize(int diameter) {
  d_->diameter = diameter;
  d_->Rescale();
  QFont f = font();
  // Integer arithmetic: 91 * 16 / 40 gives 36. At least 1, since Qt rejects a point size of 0.
  f.setPointSize(std::max(1, diameter * 16 / 40));
  setFont(f);
  update();
}

void Avatar::SetImage(const QImage& image) {
  d_->image = image;
  d_->mode = kImage;
  d_->Rescale();
  update();
}

void Avatar::SetLetter(QChar letter) {
  d_->letter = letter;
  d_->mode = kLetter;
  update();
}

QSize Avatar::sizeHint() const { return {d_->diameter + 2, d_->diameter + 2}; }

void Avatar::paintEvent(QPaintEvent*) {
  const ThemeColors& theme = ThemeColors::Instance();
  const int diameter = d_->diameter;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRect disc((width() - diameter) / 2, (height() - diameter) / 2, diameter, diameter);
  // Disabled wins over the mode: a photo is hidden too, and the return below leaves the disc
  // without its letter.
  if (!isEnabled() || d_->mode == kLetter) {
    painter.setPen(Qt::NoPen);
    // The letter is white, so its disc takes the theme's accent colour: on the window's own
    // (white) colour the letter could not be seen.
    painter.setBrush(
        ToQColor(theme[isEnabled() ? ThemeColors::iconButtonFore : ThemeColors::textDisabled]));
    painter.drawEllipse(disc);
    if (!isEnabled()) return;
    painter.setPen(QColor::fromRgbF(1.0, 1.0, 1.0, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter,
                     d_->letter.isNull() ? QString() : QString(d_->letter));
    return;
  }
  // In a widget 101 wide with a diameter of 91, 50 - 45 puts the left edge at 5.
  const QPoint corner(width() / 2 - diameter / 2, height() / 2 - diameter / 2);
  QPainterPath clip;
  clip.addEllipse(QRect(corner, QSize(diameter, diameter)));
  painter.setClipPath(clip);
  painter.drawPixmap(QRect(corner, QSize(diameter, diameter)), d_->scaled);
}
