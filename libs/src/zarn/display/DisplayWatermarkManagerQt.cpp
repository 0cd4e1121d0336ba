#include "zarn/display/DisplayWatermarkManagerQt.h"

#include <QLabel>
#include <QString>
#include <cassert>
#include <ctime>

#include "zarn/base/StringUtils.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/display/ScreenGeometry.h"
#include "zarn/display/TopmostWindow.h"

namespace zarn {
namespace {

constexpr TimeVal kUpdateInterval = TimeVal::FromSeconds(1);
// Screen changes come in bursts; the screens are read again once they have settled.
constexpr TimeVal kScreenChangeDebounce = TimeVal::FromSeconds(1);

// The local time as the C library's ctime writes it: "Www Mmm dd hh:mm:ss yyyy\n".
std::string LocalTimeText(std::time_t now) {
  std::tm local{};
  if (!localtime_r(&now, &local)) return {};
  char text[64];
  const size_t length = std::strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y\n", &local);
  return std::string(text, length);
}

// The label shows rich text: a value from outside (a viewer's name) must show as text and never
// bring markup of its own (an image tag would make the label read a local file).
std::string HtmlEscaped(const std::string& value) {
  return QString::fromStdString(value).toHtmlEscaped().toStdString();
}

}  // namespace

DisplayWatermarkManagerQt::DisplayWatermarkManagerQt(const LogComponentPtr& logger,
                                                     std::unique_ptr<WatermarkStrategy> strategy)
    : log_(logger->CreateChild("wm")),
      strategy_(std::move(strategy)),
      connections_(ThreadRunnerQt::Main(), "wtma") {
  updatePoller.Configure(ThreadRunnerQt::Main(), kUpdateInterval, [this] { Refresh(); });
}

DisplayWatermarkManagerQt::~DisplayWatermarkManagerQt() {
  assert(ThreadRunnerQt::Main()->IsCurrent());
  for (DisplayWatermarkQt* window : windows_) window->deleteLater();
  windows_.clear();
  connections_.DisconnectAll(false);
  updatePoller.Stop();
}

void DisplayWatermarkManagerQt::Refresh() {
  assert(ThreadRunnerQt::Main()->IsCurrent());
  if (text.empty()) {
    log_->Log(Logger::Debug, "Watermark text is empty");
    SetWindowCount(0);
    updatePoller.Stop();
    return;
  }
  LazyInitScreenChangeNotifier();
  RefreshScreens();
  const std::string& final = RenderText(text);
  const TimeVal now = TimeVal::Now();
  const std::vector<WatermarkEntity*> entities = strategy_->GetEntities();
  log_->Log(Logger::Debug, "Text: {}, Final: {}, num: {}", text, final, entities.size());
  SetWindowCount(static_cast<uint32_t>(entities.size()));
  if (final != labelText_ || label_.isNull()) {
    labelText_ = final;
    label_ = QString::fromStdString(final);
  }
  for (size_t i = 0; i < windows_.size(); ++i) {
    DisplayWatermarkQt* window = windows_[i];
    QLabel* label = window->Label();
    // Setting a label's text, sizing it or moving a window repaints and invalidates the
    // shadow's cache even when nothing changes, so each is done only when it changes something.
    // The label's size hint is kept by the label and follows its text and font.
    label->setText(label_);
    if (label->size() != label->sizeHint()) label->adjustSize();
    if (window->size() != label->size()) window->resize(label->size());
    const WatermarkPoint position =
        entities[i]->GetPosition(now, {window->width(), window->height()});
    if (window->pos() != QPoint(position.x, position.y)) window->move(position.x, position.y);
    // Raised at every refresh, so that top-most windows that came up since stay below the text.
    RaiseTopmost(window);
  }
}

void DisplayWatermarkManagerQt::RebuildEntities() {
  if (!started) return;
  std::vector<WatermarkRect> rects;
  for (const QRect& screen : AvailableScreenGeometries())
    rects.push_back({screen.x(), screen.y(), screen.width(), screen.height()});
  strategy_->SetScreens(rects);
}

void DisplayWatermarkManagerQt::RefreshScreens() {
  std::vector<QRect> screens = AvailableScreenGeometries();
  if (screens == screens_) return;
  screens_ = std::move(screens);
  RebuildEntities();
}

void DisplayWatermarkManagerQt::SetWindowCount(uint32_t count) {
  while (windows_.size() < count) {
    auto* window = new DisplayWatermarkQt();
    window->Label()->setText(QString::fromStdString(text));
    window->Label()->adjustSize();
    window->resize(window->Label()->size());
    window->setWindowOpacity(opacity);
    windows_.push_back(window);
  }
  while (windows_.size() > count) {
    windows_.back()->deleteLater();
    windows_.pop_back();
  }
}

const std::string& DisplayWatermarkManagerQt::RenderText(const std::string& source) const {
  RenderedText& r = rendered_;
  log_->Log(Logger::Debug, "Apply placeholders:");
  for (const auto& [key, value] : placeholders) log_->Log(Logger::Debug, "  {}:{}", key, value);
  bool changed = false;
  if (!r.valid || source != r.source || placeholders != r.placeholders) {
    r.source = source;
    r.placeholders = placeholders;
    r.withValues = source;
    for (const auto& [key, value] : placeholders) ReplaceAll(r.withValues, key, HtmlEscaped(value));
    changed = true;
  }
  const std::time_t second = static_cast<std::time_t>(wallClock().seconds);
  if (!r.valid || second != r.second) {
    r.second = second;
    r.time = HtmlEscaped(LocalTimeText(second));
    changed = true;
  }
  log_->Log(Logger::Debug, "  {}:{}", "{time}", r.time);
  if (changed) {
    r.final = r.withValues;
    ReplaceAll(r.final, "{time}", r.time);
    r.valid = true;
  }
  return r.final;
}

void DisplayWatermarkManagerQt::LazyInitScreenChangeNotifier() {
  if (screenChangeNotify_) return;
  screenChangeNotify_ = std::make_unique<ScreenChangeNotifyWin>(log_);
  connections_.Add(screenChangeNotify_->DisplayChanged.connect(
      SignalConnections::AsyncDebouncedLifetimeCheckFromLastcall(
          connections_, [this] { RefreshScreens(); }, kScreenChangeDebounce)));
  screenChangeNotify_->Start();
}

}  // namespace zarn
