/*
 * Runs the presenter's floating bar of buttons, with a pointer overlay for each remote partner and
 * an outline for each display. Session values arrive through signal connections and are written
 * onto the widgets; clicks go back as requests on the session. UpdatePartners shows the bar with
 * the first remote partner and hides it with the last. UpdateDisplays rebuilds the display menu
 * and the outlines in the same order, so that a hovered row can light its display. The bar can be
 * dragged by its background or, through eventFilter, by its buttons.
 */
#include "MultiPartnerPresenterUI.h"

#include <fmt/format.h>

#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>

#include "IconFont.h"
#include "MonitorOutline.h"
#include "PointerOverlayQt.h"
#include "WindowShape.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/display/ScreenGeometry.h"
#include "zarn/display/TopmostWindow.h"

namespace {

constexpr const char* kContext = "MultiPartnerPresenterUI";
constexpr int kBlinkMs = 1000;
// How far, as the sum of both axes in pixels, a pressed button may move before the press becomes a
// drag.
constexpr int kDragThreshold = 6;

// These code points lie in Unicode's private use area, so they have a picture just in the icon
// font set on the widget.
constexpr char16_t kCircle = 0xF111;
constexpr char16_t kPlay = 0xF04B;
constexpr char16_t kPause = 0xF04C;
constexpr char16_t kTimes = 0xF00D;
constexpr char16_t kDesktop = 0xF108;
constexpr char16_t kMousePointer = 0xF245;
constexpr char16_t kUser = 0xF007;
constexpr char16_t kCaretDown = 0xF0D7;

constexpr const char* kBackground = "#39424b";

// The first rule is bound to the object name that SetupUi gives the central widget; under another
// name the bar loses its background and border.
constexpr const char* kWindowStyle =
    "QWidget#centralwidget { background-color: #39424b; border: 2px solid white; "
    "border-radius: 5px; }\n"
    "QPushButton { color: white; }\n"
    "QPushButton:pressed { background-color: #015cd0; border: none; }\n"
    "QPushButton:checked { background-color: #015cd0; border: none; }\n"
    "QLabel { color: white; }";
constexpr const char* kMenuStyle =
    "QMenu { background-color: #39424b; color: white; }\n"
    "QMenu::item { padding: 0px 30px 0px 30px; background-color: transparent; color: white; }\n"
    "QMenu::icon { margin: 0px; }\n"
    "QMenu::separator { color: white; }\n"
    "QMenu::item:selected { background-color: #015cd0; border-color: #015cd0; }";
constexpr const char* kStopStyle =
    "        border-top-right-radius: 5px;         border-bottom-right-radius: 5px;         "
    "margin-right: 2px;";
// Goes through fmt::format: the style's own braces are doubled, and the three {} take red, green
// and blue.
constexpr const char* kPartnerLabelStyle =
    " QLabel {{   font-size: 10pt;   border-width: 2px;   border-style: solid;   border-color: "
    "rgba(192,192,192,255);   border-radius: 5px;   background-color: rgba({},{},{},255);   "
    "color : white; }}";

QString Tr(const char* text) { return QCoreApplication::translate(kContext, text); }

// The blink's phase, shared by every bar of the process and never reset.
int blinkTicks = 0;

// A menu text shows "&" as it is: a single one would mark the next letter as a shortcut.
QString MenuText(const std::string& text) {
  return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

// One remote partner with its pointer overlay and the connection that moves it. It holds a share
// of the partner, which keeps the mapper used by the slot alive.
struct MultiPartnerPresenterUI::PartnerEntry {
  PartnerEntry(std::shared_ptr<zarn::MultiPartnerControl::PartnerInfo> p, zarn::ThreadRunner* r)
      : partner(std::move(p)), overlay(std::make_unique<PointerOverlayQt>(r)), connections(r) {}
  ~PartnerEntry() {
    // Disconnected first, because the pointer slot holds raw pointers to the overlay and to the
    // partner's mapper, which are let go next.
    connections.DisconnectAll(false);
    overlay.reset();
    partner.reset();
  }

  std::shared_ptr<zarn::MultiPartnerControl::PartnerInfo> partner;
  std::unique_ptr<PointerOverlayQt> overlay;
  zarn::SignalConnections connections;
};

// Applies the session's present values and subscribes to their changes, then wires the buttons and
// puts them into the layout. A null `runner` falls back to ThreadRunnerQt::Current(). The bar
// stays hidden until there is a remote partner.
MultiPartnerPresenterUI::MultiPartnerPresenterUI(const zarn::LogComponentPtr& parentLog,
                                                 std::shared_ptr<SessionInfo> session,
                                                 QWidget* /*parent: the bar is a window*/,
                                                 zarn::ThreadRunner* runner)
    : QMainWindow(nullptr, Qt::WindowFlags()),
      log_(parentLog->CreateChild("multipartner_ui")),
      session_(std::move(session)),
      runner_(runner ? runner : zarn::ThreadRunnerQt::Current()),
      connections_(runner_, "mppui"),
      partnersMenu_(std::make_unique<QMenu>()),
      displaysMenu_(std::make_unique<QMenu>()),
      playPauseButton_(new QPushButton),
      stopButton_(new QPushButton),
      displaysButton_(new QPushButton),
      allowControlButton_(new QPushButton),
      partnersButton_(new QPushButton),
      statusLabel_(new QLabel),
      blinkTimer_(runner_) {
  using zarn::SignalConnections;
  zarn::SetFloatingWindowFlags(this);
  // Both attributes are set ahead of UpdatePartners, which may already show the bar: Qt takes them
  // into account when it makes and shows the native window.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  SetupUi();

  UpdatePartners(session_->partners.Get());
  connections_.Add(session_->partners.Changed.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](const PartnerMap& partners) { UpdatePartners(partners); })));

  // Outlines map themselves when they are made, so none are made while there is no remote partner.
  if (!entries_.empty())
    UpdateDisplays(session_->selectedDisplayId.Get(), session_->displayConfig.Get());
  connections_.Add(session_->displayConfig.Changed.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_,
      [this](const zarn::rtcproto::DisplayConfigMesg&) { UpdateDisplaysFromSession(); })));
  connections_.Add(session_->selectedDisplayId.Changed.connect(
      SignalConnections::AsyncWithLifetimeCheck(
          connections_, [this](const std::string&) { UpdateDisplaysFromSession(); })));

  // The level is read once, here. Below debug level the overlays are not recoloured when the focus
  // holder changes.
  if (log_->IsEnabled(zarn::Logger::Debug)) {
    connections_.Add(session_->focusHolderId.Changed.connect(
        SignalConnections::AsyncWithLifetimeCheck(
            connections_, [this](const std::string& id) { HighlightFocusHolder(id); })));
  }

  // Connected synchronously because the answer goes into the emitter's own `inside`; a later call
  // would write it after the emitter had moved on.
  connections_.Add(session_->hitTestRequested.connect(SignalConnections::SyncWithLifetimeCheck(
      connections_,
      [this](const zarn::VUduvaV<double>& point, bool& inside) { AnswerHitTest(point, inside); })));

  statusLabel_->setMinimumWidth(40);
  statusLabel_->setMaximumWidth(40);
  // Just the family is used: the pixel size replaces the 12 points, so the dot does not grow with
  // the font DPI.
  if (auto icons = GetFontAwesome(12)) {
    QFont font(icons->family());
    font.setPixelSize(12);
    statusLabel_->setFont(font);
  }
  statusLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  statusLabel_->setText(QString(QChar(kCircle)));
  ShowPausedState(session_->paused.Get());
  connections_.Add(session_->paused.Changed.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](bool paused) { ShowPausedState(paused); })));

  SetupToolButton(playPauseButton_, QChar(kPlay), false);
  // Asks for the opposite of the session's value. The button's picture changes when `paused` does,
  // not with the click.
  connect(playPauseButton_, &QPushButton::clicked, this,
          [this] { session_->pauseRequested(!session_->paused.Get()); });
  ShowPauseButtonState(session_->paused.Get());
  connections_.Add(session_->paused.Changed.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](bool paused) { ShowPauseButtonState(paused); })));

  SetupToolButton(stopButton_, QChar(kTimes), false);
  stopButton_->setToolTip(Tr("Stop screen sharing"));
  connect(stopButton_, &QPushButton::clicked, this, [this] {
    // Set before the signal goes out, so that whoever handles it can already read the flag.
    // UpdatePartners clears it when the bar is next shown.
    stopRequested = true;
    session_->stopRequested();
  });

  SetupToolButton(displaysButton_, QChar(kDesktop), true);
  displaysButton_->setToolTip(Tr("Select displays to share"));
  connect(displaysButton_, &QPushButton::clicked, this,
          [this] { OpenMenu(displaysButton_, displaysMenu_.get()); });
  // aboutToHide covers a choice as well as a cancelled menu. Without it an outline lit by hovering
  // would stay lit after the menu is gone.
  connect(displaysMenu_.get(), &QMenu::aboutToHide, this, [this] {
    displaysButton_->setDown(false);
    for (const auto& outline : outlines_) outline->SetHighlighted(false);
  });
  displaysButton_->hide();

  SetupToolButton(allowControlButton_, QChar(kMousePointer), false);
  allowControlButton_->setCheckable(true);
  allowControlButton_->setToolTip(Tr("Allow mouse and keyboard control to partners"));
  // setChecked does not emit clicked, so following the session does not send a request back to it.
  allowControlButton_->setChecked(session_->allowControl.Get());
  connections_.Add(session_->allowControl.Changed.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](bool allow) { allowControlButton_->setChecked(allow); })));
  // Asks for the opposite of the session's value, not of the button's: the button only follows.
  connect(allowControlButton_, &QPushButton::clicked, this,
          [this] { session_->allowControlRequested(!session_->allowControl.Get()); });

  SetupToolButton(partnersButton_, QChar(kUser), true);
  connect(partnersButton_, &QPushButton::clicked, this,
          [this] { OpenMenu(partnersButton_, partnersMenu_.get()); });
  connect(partnersMenu_.get(), &QMenu::aboutToHide, this,
          [this] { partnersButton_->setDown(false); });

  // The cast relies on SetupUi having given the central widget a QHBoxLayout.
  auto* layout = static_cast<QHBoxLayout*>(centralWidget_->layout());
  layout->setSizeConstraint(QLayout::SetMaximumSize);
  // Added from left to right. The stop button comes last because its style rounds the right-hand
  // corners. The layout also gives these so far parentless widgets their parent.
  for (QWidget* widget : std::initializer_list<QWidget*>{statusLabel_, playPauseButton_,
                                                         allowControlButton_, displaysButton_,
                                                         partnersButton_, stopButton_})
    layout->addWidget(widget);
  stopButton_->setStyleSheet(kStopStyle);
  setStyleSheet(kWindowStyle);
  partnersMenu_->setStyleSheet(kMenuStyle);
  displaysMenu_->setStyleSheet(kMenuStyle);
}

