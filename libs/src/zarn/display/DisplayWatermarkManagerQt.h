#pragma once

#include <QRect>
#include <QString>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"
#include "zarn/display/DisplayWatermarkQt.h"
#include "zarn/display/WatermarkStrategy.h"
#include "zarn/display/guiparts/WatermarkOverlays.h"
#include "zarn/platform/win/core/ScreenChangeNotify.h"

namespace zarn {

// Keeps one watermark window per entity of its strategy on every screen: fills the text's
// placeholders, sizes each window to the text, moves it where its entity says and keeps it on
// top, once per update period and after each change, and follows changes of the screens.
//
// Threading: may be constructed on any thread once the Qt application exists; from then on it
// is used, and destroyed, on the Qt main thread only (its poller and its screen-change slot run
// there). The owner writes the public settings of WatermarkOverlays directly, on that thread, and
// starts the periodic update itself (see RtcDisplayWatermark). Destroying the manager schedules
// its windows for deferred deletion.
class DisplayWatermarkManagerQt : public WatermarkOverlays {
 public:
  DisplayWatermarkManagerQt(const LogComponentPtr& logger,
                            std::unique_ptr<WatermarkStrategy> strategy);
  ~DisplayWatermarkManagerQt() override;
  DisplayWatermarkManagerQt(const DisplayWatermarkManagerQt&) = delete;
  DisplayWatermarkManagerQt& operator=(const DisplayWatermarkManagerQt&) = delete;

  // Re-renders and re-places every window; with an empty text removes them all and stops the
  // poller. Windows whose text, size and place did not change are only raised again.
  void Refresh() override;
  // Once started: hands the current screens to the strategy, which makes new entities.
  void RebuildEntities() override;
  // Re-reads the screens and rebuilds the entities when they differ from the last reading.
  void RefreshScreens();
  // Makes the number of windows `count`: new ones at the end, surplus ones deleted later.
  void SetWindowCount(uint32_t count);
  // The text with each placeholder replaced in list order, then "{time}" by the local time; the
  // values are HTML-escaped, so they show as text in the rich-text label.
  std::string ApplyPlaceholders(const std::string& text) const { return RenderText(text); }
  // Creates and starts the screen-change notifier, once.
  void LazyInitScreenChangeNotifier();

  const std::vector<DisplayWatermarkQt*>& Windows() const { return windows_; }
  WatermarkStrategy& Strategy() override { return *strategy_; }

 private:
  // What ApplyPlaceholders last made and from what. Refresh runs every second and after every
  // change the owner makes, while the values change only when viewers come and go: they are
  // escaped and substituted again only when the text or a value changed, and the time is
  // formatted once per second.
  struct RenderedText {
    bool valid = false;
    std::string source;
    Placeholders placeholders;
    std::string withValues;  // `source` with the escaped values in, "{time}" still there
    std::time_t second = 0;
    std::string time;  // the escaped local time of `second`
    std::string final;
  };

  // ApplyPlaceholders without the copy of the result; valid until the next call.
  const std::string& RenderText(const std::string& source) const;

  LogComponentPtr log_;  // "wm"
  std::vector<DisplayWatermarkQt*> windows_;
  std::unique_ptr<ScreenChangeNotify> screenChangeNotify_;
  std::unique_ptr<WatermarkStrategy> strategy_;
  std::vector<QRect> screens_;
  mutable RenderedText rendered_;
  std::string labelText_;          // what `label_` was made from
  QString label_;                  // the final text as the windows' labels show it
  SignalConnections connections_;  // "wtma", on the Qt main runner
};

}  // namespace zarn
