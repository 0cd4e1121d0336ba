#pragma once

#include <QMainWindow>
#include <memory>

class QLabel;

namespace zarn {

// One watermark text window: frameless, transparent, always on top, never taking the focus or
// mouse input. It shows its label's rich text with a thin dark shadow so that the text stays
// readable on light and dark screens. Shown as soon as it is made. Qt main thread only.
class DisplayWatermarkQt : public QMainWindow {
  Q_OBJECT

 public:
  DisplayWatermarkQt();
  ~DisplayWatermarkQt() override;

  QLabel* Label() const;

 private:
  struct Ui;
  std::unique_ptr<Ui> ui_;
};

}  // namespace zarn