// Connections and the blink task go first, since both call into this object. The outlines have the
// bar as their Qt parent but belong to `outlines_`; deleting one takes it off the parent's child
// list, so it is not deleted twice.
MultiPartnerPresenterUI::~MultiPartnerPresenterUI() {
  connections_.DisconnectAll(false);
  blinkTimer_.Cancel();
  entries_.clear();
  outlines_.clear();
}

void MultiPartnerPresenterUI::SetupUi() {
  if (objectName().isEmpty()) setObjectName(kContext);
  // Just a starting size; the layout's size hint replaces it before the bar is shown.
  resize(27, 40);
  setStyleSheet(QString());
  centralWidget_ = new QWidget(this);
  centralWidget_->setObjectName("centralwidget");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHorizontalStretch(0);
  policy.setVerticalStretch(0);
  policy.setHeightForWidth(centralWidget_->sizePolicy().hasHeightForWidth());
  centralWidget_->setSizePolicy(policy);
  auto* layout = new QHBoxLayout(centralWidget_);
  layout->setObjectName("contentLayout");
  layout->setSpacing(0);
  layout->setContentsMargins(0, 2, 0, 2);
  setCentralWidget(centralWidget_);
  setWindowTitle(Tr("MainWindow"));
}

void MultiPartnerPresenterUI::SetupToolButton(QPushButton* button, QChar glyph, bool menuCaret) {
  if (auto icons = GetFontAwesome(16)) {
    QFont font = *icons;
    font.setPixelSize(16);
    button->setFont(font);
  }
  button->setMinimumSize(40, 40);
  button->setFlat(true);
  QString text(glyph);
  if (menuCaret) text += QLatin1Char(' ') + QString(QChar(kCaretDown));
  button->setText(text);
  // The filter makes the button a handle for dragging, and for the two menu buttons it also
  // performs the click.
  button->installEventFilter(this);
}

