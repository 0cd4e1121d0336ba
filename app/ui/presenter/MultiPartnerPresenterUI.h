#pragma once

#include <QMainWindow>
#include <QPoint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/rtc/multipartner/MultiPartnerControl.h"

class MonitorOutline;
class PointerOverlayQt;
class QLabel;
class QMenu;
class QPushButton;

// The presenter's toolbar: a small frameless bar, always on top, shown at the top centre of the
// primary screen while at least one partner takes part in the presentation. It shows whether the
// screen is shared or paused and offers pause and resume, partner control, the display to share,
// the partners with a disconnect each, and stop. It holds no session logic: it follows the
// session's observables and asks for every change through the session's request signals.
// Qt main thread only; the session's changes and the bar's timers run on `runner` (the
// constructing thread's runner when null).
class MultiPartnerPresenterUI : public QMainWindow {
  Q_OBJECT

 public:
  using SessionInfo = zarn::MultiPartnerControl::MultiPartnerSessionInfo;
  using PartnerMap = zarn::MultiPartnerControl::PartnerMap;

  MultiPartnerPresenterUI(const zarn::LogComponentPtr& parentLog,
                          std::shared_ptr<SessionInfo> session, QWidget* parent = nullptr,
                          zarn::ThreadRunner* runner = nullptr);
  ~MultiPartnerPresenterUI() override;

  // Keeps one pointer overlay per remote partner, the partners' tooltip and menu, and shows or
  // hides the bar.
  void UpdatePartners(const PartnerMap& partners);
  // Rebuilds the displays menu and lays one monitor outline over each display.
  void UpdateDisplays(const std::string& selectedDisplayId,
                      const zarn::rtcproto::DisplayConfigMesg& config);
  // Moves the bar to the top centre of the primary screen's available area.
  void PlaceAtTopCenter();

  bool eventFilter(QObject* watched, QEvent* event) override;

  // True when the bar is shown, false when it is hidden.
  signals::signal<void(bool)> visibilityChanged;
  // Set when the presenter pressed stop, cleared when the bar is shown again: tells a stop by the
  // presenter from the departure of the last partner.
  bool stopRequested = false;

  QLabel* StatusLabel() const { return statusLabel_; }
  QPushButton* PlayPauseButton() const { return playPauseButton_; }
  QPushButton* AllowControlButton() const { return allowControlButton_; }
  QPushButton* DisplaysButton() const { return displaysButton_; }
  QPushButton* PartnersButton() const { return partnersButton_; }
  QPushButton* StopButton() const { return stopButton_; }
  QMenu* DisplaysMenu() const { return displaysMenu_.get(); }
  QMenu* PartnersMenu() const { return partnersMenu_.get(); }
  const std::vector<std::unique_ptr<MonitorOutline>>& Outlines() const { return outlines_; }
  // The overlay of a partner, null when it has none.
  PointerOverlayQt* Overlay(const std::string& partnerId) const;
  bool IsBlinking() const { return blinking_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  struct PartnerEntry;

  void SetupUi();
  void SetupToolButton(QPushButton* button, QChar glyph, bool menuCaret);
  void ShowPausedState(bool paused);
  void ShowPauseButtonState(bool paused);
  void SetStatusColor(const char* colour);
  void HighlightFocusHolder(const std::string& holderId);
  void UpdateDisplaysFromSession();
  void OpenMenu(QPushButton* button, QMenu* menu);
  void StartBlink();
  void StopBlink();
  void Blink();
  void AnswerHitTest(const zarn::VUduvaV<double>& point, bool& inside) const;
  void RaiseAboveOutlines();

  zarn::LogComponentPtr log_;  // "multipartner_ui"
  QWidget* centralWidget_ = nullptr;  // owned by the window
  std::shared_ptr<SessionInfo> session_;
  zarn::ThreadRunner* runner_;
  zarn::SignalConnections connections_;
  std::unique_ptr<QMenu> partnersMenu_;
  std::unique_ptr<QMenu> displaysMenu_;
  // Laid out in the central widget, which owns them from then on.
  QPushButton* playPauseButton_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  QPushButton* displaysButton_ = nullptr;
  QPushButton* allowControlButton_ = nullptr;
  QPushButton* partnersButton_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  zarn::TrackedRunner blinkTimer_;
  bool blinking_ = false;
  QPoint dragAnchor_;
  std::vector<std::unique_ptr<MonitorOutline>> outlines_;
  std::map<std::string, std::unique_ptr<PartnerEntry>> entries_;
};
