#pragma once

#include <QMainWindow>
#include <memory>

#include "zarn/base/Logger.h"

namespace zarn {

// One black shield window over a screen: frameless, always on top, never taking the focus or
// mouse input, and excluded from screen capture, so the people at the host see black while the
// capturer of the same session still sees the desktop beneath. Shown as soon as it is made, after
// it was excluded from capture.
// Qt main thread only.
class DisplayShieldQt : public QMainWindow {
  Q_OBJECT

 public:
  explicit DisplayShieldQt(const LogComponentPtr& logger);
  ~DisplayShieldQt() override;

  // Whether screen capture was told to leave the window out; the system's error code when not
  // (0 while the native window did not exist).
  bool ExcludedFromCapture() const { return excludedFromCapture_; }
  uint32_t CaptureExclusionError() const { return captureExclusionError_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Erases the background black, so no frame ever shows anything else.
  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

 private:
  struct Ui;
  LogComponentPtr log_;  // "dshield"
  std::unique_ptr<Ui> ui_;
  bool excludedFromCapture_ = false;
  uint32_t captureExclusionError_ = 0;
};

}  // namespace zarn
