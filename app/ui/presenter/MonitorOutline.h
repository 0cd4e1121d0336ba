#pragma once

#include <QMainWindow>

// A click-through window laid over one display while the presenter picks the display to share:
// invisible until its central widget is shown, then a thick lime-green frame over a dark veil.
// It never takes the focus or the mouse. Qt main thread only.
class MonitorOutline : public QMainWindow {
  Q_OBJECT

 public:
  explicit MonitorOutline(QWidget* parent);
  ~MonitorOutline() override;
};
