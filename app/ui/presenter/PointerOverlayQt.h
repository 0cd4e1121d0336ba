#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <memory>
#include <vector>

#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/rtc/multipartner/PointerOverlay.h"

class QColor;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;

namespace zarn {
class ThreadRunner;
}

// The interface can be asked for by name ("zarn::PointerOverlay") from the window.
Q_DECLARE_INTERFACE(zarn::PointerOverlay, "zarn::PointerOverlay")

// Scales `pixmap` to twice the label's size (aspect kept, smooth) at device pixel ratio 2 and
// puts it on the label, so that it stays sharp on screens of up to 200 % scaling.
void SetLabelPixmapHiDpi(QLabel* label, const QPixmap& pixmap);

// The partner pointer: the outline picture with its white parts in `colour`, with a drop shadow.
QPixmap CreatePartnerPointerPixmap(const QColor& colour);

// One screen as Qt knows it: its geometry in device-independent pixels and its pixel ratio.
struct ScreenScale {
  QRect geometry;
  double ratio = 1.0;
};
// The device-independent point of a desktop point in physical pixels. Qt keeps each screen's
// top-left corner the same in both systems and scales the rest by the screen's ratio; a point
// on no screen is taken at the primary (first) screen's ratio.
QPoint LogicalFromPhysical(double x, double y, const std::vector<ScreenScale>& screens);

// The floating pointer marker with an optional name label: frameless, always on top, never
// taking the focus or the mouse. Qt main thread only; the auto-hide timer runs on `runner`
// (the constructing thread's runner when null).
class PointerOverlayQt : public QMainWindow, public zarn::PointerOverlay {
  Q_OBJECT
  Q_INTERFACES(zarn::PointerOverlay)

 public:
  explicit PointerOverlayQt(zarn::ThreadRunner* runner = nullptr);
  ~PointerOverlayQt() override;

  void Show(bool visible) override;
  void SetName(const std::string& name) override;
  void MoveTo(const zarn::VUduvaV<double>& point) override;
  void SetColor(const zarn::RgbaColor& color) override;
  void SetPointerImage(const zarn::MousePointerCapturerInterface::PointerImage& image) override;

  // Fits the window to the labels: the name hangs below and right of the pointer's tip.
  void Relayout();

  QLabel* PointerIconLabel() const { return pointerIconLabel_; }
  QLabel* PointerOutlineIconLabel() const { return pointerOutlineIconLabel_; }
  QLabel* NameLabel() const { return nameLabel_; }
  // The name label's opacity (1 shown, 0 faded).
  double LabelOpacity() const;
  QPoint HotSpot() const { return hotSpot_; }
  QPropertyAnimation* FadeAnimation() const { return fade_.get(); }

  // Set by the owner before the first Show: the name fades 3 s after the last move.
  bool autoHide = false;

 public Q_SLOTS:
  void OnAutoHide();

 private:
  void RestartAutoHide();
  void ArmAutoHide(const zarn::TimeVal& delay);

  QWidget* centralWidget_ = nullptr;            // owned by the window
  QLabel* pointerIconLabel_ = nullptr;          // owned by the central widget
  QLabel* nameLabel_ = nullptr;                 // owned by the central widget
  QLabel* pointerOutlineIconLabel_ = nullptr;   // owned by the central widget
  QPoint hotSpot_;
  // One pending task at most, however often the pointer moves: when it falls due before the
  // latest deadline it waits again for the rest.
  zarn::TrackedRunner autoHideTimer_;
  zarn::TimeVal autoHideDue_;
  bool autoHidePending_ = false;
  std::unique_ptr<QPropertyAnimation> fade_;
  QGraphicsOpacityEffect* opacity_ = nullptr;   // owned by the name label
};