void MultiPartnerPresenterUI::SetStatusColor(const char* colour) {
  statusLabel_->setStyleSheet(QStringLiteral("QLabel { color: %1 }").arg(colour));
}

// Colours the dot and sets its tooltip: orange and still while paused, green and possibly blinking
// while sharing.
void MultiPartnerPresenterUI::ShowPausedState(bool paused) {
  if (paused) {
    SetStatusColor("orange");
    // A tick still waiting would paint over the orange.
    StopBlink();
    statusLabel_->setToolTip(Tr("Screen sharing is paused"));
    return;
  }
  SetStatusColor("lightgreen");
  statusLabel_->setToolTip(Tr("Currently sharing your screen"));
  // The map may also hold the "local" entry that UpdatePartners skips; with it, a size of two
  // means one remote partner.
  if (session_->partners.Get().size() > 1) StartBlink();
}

// The picture shows what a click will do, not the present state: the play sign while paused.
void MultiPartnerPresenterUI::ShowPauseButtonState(bool paused) {
  playPauseButton_->setText(QString(QChar(paused ? kPlay : kPause)));
  playPauseButton_->setToolTip(paused ? Tr("Resume screen sharing") : Tr("Pause screen sharing"));
}

void MultiPartnerPresenterUI::StartBlink() {
  // Blink queues its own successor, so a second start must not begin another chain.
  if (blinking_) return;
  blinking_ = true;
  blinkTimer_.RunAsync([this] { Blink(); }, zarn::TimeVal::FromMilliseconds(kBlinkMs));
}

