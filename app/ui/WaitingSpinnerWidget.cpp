/*
 * Draws a turning ring of lines: the timer calls rotate, which moves the active line on and asks
 * for a repaint, and paintEvent gives each line the colour that lineColor derives from its
 * distance behind the active one. The widget's size follows the inner radius and the timer's
 * interval follows the line count, so those two setters recompute them. start and stop switch the
 * timer, the visibility and, if asked for, the parent's enabled state together.
 */
#include "WaitingSpinnerWidget.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

WaitingSpinnerWidget::WaitingSpinnerWidget(QWidget* parent, bool centreOnParent,
                                           bool disableParentWhileSpinning)
    : QWidget(parent),
      centreOnParent_(centreOnParent),
      disableParentWhileSpinning_(disableParentWhileSpinning),
      timer_(new QTimer(this)) {
  connect(timer_, &QTimer::timeout, this, &WaitingSpinnerWidget::rotate);
  updateSize();
  updateTimer();
  hide();
}

void WaitingSpinnerWidget::setColor(const QColor& color) { color_ = color; }

void WaitingSpinnerWidget::setInnerRadius(int radius) {
  innerRadius_ = radius;
  updateSize();
}

void WaitingSpinnerWidget::setNumberOfLines(int lines) {
  numberOfLines_ = lines;
  activeLine_ = 0;
  updateTimer();
}

void WaitingSpinnerWidget::start() {
  updatePosition();
  spinning_ = true;
  show();
  if (parentWidget() && disableParentWhileSpinning_) parentWidget()->setEnabled(false);
  // A second start while the ring turns keeps the active line, so the ring does not jump.
  if (!timer_->isActive()) {
    timer_->start();
    activeLine_ = 0;
  }
}

void WaitingSpinnerWidget::stop() {
  spinning_ = false;
  hide();
  if (parentWidget() && disableParentWhileSpinning_) parentWidget()->setEnabled(true);
  if (timer_->isActive()) {
    timer_->stop();
    activeLine_ = 0;
  }
}

void WaitingSpinnerWidget::rotate() {
  if (++activeLine_ >= numberOfLines_) activeLine_ = 0;
  update();
}

void WaitingSpinnerWidget::updateSize() {
  // With the default radius and length this is (10 + 10) * 2 = 40.
  const int side = (innerRadius_ + lineLength_) * 2;
  setFixedSize(side, side);
}

void WaitingSpinnerWidget::updateTimer() {
  // A zero line count would divide by zero: the timer then keeps its last interval.
  const double perSecond = numberOfLines_ * revolutionsPerSecond_;
  // 20 lines at 1.5708 turns give 31.4 steps a second, so 31.8 ms, cut to 31.
  if (perSecond > 0) timer_->setInterval(static_cast<int>(1000 / perSecond));
}

void WaitingSpinnerWidget::updatePosition() {
  if (parentWidget() && centreOnParent_)
    move(parentWidget()->width() / 2 - width() / 2, parentWidget()->height() / 2 - height() / 2);
}

QColor WaitingSpinnerWidget::lineColor(int line) const {
  int distance = activeLine_ - line;
  if (distance < 0) distance += numberOfLines_;
  if (distance == 0) return color_;
  const double minAlpha = minimumTrailOpacity_ / 100.0;
  // For 20 lines: 19 * 0.8 = 15.2, rounded up to 16 fading lines.
  const int threshold =
      static_cast<int>(std::ceil((numberOfLines_ - 1) * trailFadePercentage_ / 100.0));
  QColor color = color_;
  if (distance > threshold) {
    color.setAlphaF(minAlpha);
  } else {
    // Dividing by threshold + 1 keeps the last fading line one step above the floor.
    const double alpha = color.alphaF() - distance * (color.alphaF() - minAlpha) / (threshold + 1);
    color.setAlphaF(std::clamp(alpha, 0.0, 1.0));
  }
  return color;
}

void WaitingSpinnerWidget::paintEvent(QPaintEvent*) {
  // Placed again at each paint, which follows a parent that was resized.
  updatePosition();
  QPainter painter(this);
  painter.fillRect(rect(), Qt::transparent);
  painter.setRenderHint(QPainter::Antialiasing, true);
  if (activeLine_ >= numberOfLines_) activeLine_ = 0;
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < numberOfLines_; ++i) {
    painter.save();
    // The order matters: to the centre, turn, then out to the inner radius.
    painter.translate(innerRadius_ + lineLength_, innerRadius_ + lineLength_);
    painter.rotate(i * 360.0 / numberOfLines_);
    painter.translate(innerRadius_, 0);
    painter.setBrush(lineColor(i));
    painter.drawRoundedRect(QRect(0, -(lineWidth_ / 2), lineLength_, lineWidth_), roundness_,
                            roundness_, Qt::RelativeSize);
    painter.restore();
  }
}
