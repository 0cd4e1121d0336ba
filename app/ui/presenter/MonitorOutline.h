#pragma once

#include <QMainWindow>

// A click-through window laid over one display while the presenter picks the display to share:
// invisible until highlighted, then a thick lime-green frame over a dark veil. It never takes
// the focus or the mouse. The window stays shown; only its content comes and goes. Without a
// compositor it is shaped to what it draws: nothing while veiled, the frame alone (without the
// veil, which would show black) while highlighted. Qt main thread only.
class MonitorOutline : public QMainWindow {
  Q_OBJECT

 public:
  explicit MonitorOutline(QWidget* parent);
  ~MonitorOutline() override;

  // Shows or hides the frame.
  void SetHighlighted(bool highlighted);
  bool IsHighlighted() const;
};