void MultiPartnerPresenterUI::StopBlink() {
  blinking_ = false;
  blinkTimer_.Cancel();
}

void MultiPartnerPresenterUI::Blink() {
  // Even ticks paint the dot in the bar's background colour, which makes it vanish, and odd ones
  // bring it back: at 1000 ms a tick, one blink takes two seconds.
  SetStatusColor(blinkTicks % 2 != 0 ? "lightgreen" : kBackground);
  ++blinkTicks;
  // The chain goes on until StopBlink or the destructor cancels the timer.
  blinkTimer_.RunAsync([this] { Blink(); }, zarn::TimeVal::FromMilliseconds(kBlinkMs));
}

// Paints the holder's overlay red and the others green. An id without an entry, such as the
// presenter's own, leaves them all green.
void MultiPartnerPresenterUI::HighlightFocusHolder(const std::string& holderId) {
  for (const auto& [id, entry] : entries_)
    entry->overlay->SetColor(id == holderId ? zarn::RgbaColor{1, 0, 0, 1}
                                            : zarn::RgbaColor{0, 1, 0, 1});
}

// Sets `inside` when the point lies on the bar and otherwise leaves it as it was, so an earlier
// yes is kept. The far edges are excluded: a bar at x 100 and 200 wide takes 100 up to, but not
// including, 300. The sums are made in double, so they cannot overflow an int.
void MultiPartnerPresenterUI::AnswerHitTest(const zarn::VUduvaV<double>& point,
                                            bool& inside) const {
  const QRect g = geometry();
  if (point.x >= g.x() && point.x < double(g.x()) + g.width() && point.y >= g.y() &&
      point.y < double(g.y()) + g.height())
    inside = true;
}

