/*
 * Covers each screen with a topmost shield window and keeps the windows in step with the screen
 * layout while they are shown. Show creates and places the shields and starts a periodic check;
 * Hide removes them and stops it. A layout change arrives either from the change notifier, after a
 * delay, or from the check, and both lead through Follow back to ShowShields.
 */
#include "zarn/display/DisplayShieldManagerQt.h"

#include <cassert>

#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/display/ScreenGeometry.h"
#include "zarn/display/TopmostWindow.h"

namespace zarn {

DisplayShieldManagerQt::DisplayShieldManagerQt(const LogComponentPtr& logger, ThreadRunner* runner)
    : log_(logger->CreateChild("dshield_man")),
      runner_(runner ? runner : ThreadRunnerQt::Main()),
      connections_(runner_, "dsmqt") {
  // This only sets the poller up; Show starts it.
  checkPoller_.Configure(runner_, kCheckInterval, [this] { CheckScreens(); });
}

DisplayShieldManagerQt::~DisplayShieldManagerQt() {
  // The shields are widgets, so they must be released on the runner's thread.
  assert(runner_->IsCurrent());
  TrimShields(0);
  checkPoller_.Stop();
  connections_.DisconnectAll(false);
}

void DisplayShieldManagerQt::Show() {
  ShowShields();
  checkPoller_.StartWithInitialDelay(kCheckInterval);
}

void DisplayShieldManagerQt::Hide() {
  TrimShields(0);
  checkPoller_.Stop();
}

void DisplayShieldManagerQt::ShowShields() {
  LazyInitScreenChangeNotifier();
  const std::vector<QRect> screens = FullScreenGeometries();
  // Trimming first leaves at most one shield per screen, so in the loop an index equal to the size
  // means one is missing. Going from 1 screen to 3 creates shields 1 and 2.
  TrimShields(static_cast<uint32_t>(screens.size()));
  for (size_t i = 0; i < screens.size(); ++i) {
    if (i == shields_.size()) {
      auto* shield = new DisplayShieldQt(log_);
      // A shield that capture still sees turns the viewer's picture black: said once.
      if (!shield->ExcludedFromCapture() && !exclusionFailureLogged_) {
        exclusionFailureLogged_ = true;
        log_->Log(Logger::Error,
                  "Could not exclude the screen shield from capture ({}): the viewer sees black",
                  shield->CaptureExclusionError());
      }
      shields_.push_back(shield);
    }
    DisplayShieldQt* shield = shields_[i];
    shield->move(screens[i].topLeft());
    shield->resize(screens[i].size());
    RaiseTopmost(shield);
  }
}

void DisplayShieldManagerQt::TrimShields(uint32_t count) {
  while (shields_.size() > count) {
    // The shield leaves the list at once, but Qt deletes it later from the event loop.
    shields_.back()->deleteLater();
    shields_.pop_back();
  }
}

void DisplayShieldManagerQt::CheckScreens() {
  const std::vector<QRect> screens = FullScreenGeometries();
  bool same = screens.size() == shields_.size();
  // With different counts `same` starts false and the loop never runs, which keeps shields_[i] in
  // range.
  for (size_t i = 0; same && i < screens.size(); ++i) same = shields_[i]->geometry() == screens[i];
  if (!same) Follow();
}

void DisplayShieldManagerQt::Follow() {
  // Without shields the screens are not blanked: nothing to follow.
  if (!shields_.empty()) ShowShields();
}

void DisplayShieldManagerQt::LazyInitScreenChangeNotifier() {
  // ShowShields comes here on each layout change, but one notifier is enough; it also stays after
  // Hide, when Follow does nothing.
  if (screenChangeNotify_) return;
  screenChangeNotify_ = std::make_unique<ScreenChangeNotifyWin>(log_);
  connections_.Add(
      screenChangeNotify_->DisplayChanged.connect(SignalConnections::AsyncWithLifetimeCheck(
          connections_, [this] { Follow(); }, kDisplayChangeDelay)));
  // Started after connecting, so that no change goes unheard.
  screenChangeNotify_->Start();
}

}  // namespace zarn
