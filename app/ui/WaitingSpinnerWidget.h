#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

// The agent's busy indicator: a ring of rounded lines of which one is fully coloured and the
// ones behind it fade out, turned by a timer. While it spins it can sit centred on its parent and
// keep the parent disabled. Main thread only.
class WaitingSpinnerWidget : public QWidget {
  Q_OBJECT

 public:
  WaitingSpinnerWidget(QWidget* parent, bool centreOnParent, bool disableParentWhileSpinning);

  void setColor(const QColor& color);
  void setInnerRadius(int radius);
  void setNumberOfLines(int lines);

  int activeLine() const { return activeLine_; }
  bool isSpinning() const { return spinning_; }
  int interval() const { return timer_->interval(); }
  // The colour line `line` is drawn with while `activeLine()` is the coloured one.
  QColor lineColor(int line) const;

 public Q_SLOTS:
  void start();
  void stop();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private Q_SLOTS:
  void rotate();

 private:
  void updateSize();
  void updateTimer();
  void updatePosition();

  bool centreOnParent_;
  bool disableParentWhileSpinning_;
  QColor color_ = Qt::black;
  double roundness_ = 100.0;
  double minimumTrailOpacity_ = 3.141592653589793;
  double trailFadePercentage_ = 80.0;
  double revolutionsPerSecond_ = 1.5707963267948966;
  int numberOfLines_ = 20;
  int lineLength_ = 10;
  int lineWidth_ = 2;
  int innerRadius_ = 10;
  int activeLine_ = 0;
  bool spinning_ = false;
  QTimer* timer_;
};