void MultiPartnerPresenterUI::OpenMenu(QPushButton* button, QMenu* menu) {
  menu->popup(button->mapToGlobal(QPoint(0, button->height() + 2)));
  // popup returns while the menu is still open, so the button can be held down from here; the
  // menu's aboutToHide handler lets it up again.
  button->setDown(true);
}

// Null for an unknown partner. The overlay belongs to the partner's entry, so the pointer is good
// until UpdatePartners drops that entry.
PointerOverlayQt* MultiPartnerPresenterUI::Overlay(const std::string& partnerId) const {
  const auto it = entries_.find(partnerId);
  return it == entries_.end() ? nullptr : it->second->overlay.get();
}

// Brings `entries_` in line with the map: adds new partners, drops those who left, rebuilds the
// menu, then shows or hides the bar. Known partners keep their entry, so their overlay stays where
// it is.
void MultiPartnerPresenterUI::UpdatePartners(const PartnerMap& partners) {
  log_->Log(zarn::Logger::Debug, "Updating partners");
  for (const auto& [key, partner] : partners) {
    if (!partner || partner->id == "local" || entries_.count(partner->id)) continue;
    auto entry = std::make_unique<PartnerEntry>(partner, runner_);
    PointerOverlayQt* overlay = entry->overlay.get();
    // The partner's mapper lives as long as the partner, which the entry holds.
    zarn::PartnerCoordinateMapperInterface* mapper = partner->mapper.get();
    entry->connections.Add(partner->pointer.Changed.connect(
        zarn::SignalConnections::AsyncWithLifetimeCheck(
            entry->connections, [overlay, mapper](const zarn::VUduvaV<double>& point) {
              // Without a mapper the point cannot be placed on this desktop, so the overlay does
              // not move.
              if (!mapper) return;
              const zarn::DoublePoint desktop = mapper->MapToLocal({point.x, point.y});
              overlay->MoveTo({desktop.x, desktop.y});
            })));
    overlay->autoHide = true;
    overlay->SetName(partner->firstName.Get());
    const QColor colour = QColor::fromRgbF(partner->colour.red, partner->colour.green,
                                           partner->colour.blue, partner->colour.alpha);
    // The partners menu takes its icons from this label, so the picture has to be set before the
    // menu is built below.
    SetLabelPixmapHiDpi(overlay->PointerOutlineIconLabel(), CreatePartnerPointerPixmap(colour));
    overlay->PointerOutlineIconLabel()->show();
    overlay->NameLabel()->setStyleSheet(QString::fromStdString(
        fmt::format(kPartnerLabelStyle, colour.red(), colour.green(), colour.blue())));
    // Name, picture and style can each change the size the labels need, so the layout is redone
    // after them.
    overlay->Relayout();
    const std::vector<QRect> screens = zarn::AvailableScreenGeometries();
    // Waits in the middle of the first screen until the partner's first pointer position comes in.
    if (!screens.empty()) overlay->move(screens.front().center());
    overlay->Show(true);
    entries_.emplace(partner->id, std::move(entry));
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Entries are stored under the partner's id but looked up by the map's key here, so the two
    // must agree; otherwise an entry added above would be dropped at once.
    if (partners.count(it->first)) {
      ++it;
    } else {
      // erase destroys the entry, which disconnects its slot and frees its overlay, and returns
      // the next position to go on from.
      it = entries_.erase(it);
    }
  }

  // Counts remote partners. The singular text is also set for none, but the bar is hidden then.
  partnersButton_->setToolTip(entries_.size() < 2
                                  ? Tr("1 partner connected")
                                  : Tr("%1 partners connected").arg(entries_.size()));

  partnersMenu_->clear();
  // clear() takes the submenus' actions out but leaves the QMenu objects, which are children of
  // the menu; without this loop they would pile up with each update.
  for (QMenu* old : partnersMenu_->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
    delete old;
  for (const auto& [id, entry] : entries_) {
    auto* submenu = new QMenu(partnersMenu_.get());
    submenu->setIcon(QIcon(entry->overlay->PointerOutlineIconLabel()->pixmap(Qt::ReturnByValue)));
    submenu->setTitle(MenuText(entry->partner->firstName.Get() + " " +
                               entry->partner->lastName.Get()));
    QAction* disconnect = submenu->addAction(Tr("Disconnect"));
    // The id is copied because the entry it comes from can be erased while the submenu still
    // exists.
    connect(disconnect, &QAction::triggered, submenu,
            [this, partnerId = id] { session_->disconnectPartnerRequested(partnerId); });
    partnersMenu_->addMenu(submenu);
  }

  // Both branches act on a change alone, so visibilityChanged fires when the bar appears or goes,
  // not at each update.
  if (!entries_.empty() && isHidden()) {
    stopRequested = false;
    // Sized to its buttons before it is centred, so that it shows centred.
    resize(centralWidget_->layout()->sizeHint());
    PlaceAtTopCenter();
    ShapeToDrawnPixels(this);
    show();
    zarn::AddToolTopmostStyles(this);
    // A paused presentation keeps its dot still.
    if (!session_->paused.Get()) StartBlink();
    visibilityChanged(true);
  } else if (entries_.empty() && !isHidden()) {
    hide();
    StopBlink();
    // The next UpdateDisplays makes them anew.
    outlines_.clear();
    visibilityChanged(false);
  }
}

// Does nothing without partners, since a change can also arrive after the last one has left. Both
// values are read from the session because a rebuild needs both, whichever of them changed.
void MultiPartnerPresenterUI::UpdateDisplaysFromSession() {
  if (entries_.empty()) return;
  UpdateDisplays(session_->selectedDisplayId.Get(), session_->displayConfig.Get());
}

// Rebuilds the menu and the outlines from scratch, both in the order of `config`: row i and
// `outlines_[i]` must stand for the same display. Afterwards the bar is fitted to its buttons and,
// if need be, put back on a screen.
void MultiPartnerPresenterUI::UpdateDisplays(const std::string& selectedDisplayId,
                                             const zarn::rtcproto::DisplayConfigMesg& config) {
  log_->Log(zarn::Logger::Debug, "Updating Displays");
  displaysMenu_->clear();
  const int count = config.displays_size();
  for (int i = 0; i < count; ++i) {
    const auto& display = config.displays(i);
    auto* action = new QAction(displaysMenu_.get());
    action->setCheckable(true);
    action->setText(Tr("Monitor %1 (%2x%3)")
                        .arg(i + 1)
                        .arg(display.pixel_size().width())
                        .arg(display.pixel_size().height()));
    action->setChecked(display.id() == selectedDisplayId);
    // The id is copied, as `config` need not outlive this call.
    connect(action, &QAction::triggered, this,
            [this, id = display.id()] { session_->selectDisplayRequested(id); });
    // The outlines are looked up when the row is hovered, so it does not matter that they are made
    // further down.
    connect(action, &QAction::hovered, this, [this, i] {
      for (size_t o = 0; o < outlines_.size(); ++o)
        outlines_[o]->SetHighlighted(static_cast<int>(o) == i);
      RaiseAboveOutlines();
    });
    displaysMenu_->addAction(action);
  }
  if (count >= 2) {
    auto* all = new QAction(displaysMenu_.get());
    all->setCheckable(true);
    all->setText(Tr("All Displays"));
    // An empty display id stands for all displays, here as well as in the request below.
    all->setChecked(selectedDisplayId.empty());
    connect(all, &QAction::triggered, this,
            [this] { session_->selectDisplayRequested(std::string()); });
    connect(all, &QAction::hovered, this, [this] {
      for (const auto& outline : outlines_) outline->SetHighlighted(true);
      RaiseAboveOutlines();
    });
    displaysMenu_->addAction(all);
  }
  displaysButton_->setVisible(count >= 2);
  // Showing or hiding the displays button changes the width the bar needs, and the window's shape
  // has to follow the new size.
  resize(centralWidget_->layout()->sizeHint());
  ShapeToDrawnPixels(this);

  outlines_.clear();
  // The first display with the lowest flag bit set becomes the origin; if there is none, (0, 0)
  // stays. With the origin at (1920, 0), a display at (0, 0) gets its outline at x -1920.
  int originX = 0;
  int originY = 0;
  for (const auto& display : config.displays()) {
    if (display.flags() & 1) {
      originX = display.desktop_rect().x();
      originY = display.desktop_rect().y();
      break;
    }
  }
  for (const auto& display : config.displays()) {
    const auto& r = display.desktop_rect();
    auto outline = std::make_unique<MonitorOutline>(this);
    // Widened before subtracting: the rectangle comes from the peer.
    outline->setGeometry(static_cast<int>(int64_t{r.x()} - originX),
                         static_cast<int>(int64_t{r.y()} - originY), r.width(), r.height());
    outlines_.push_back(std::move(outline));
  }
  RaiseAboveOutlines();

  // A bar that lies wholly on one screen keeps its place, even where it was dragged to. One that
  // straddles two screens or has lost its screen goes back to the top centre.
  const QRect frame = frameGeometry();
  for (const QRect& screen : zarn::FullScreenGeometries())
    if (screen.contains(frame)) return;
  PlaceAtTopCenter();
}

void MultiPartnerPresenterUI::RaiseAboveOutlines() {
  // Outlines made or mapped after the bar would lie over it (and over the menu that highlights
  // them): the bar, then its open menu, go back on top.
  if (isVisible()) raise();
  if (displaysMenu_->isVisible()) displaysMenu_->raise();
}

void MultiPartnerPresenterUI::PlaceAtTopCenter() {
  const std::vector<QRect> screens = zarn::AvailableScreenGeometries();
  if (screens.empty()) return;
  const QRect& area = screens.front();
  // On an area 1920 wide starting at 0, a bar 240 wide lands at x 840.
  move(area.left() + (area.width() - width()) / 2, area.top());
}

// Keeps the grabbed point in the bar's own coordinates, which the moves then subtract.
void MultiPartnerPresenterUI::mousePressEvent(QMouseEvent* event) { dragAnchor_ = event->pos(); }

void MultiPartnerPresenterUI::mouseMoveEvent(QMouseEvent* event) {
  // Grabbed at (12, 8) with the pointer now at (500, 300), the bar goes to (488, 292).
  move(event->globalPos() - dragAnchor_);
}

// Handles drags that begin on a button, which would otherwise keep the mouse events to itself.
// Returning true withholds the event from the button. The button's down state tells a click from a
// drag: down means it can still become a click.
bool MultiPartnerPresenterUI::eventFilter(QObject* watched, QEvent* event) {
  auto* button = qobject_cast<QPushButton*>(watched);
  if (!button) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      // The event's own position is relative to the button, so the anchor is worked out from the
      // global one.
      dragAnchor_ = mapFromGlobal(static_cast<QMouseEvent*>(event)->globalPos());
      return false;
    case QEvent::MouseMove: {
      const auto* move = static_cast<QMouseEvent*>(event);
      // Only a held button drags; a hover passes by.
      if (move->buttons() == Qt::NoButton) return false;
      const QPoint global = move->globalPos();
      // A small tremor still counts as a click: a move by (3, 2) adds up to 5 and is let through,
      // one by (3, 3) reaches 6 and drags.
      if (button->isDown() && (mapFromGlobal(global) - dragAnchor_).manhattanLength() <
                                  kDragThreshold)
        return false;
      this->move(global - dragAnchor_);
      // Letting the button up marks the drag: later moves skip the threshold, and the release does
      // not click.
      button->setDown(false);
      return true;
    }
    case QEvent::MouseButtonRelease:
      // The menu buttons do not get the release itself. click() opens the menu through OpenMenu,
      // and no release follows that would lift the button again. After a drag the button is up and
      // no menu opens.
      if (button == displaysButton_ || button == partnersButton_) {
        if (button->isDown()) button->click();
        return true;
      }
      // The other buttons get the release while still down and click as usual; after a drag it is
      // withheld.
      return !button->isDown();
    default:
      return false;
  }
}
