/*
 * Drives the presenter's bar with a session object and a hand-cranked clock and runner, so nothing
 * moves until a test says so. A test builds the bar, changes the session's observables, lets
 * `runner_` deliver the change, and then reads the bar's widgets, menus, pointer overlays and
 * monitor outlines. In the other direction it clicks or drags a button and records what the
 * session's request signals carry; the session's values stay as they are until the test sets them,
 * as the control would. State that the bar must find at construction, such as the log level or the
 * paused flag, is set before Make. The last test compares real pixels and is skipped where there
 * is no X server.
 */
#include "MultiPartnerPresenterUI.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QWindow>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <regex>
#include <set>
#include <tuple>

#include "MonitorOutline.h"
#include "PointerOverlayQt.h"
#include "WindowShape.h"
#include "testing/Screenshot.h"
#include "testing/UiTestDesktop.h"
#include "testing/XvfbDesktop.h"
#include "testing/WindowStyles.h"
#include "win32/DwmSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/StaticTables.h"
#include "zarn/display/ScreenGeometry.h"
#include "zarn/display/testing/LiveWindows.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/protocol/rtc/multipartner/testing/PresenterTestSupport.h"

namespace {

using zarn::Logger;
using PartnerInfo = zarn::MultiPartnerControl::PartnerInfo;
using SessionInfo = zarn::MultiPartnerControl::MultiPartnerSessionInfo;

// The screen every position is worked out from. QRect::center rounds down, so a new overlay is
// expected at (639, 399), and a bar of width w at x = (1280 - w) / 2, y = 0.
constexpr QRect kScreen(0, 0, 1280, 800);

// `colour` is an index into the partner colour table, so tests with several partners pass
// different ones to tell them apart. `scale` turns the partner's coordinates into the presenter's
// and must not be zero, because its inverse is taken too.
std::shared_ptr<PartnerInfo> Partner(const std::string& id, const std::string& first,
                                     const std::string& last, size_t colour = 1,
                                     double scale = 1.0) {
  auto partner = std::make_shared<PartnerInfo>(id, nullptr, first, last, "",
                                               zarn::PartnerColors().at(colour));
  partner->mapper = std::make_unique<zarn::test::ScaleMapper>(scale, 1.0 / scale);
  return partner;
}

// The desktop rectangle and the pixel size are given separately because the bar uses them for
// different things: outlines are laid by the rectangle, while the menu text names the pixel size.
// They differ on a scaled display, for example 1920x1080 on the desktop with 3840x2160 pixels.
zarn::rtcproto::DisplayConfigMesg Displays(
    const std::vector<std::tuple<const char*, QRect, QSize, bool>>& displays) {
  zarn::rtcproto::DisplayConfigMesg config;
  for (const auto& [id, rect, pixels, primary] : displays) {
    auto* d = config.add_displays();
    d->set_id(id);
    d->set_flags(primary ? 1 : 0);
    auto* r = d->mutable_desktop_rect();
    r->set_x(rect.x());
    r->set_y(rect.y());
    r->set_width(rect.width());
    r->set_height(rect.height());
    d->mutable_pixel_size()->set_width(pixels.width());
    d->mutable_pixel_size()->set_height(pixels.height());
  }
  return config;
}

// Two displays side by side: the second starts at x = 1920, where the first ends. Ids count from 0
// while the menu counts from 1, so id "1" is "Monitor 2".
zarn::rtcproto::DisplayConfigMesg TwoDisplays() {
  return Displays({{"0", QRect(0, 0, 1920, 1080), QSize(1920, 1080), true},
                   {"1", QRect(1920, 0, 2560, 1440), QSize(2560, 1440), false}});
}

// Sends a mouse event at `global` to `widget`, as the window system would.
bool Mouse(QWidget* widget, QEvent::Type type, const QPoint& global, Qt::MouseButtons held) {
  // The local position is worked out at the moment of sending, so it stays right when an earlier
  // event has already moved the bar under the pointer. sendEvent delivers at once: on return the
  // event has been handled and the result can be checked without running `runner_`.
  QMouseEvent event(type, widget->mapFromGlobal(global), global, Qt::LeftButton, held,
                    Qt::NoModifier);
  return QApplication::sendEvent(widget, &event);
}

// Presses the left button in the middle of `button`, moves by `drag` and releases.
void PressDragRelease(QPushButton* button, const QPoint& drag) {
  // The start is taken once, in global coordinates, before the press. Reading it again after the
  // move would give the button's new place and the release would land elsewhere. A null `drag`
  // sends no move at all, which makes a plain click.
  const QPoint start = button->mapToGlobal(button->rect().center());
  Mouse(button, QEvent::MouseButtonPress, start, Qt::LeftButton);
  if (!drag.isNull()) Mouse(button, QEvent::MouseMove, start + drag, Qt::LeftButton);
  Mouse(button, QEvent::MouseButtonRelease, start + drag, Qt::NoButton);
}

class MultiPartnerPresenterUITest : public ::testing::Test {
 protected:
  MultiPartnerPresenterUITest() {
    win32::sim::AcceptForeignWindows(true);
    // Debug is set before any bar exists because the bar highlights the focus holder only when it
    // is built at that level.
    logger_->ApplyRegexRules({{std::regex("multipartner_ui"), Logger::Debug}});
    // The presenter counts as a partner of the session from the start. SetPartners takes this
    // entry over into every new map and would throw without it.
    session_->partners.Set({{"local", Partner("local", "Me", "Self")}});
  }
  // Runs after each test, so each one also checks for leaks: the bar owns its overlays and
  // outlines, and once it is gone none may be left. The bar has to go first, or its live windows
  // would be counted.
  ~MultiPartnerPresenterUITest() override {
    ui_.reset();
    EXPECT_EQ(zarn::test::LiveWindows<PointerOverlayQt>(), 0);
    EXPECT_EQ(zarn::test::LiveWindows<MonitorOutline>(), 0);
  }

  // The recorder is connected after the constructor has run, so `visibility_` holds only later
  // changes. `runner_` is not run here: right after Make a test sees what the constructor did by
  // itself.
  void Make() {
    ui_ = std::make_unique<MultiPartnerPresenterUI>(log_, session_, nullptr, &runner_);
    conns_.Add(ui_->visibilityChanged.connect([this](bool v) { visibility_.push_back(v); }));
  }
  // The session's partners: the presenter plus `partners`, delivered to the bar.
  void SetPartners(const std::vector<std::shared_ptr<PartnerInfo>>& partners) {
    // The map is built anew and replaces the old one, so a partner that is not listed has left. An
    // empty list leaves the presenter alone, which hides the bar.
    zarn::MultiPartnerControl::PartnerMap map = {{"local", session_->partners.Get().at("local")}};
    for (const auto& p : partners) map[p->id] = p;
    session_->partners.Set(map);
    runner_.RunUntilIdle();
  }
  void SetDisplays(const zarn::rtcproto::DisplayConfigMesg& config) {
    // The control edits the configuration in place and announces it itself.
    session_->displayConfig.Edit([&](zarn::rtcproto::DisplayConfigMesg& c) { c = config; });
    session_->displayConfig.Notify();
    runner_.RunUntilIdle();
  }
  std::vector<std::string> Texts(QMenu* menu) {
    std::vector<std::string> texts;
    for (QAction* action : menu->actions()) texts.push_back(action->text().toStdString());
    return texts;
  }

  // Members are built from top to bottom and destroyed in reverse, and several rely on it:
  // `runner_` holds on to `clock_`, `logs_` and `log_` come from `logger_`, and the simulated
  // desktop and its screen are there before the first window and outlive the last.
  win32::sim::ScopedSimRoot root_;
  zarn::ScopedScreenGeometriesForTesting screens_{{kScreen}};
  zarn::test::ManualClock clock_;
  zarn::test::ManualRunner runner_{clock_};
  std::shared_ptr<Logger> logger_ = Logger::Create();
  zarn::test::ScopedLogCapture logs_{logger_};
  zarn::LogComponentPtr log_ = logger_->CreateComponent("agent", {});
  std::shared_ptr<SessionInfo> session_ = std::make_shared<SessionInfo>();
  std::unique_ptr<MultiPartnerPresenterUI> ui_;
  std::vector<bool> visibility_;
  zarn::SignalConnections conns_;
};

TEST_F(MultiPartnerPresenterUITest, ThePresenterAloneGetsNoBarAndNoOverlay) {
  Make();
  EXPECT_STREQ(ui_->metaObject()->className(), "MultiPartnerPresenterUI");
  EXPECT_TRUE(ui_->isHidden());
  EXPECT_EQ(ui_->Overlay("local"), nullptr);
  EXPECT_EQ(zarn::test::LiveWindows<PointerOverlayQt>(), 0);
  EXPECT_TRUE(ui_->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(ui_->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(ui_->DisplaysButton()->isHidden());
  EXPECT_EQ(ui_->StopButton()->toolTip(), "Stop screen sharing");
  EXPECT_EQ(ui_->DisplaysButton()->toolTip(), "Select displays to share");
  EXPECT_EQ(ui_->AllowControlButton()->toolTip(),
            "Allow mouse and keyboard control to partners");
  // The button texts are code points of the private use area, which show as icons only in a font
  // that defines them. The two buttons that open a menu have a space and the caret 0xF0D7 after
  // their glyph.
  EXPECT_EQ(ui_->StopButton()->text(), QString(QChar(0xF00D)));
  EXPECT_EQ(ui_->DisplaysButton()->text(), QString(QChar(0xF108)) + " " + QChar(0xF0D7));
  EXPECT_EQ(ui_->PartnersButton()->text(), QString(QChar(0xF007)) + " " + QChar(0xF0D7));
  EXPECT_EQ(ui_->AllowControlButton()->text(), QString(QChar(0xF245)));
  EXPECT_TRUE(logs_->Contains("Updating partners", "multipartner_ui"));
  EXPECT_TRUE(visibility_.empty());
}

TEST_F(MultiPartnerPresenterUITest, PartnersShowTheBarWithAnOverlayEachAndAMenuEntryEach) {
  Make();
  auto ann = Partner("p1", "Ann", "Lee", 1, 2.0);
  SetPartners({ann});
  ASSERT_TRUE(ui_->isVisible());
  EXPECT_EQ(visibility_, std::vector<bool>{true});
  EXPECT_EQ(ui_->pos(), QPoint((1280 - ui_->width()) / 2, 0));
  EXPECT_TRUE(zarn::test::IsToolTopmost(ui_.get()));
  EXPECT_EQ(ui_->PartnersButton()->toolTip(), "1 partner connected");
  PointerOverlayQt* overlay = ui_->Overlay("p1");
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_TRUE(zarn::test::IsToolTopmost(overlay));
  EXPECT_TRUE(overlay->autoHide);
  EXPECT_EQ(overlay->NameLabel()->text(), " Ann");
  EXPECT_EQ(overlay->pos(), kScreen.center());
  // The session keeps colours as fractions from 0 to 1 and the style sheet wants 0 to 255.
  // Converting through QColor here gives whole numbers to compare with the label's text.
  const QColor colour = QColor::fromRgbF(ann->colour.red, ann->colour.green, ann->colour.blue);
  EXPECT_TRUE(overlay->NameLabel()->styleSheet().contains(
      QString("background-color: rgba(%1,%2,%3,255);")
          .arg(colour.red())
          .arg(colour.green())
          .arg(colour.blue())));
  // The partner's pointer, in its own coordinates, lands through its mapper.
  ann->pointer.Set({100, 50});
  runner_.RunUntilIdle();
  // The mapper doubles both values: 100 becomes 200 and 50 becomes 100. The top left corner of the
  // overlay is put there, not its centre.
  EXPECT_EQ(overlay->pos(), QPoint(200, 100));

  SetPartners({ann, Partner("p2", "A&B", "Co", 2), Partner("p3", "Cy", "Dee", 3)});
  EXPECT_EQ(ui_->Overlay("p1"), overlay);  // kept, not made again
  EXPECT_EQ(ui_->PartnersButton()->toolTip(), "3 partners connected");
  // "&" shows as itself, not as a shortcut mark.
  EXPECT_EQ(Texts(ui_->PartnersMenu()), (std::vector<std::string>{"Ann Lee", "A&&B Co", "Cy Dee"}));
  std::vector<std::string> asked;
  conns_.Add(session_->disconnectPartnerRequested.connect(
      [&](const std::string& id) { asked.push_back(id); }));
  // The middle partner is chosen on purpose: a submenu tied to the first or the last partner would
  // ask for the wrong id.
  QMenu* second = ui_->PartnersMenu()->actions().at(1)->menu();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(Texts(second), std::vector<std::string>{"Disconnect"});
  second->actions().at(0)->trigger();
  EXPECT_EQ(asked, std::vector<std::string>{"p2"});

  SetPartners({});
  EXPECT_TRUE(ui_->isHidden());
  EXPECT_FALSE(ui_->IsBlinking());
  EXPECT_EQ(visibility_, (std::vector<bool>{true, false}));
  EXPECT_EQ(zarn::test::LiveWindows<PointerOverlayQt>(), 0);
  EXPECT_TRUE(ui_->PartnersMenu()->actions().empty());
}

TEST_F(MultiPartnerPresenterUITest, PartnersComingAndGoingLeaveNoWindowBehind) {
  Make();
  for (int i = 0; i < 100; ++i) {
    SetPartners({Partner("p1", "Ann", "Lee")});
    // Even rounds announce an empty configuration and odd ones two displays, so outlines are made
    // and dropped over and over while a partner is there.
    SetDisplays(i % 2 ? TwoDisplays() : zarn::rtcproto::DisplayConfigMesg());
    SetPartners({});
  }
  EXPECT_EQ(zarn::test::LiveWindows<PointerOverlayQt>(), 0);
  // Round 99 is odd, so the session still lists two displays here. The outlines are gone
  // nevertheless: they go with the last partner, not with the configuration.
  EXPECT_EQ(zarn::test::LiveWindows<MonitorOutline>(), 0);
  // A submenu is a child widget as well as a menu entry. An empty action list therefore does not
  // prove that the submenus were deleted, and they are counted separately.
  EXPECT_EQ(ui_->PartnersMenu()->findChildren<QMenu*>().size(), 0);
  // A partner that comes back gets a fresh overlay in the middle of the screen.
  SetPartners({Partner("p1", "Ann", "Lee")});
  EXPECT_EQ(ui_->Overlay("p1")->pos(), kScreen.center());
  EXPECT_FALSE(ui_->stopRequested);
}

TEST_F(MultiPartnerPresenterUITest, TheDotIsOrangeWhilePausedAndBlinksGreenWhileSharing) {
  session_->paused.Set(true);
  Make();
  SetPartners({Partner("p1", "Ann", "Lee")});
  EXPECT_EQ(ui_->StatusLabel()->styleSheet(), "QLabel { color: orange }");
  EXPECT_EQ(ui_->StatusLabel()->toolTip(), "Screen sharing is paused");
  EXPECT_EQ(ui_->PlayPauseButton()->text(), QString(QChar(0xF04B)));
  EXPECT_EQ(ui_->PlayPauseButton()->toolTip(), "Resume screen sharing");
  EXPECT_FALSE(ui_->IsBlinking());
  // Five seconds would be five turns of the dot. The unchanged orange shows that no blink is
  // running while paused.
  runner_.AdvanceMs(5000);
  EXPECT_EQ(ui_->StatusLabel()->styleSheet(), "QLabel { color: orange }");

  session_->paused.Set(false);
  runner_.RunUntilIdle();
  EXPECT_EQ(ui_->StatusLabel()->styleSheet(), "QLabel { color: lightgreen }");
  EXPECT_EQ(ui_->StatusLabel()->toolTip(), "Currently sharing your screen");
  EXPECT_EQ(ui_->PlayPauseButton()->text(), QString(QChar(0xF04C)));
  EXPECT_EQ(ui_->PlayPauseButton()->toolTip(), "Pause screen sharing");
  // Every second the dot turns the other way: green and the bar's own colour in turn.
  std::vector<QString> seen;
  // The colour is read 1 ms before and exactly at each full second, which pins the period to 1000
  // ms: a tick at any other time would show as no change between the two readings.
  for (int i = 0; i < 4; ++i) {
    runner_.AdvanceMs(999);
    const QString before = ui_->StatusLabel()->styleSheet();
    runner_.AdvanceMs(1);
    seen.push_back(ui_->StatusLabel()->styleSheet());
    EXPECT_NE(seen.back(), before) << i;
  }
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(seen[1], seen[3]);
  // The set leaves open which colour comes first. The extra parentheses keep the commas inside the
  // braces from splitting the macro's argument.
  EXPECT_TRUE((std::set<QString>{seen[0], seen[1]} ==
               std::set<QString>{"QLabel { color: lightgreen }", "QLabel { color: #39424b }"}));

  std::vector<bool> asked;
  conns_.Add(session_->pauseRequested.connect([&](bool p) { asked.push_back(p); }));
  // The click only asks for a pause. The dot goes on blinking until the session itself reports
  // `paused`, which the test sets next.
  ui_->PlayPauseButton()->click();
  EXPECT_EQ(asked, std::vector<bool>{true});
  session_->paused.Set(true);
  runner_.RunUntilIdle();
  EXPECT_FALSE(ui_->IsBlinking());
}

TEST_F(MultiPartnerPresenterUITest, AllowControlAsksForTheOppositeOfTheSessionsValue) {
  Make();
  SetPartners({Partner("p1", "Ann", "Lee")});
  std::vector<bool> asked;
  conns_.Add(session_->allowControlRequested.connect([&](bool a) { asked.push_back(a); }));
  // Two quick clicks before the control answers ask for the same thing twice.
  ui_->AllowControlButton()->click();
  ui_->AllowControlButton()->click();
  EXPECT_EQ(asked, (std::vector<bool>{true, true}));
  // Only now does the session's value change, and with it the checked state and the next request,
  // which asks for false.
  session_->allowControl.Set(true);
  runner_.RunUntilIdle();
  EXPECT_TRUE(ui_->AllowControlButton()->isChecked());
  ui_->AllowControlButton()->click();
  EXPECT_EQ(asked.back(), false);

  bool stopped = false;
  conns_.Add(session_->stopRequested.connect([&] { stopped = true; }));
  ui_->StopButton()->click();
  EXPECT_TRUE(stopped);
  // Two things share this name: the session's signal, which asks for the stop, and the bar's flag,
  // which remembers that the presenter asked.
  EXPECT_TRUE(ui_->stopRequested);
}

TEST_F(MultiPartnerPresenterUITest, DraggingAButtonSixPixelsMovesTheBarInsteadOfClicking) {
  Make();
  SetPartners({Partner("p1", "Ann", "Lee")});
  std::vector<bool> asked;
  conns_.Add(session_->allowControlRequested.connect([&](bool a) { asked.push_back(a); }));
  struct Case {
    QPoint drag;
    bool moves;
  };
  // The distance is the sum of both axes and six is the first that drags. (3, -2) makes 5 and
  // still clicks; (-4, 4) makes 8 and drags, although it is less than 6 in a straight line.
  for (const Case& c : {Case{{5, 0}, false}, Case{{3, -2}, false}, Case{{6, 0}, true},
                        Case{{-4, 4}, true}}) {
    // Position and click count are read anew in each round, since earlier cases have already moved
    // the bar or clicked.
    const QPoint before = ui_->pos();
    const size_t clicks = asked.size();
    PressDragRelease(ui_->AllowControlButton(), c.drag);
    EXPECT_EQ(ui_->pos(), c.moves ? before + c.drag : before) << c.drag.x() << "," << c.drag.y();
    EXPECT_EQ(asked.size(), clicks + (c.moves ? 0 : 1)) << c.drag.x() << "," << c.drag.y();
    EXPECT_FALSE(ui_->AllowControlButton()->isDown());
  }
  // A pointer passing over a button with no button held moves nothing.
  const QPoint before = ui_->pos();
  const QPoint over = ui_->StopButton()->mapToGlobal(ui_->StopButton()->rect().center());
  // Twenty pixels are well past the drag distance, so only the missing button keeps the bar in
  // place.
  Mouse(ui_->StopButton(), QEvent::MouseMove, over + QPoint(20, 0), Qt::NoButton);
  EXPECT_EQ(ui_->pos(), before);
}

TEST_F(MultiPartnerPresenterUITest, ReleasingTheDisplaysButtonOpensItsMenuAndKeepsItDown) {
  Make();
  SetPartners({Partner("p1", "Ann", "Lee")});
  SetDisplays(TwoDisplays());
  ASSERT_FALSE(ui_->DisplaysButton()->isHidden());
  // The call returns while the menu is still open, so opening it must not wait for a choice. A
  // button normally rises on release; here it stays down until the menu hides.
  PressDragRelease(ui_->DisplaysButton(), {});
  EXPECT_TRUE(ui_->DisplaysMenu()->isVisible());
  EXPECT_TRUE(ui_->DisplaysButton()->isDown());
  // Item 2 is "All Displays", after the two monitors, so both outlines light up. Hiding the menu
  // has to clear them again, even though no other item was hovered.
  ui_->DisplaysMenu()->actions().at(2)->hover();
  for (const auto& outline : ui_->Outlines()) EXPECT_TRUE(outline->IsHighlighted());
  EXPECT_TRUE(zarn::test::GrabAndCompare(ui_->DisplaysMenu(), "presenter_displays_menu"));
  ui_->DisplaysMenu()->hide();
  EXPECT_FALSE(ui_->DisplaysButton()->isDown());
  for (const auto& outline : ui_->Outlines()) EXPECT_FALSE(outline->IsHighlighted());
  // The partners button opens its menu the same way.
  PressDragRelease(ui_->PartnersButton(), {});
  EXPECT_TRUE(ui_->PartnersMenu()->isVisible());
  EXPECT_TRUE(ui_->PartnersButton()->isDown());
  ui_->PartnersMenu()->hide();
  EXPECT_FALSE(ui_->PartnersButton()->isDown());
  // A drag starting on it moves the bar and opens nothing.
  const QPoint before = ui_->pos();
  PressDragRelease(ui_->DisplaysButton(), {0, 8});
  EXPECT_EQ(ui_->pos(), before + QPoint(0, 8));
  EXPECT_FALSE(ui_->DisplaysMenu()->isVisible());
}

TEST_F(MultiPartnerPresenterUITest, TheDisplaysMenuNamesEachDisplayAndAllOfThem) {
  Make();
  SetPartners({Partner("p1", "Ann", "Lee")});
  std::vector<std::string> asked;
  conns_.Add(session_->selectDisplayRequested.connect(
      [&](const std::string& id) { asked.push_back(id); }));
  session_->selectedDisplayId.Set("1");
  SetDisplays(TwoDisplays());
  EXPECT_TRUE(logs_->Contains("Updating Displays", "multipartner_ui"));
  ASSERT_EQ(Texts(ui_->DisplaysMenu()),
            (std::vector<std::string>{"Monitor 1 (1920x1080)", "Monitor 2 (2560x1440)",
                                      "All Displays"}));
  // These actions belong to the menu as it stands now. The menu is rebuilt on changes, so the
  // checks after the next change fetch the actions again instead of using this list.
  const auto actions = ui_->DisplaysMenu()->actions();
  EXPECT_FALSE(actions[0]->isChecked());
  EXPECT_TRUE(actions[1]->isChecked());
  EXPECT_FALSE(actions[2]->isChecked());
  actions[0]->trigger();
  actions[2]->trigger();
  EXPECT_EQ(asked, (std::vector<std::string>{"0", ""}));
  // Hovering an item frames its display only.
  ASSERT_EQ(ui_->Outlines().size(), 2u);
  actions[1]->hover();
  EXPECT_FALSE(ui_->Outlines()[0]->IsHighlighted());
  EXPECT_TRUE(ui_->Outlines()[1]->IsHighlighted());

  session_->selectedDisplayId.Set("");
  runner_.RunUntilIdle();
  EXPECT_TRUE(ui_->DisplaysMenu()->actions().at(2)->isChecked());

  // The text follows the 3840x2160 pixels, not the 1920x1080 on the desktop. With a single display
  // there is nothing to choose: the "All Displays" item and the button disappear, but the display
  // keeps its outline.
  SetDisplays(Displays({{"0", QRect(0, 0, 1920, 1080), QSize(3840, 2160), true}}));
  EXPECT_EQ(Texts(ui_->DisplaysMenu()), std::vector<std::string>{"Monitor 1 (3840x2160)"});
  EXPECT_TRUE(ui_->DisplaysButton()->isHidden());
  EXPECT_EQ(ui_->Outlines().size(), 1u);
}

TEST_F(MultiPartnerPresenterUITest, OutlinesLieOverTheirDisplaysRelativeToThePrimary) {
  Make();
  SetPartners({Partner("p1", "Ann", "Lee")});
  struct Case {
    bool firstPrimary;
    bool secondPrimary;
    QPoint first;
    QPoint second;
  };
  const Case cases[] = {
      {false, true, {-1920, 0}, {0, 0}},
      {true, false, {0, 0}, {1920, 0}},
      {false, false, {-1920, 0}, {0, 0}},  // no primary: taken as they are
  };
  // The primary's corner is taken off every position. With the second display primary that is (0,
  // 0) and nothing shifts; with the first it is (-1920, 0), so -1920 becomes 0 and 0 becomes 1920.
  for (const Case& c : cases) {
    SetDisplays(Displays({{"0", QRect(-1920, 0, 1920, 1080), QSize(1920, 1080), c.firstPrimary},
                          {"1", QRect(0, 0, 2560, 1440), QSize(2560, 1440), c.secondPrimary}}));
    ASSERT_EQ(ui_->Outlines().size(), 2u);
    EXPECT_EQ(ui_->Outlines()[0]->geometry(), QRect(c.first, QSize(1920, 1080)));
    EXPECT_EQ(ui_->Outlines()[1]->geometry(), QRect(c.second, QSize(2560, 1440)));
    for (const auto& outline : ui_->Outlines()) {
      EXPECT_TRUE(outline->isVisible());
      EXPECT_FALSE(outline->IsHighlighted());
      EXPECT_TRUE(zarn::test::IsToolTopmost(outline.get()));
    }
  }
  // Three configurations have made outlines for two displays each; only the last pair may be
  // alive.
  EXPECT_EQ(zarn::test::LiveWindows<MonitorOutline>(), 2);
}

TEST_F(MultiPartnerPresenterUITest, ABarDraggedOffScreenReturnsOnTheNextConfiguration) {
  Make();
  SetPartners({Partner("p1", "Ann", "Lee")});
  SetDisplays(TwoDisplays());
  // Moved within the screen it stays where the presenter put it.
  ui_->move(100, 300);
  SetDisplays(Displays({{"0", QRect(0, 0, 1920, 1080), QSize(1920, 1080), true}}));
  EXPECT_EQ(ui_->pos(), QPoint(100, 300));
  ui_->move(5000, 5000);
  SetDisplays(TwoDisplays());
  EXPECT_EQ(ui_->pos(), QPoint((1280 - ui_->width()) / 2, 0));
  // Half off the screen is off it too.
  ui_->move(1280 - ui_->width() / 2, 10);
  // This configuration equals the one before, so the check runs on each announcement, not only on
  // a change. The two displays reach far beyond x = 1280, yet the bar returns: it is measured
  // against the screen, not against the configuration.
  SetDisplays(TwoDisplays());
  EXPECT_EQ(ui_->pos(), QPoint((1280 - ui_->width()) / 2, 0));
}

TEST_F(MultiPartnerPresenterUITest, TheBarAnswersWhetherAPointLiesOnIt) {
  Make();
  SetPartners({Partner("p1", "Ann", "Lee")});
  ui_->move(100, 200);
  const QSize size = ui_->size();
  struct Case {
    double x, y;
    bool inside;
  };
  // The left and top edges belong to the bar, the right and bottom ones do not. Points count as
  // fractions: rounding 99.5 up to 100 would wrongly let it in, and rounding the third point up
  // would push it out.
  const Case cases[] = {{100, 200, true},
                        {99.5, 200, false},
                        {100 + size.width() - 0.5, 200 + size.height() - 0.5, true},
                        {100.0 + size.width(), 210, false},
                        {110, 200.0 + size.height(), false}};
  for (const Case& c : cases) {
    bool inside = false;
    // The answer comes back through the reference during the call, so `runner_` is not needed
    // here.
    session_->hitTestRequested(zarn::VUduvaV<double>{c.x, c.y}, inside);
    EXPECT_EQ(inside, c.inside) << c.x << "," << c.y;
  }
  // Another answerer's yes stays.
  bool inside = true;
  // The origin is off the bar, which stands at (100, 200). The bar may only turn the answer to
  // true and must leave it alone otherwise.
  session_->hitTestRequested(zarn::VUduvaV<double>{0, 0}, inside);
  EXPECT_TRUE(inside);
}

TEST_F(MultiPartnerPresenterUITest, TheFocusHolderIsHighlightedOnlyWhenBuiltAtDebug) {
  for (bool debug : {true, false}) {
    // The level is lowered before the second bar is built, because the bar decides at construction
    // whether it highlights at all.
    if (!debug) logger_->ApplyRegexRules({});
    Make();
    SetPartners({Partner("p1", "Ann", "Lee"), Partner("p2", "Bo", "Ray")});
    // The second pass names the other partner, so the new bar gets a real change of holder and its
    // empty style sheet means something.
    session_->focusHolderId.Set(debug ? "p2" : "p1");
    runner_.RunUntilIdle();
    const QString red = "rgba(255,0,0,255)";
    const QString green = "rgba(0,255,0,255)";
    if (debug) {
      EXPECT_TRUE(ui_->Overlay("p2")->centralWidget()->styleSheet().contains(red));
      EXPECT_TRUE(ui_->Overlay("p1")->centralWidget()->styleSheet().contains(green));
    } else {
      EXPECT_TRUE(ui_->Overlay("p1")->centralWidget()->styleSheet().isEmpty());
    }
    ui_.reset();
    SetPartners({});
  }
}

// The windows as the presenter sees them.
TEST_F(MultiPartnerPresenterUITest, Screenshots) {
  Make();
  SetPartners({Partner("p1", "Ann", "Lee", 1)});
  EXPECT_TRUE(zarn::test::GrabAndCompare(ui_.get(), "presenter_bar_sharing"));
  EXPECT_TRUE(zarn::test::GrabAndCompare(ui_->Overlay("p1"), "presenter_overlay_ann"));
  session_->paused.Set(true);
  runner_.RunUntilIdle();
  EXPECT_TRUE(zarn::test::GrabAndCompare(ui_.get(), "presenter_bar_paused"));

  // Made without the bar and on the stack, so it is gone before the fixture counts the outlines
  // left.
  MonitorOutline outline(nullptr);
  outline.setGeometry(50, 60, 320, 180);
  outline.SetHighlighted(true);
  EXPECT_TRUE(zarn::test::GrabAndCompare(&outline, "presenter_outline"));
  // An outline covers a whole display. Unless it lets input through and refuses focus, it would
  // take the clicks and keys meant for the windows below.
  EXPECT_TRUE(outline.windowFlags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(outline.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(outline.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(zarn::test::IsToolTopmost(&outline));
}

// Where the desktop does not compose, each window is limited to what it draws: the pointer and
// the name, not the empty corner beside them; the bar without its rounded corners; an outline's
// frame without its veil, and no outline at all until it is highlighted.
TEST_F(MultiPartnerPresenterUITest, WithoutACompositorEachWindowIsShapedToWhatItDraws) {
  // Switched off before the bar is made, so that every window is created without composition.
  win32::sim::SetCompositionEnabled(false);
  Make();
  SetPartners({Partner("p1", "Ann", "Lee")});
  SetDisplays(Displays({{"0", QRect(0, 0, 640, 800), QSize(640, 800), true},
                        {"1", QRect(640, 0, 640, 800), QSize(640, 800), false}}));
  PointerOverlayQt* overlay = ui_->Overlay("p1");
  const QRegion pointer = overlay->mask();
  EXPECT_TRUE(pointer.contains(overlay->NameLabel()->geometry().center()));
  EXPECT_TRUE(pointer.contains(QPoint(3, 6)));  // inside the arrow, near its tip
  EXPECT_FALSE(pointer.contains(QPoint(1, overlay->height() - 2)));
  const QRegion bar = ui_->mask();
  EXPECT_FALSE(bar.contains(QPoint(0, 0)));
  EXPECT_TRUE(bar.contains(QPoint(20, 3)));
  EXPECT_TRUE(bar.contains(QPoint(ui_->width() - 10, ui_->height() / 2)));
  // A veiled outline shows nothing at all.
  const QRect display(0, 0, 640, 800);
  for (const auto& outline : ui_->Outlines()) {
    // An empty mask means no mask in Qt, which would show the whole window. A veiled outline
    // therefore needs a mask that is not empty but lies entirely outside the display.
    EXPECT_FALSE(outline->mask().isEmpty());
    EXPECT_TRUE(outline->mask().intersected(display).isEmpty());
  }
  ui_->Outlines()[0]->SetHighlighted(true);
  const QRegion frame = ui_->Outlines()[0]->mask();
  EXPECT_TRUE(frame.contains(QPoint(20, 400)));
  EXPECT_TRUE(frame.contains(QPoint(639, 799)));
  EXPECT_FALSE(frame.contains(QPoint(320, 400)));  // the veil would show black
  EXPECT_TRUE(ui_->Outlines()[1]->mask().intersected(display).isEmpty());
  ui_->Outlines()[0]->SetHighlighted(false);
  EXPECT_TRUE(ui_->Outlines()[0]->mask().intersected(display).isEmpty());
  win32::sim::SetCompositionEnabled(std::nullopt);
}

// On an X display without a compositing manager (the project's Xvfb) the windows show only what
// they draw: the desktop stays visible around the bar's rounded corners and the pointer and
// under veiled outlines, and a highlighted outline shows its frame alone, below the bar.
TEST_F(MultiPartnerPresenterUITest, WithoutACompositorTheDesktopShowsAroundTheWindows) {
  win32::sim::XvfbDesktop* xvfb = zarn::test::UiTestDesktop();
  if (!xvfb) GTEST_SKIP() << "drawn offscreen; the xcb run checks this on an X server";
  int width = 0, height = 0;
  // Taken before any window exists: this is the reference for every later pixel.
  const auto desktop = xvfb->GrabScreen(&width, &height);
  ASSERT_EQ(width, kScreen.width());
  // Pixels lie row by row, so y = 2 starts at index 2 * width. Nothing is checked here: callers
  // pass points on the screen and make sure first that the picture is not empty.
  auto at = [&](const std::vector<uint32_t>& picture, QPoint p) {
    return picture[size_t(p.y()) * size_t(width) + size_t(p.x())];
  };

  Make();
  SetPartners({Partner("p1", "Ann", "Lee")});
  SetDisplays(Displays({{"0", QRect(0, 0, 640, 800), QSize(640, 800), true},
                        {"1", QRect(640, 0, 640, 800), QSize(640, 800), false}}));
  PointerOverlayQt* overlay = ui_->Overlay("p1");
  // At its starting place in the middle of the screen the overlay would lie beside (660, 400),
  // where the second outline's frame is looked for below.
  overlay->move(300, 300);
  const QRect bar = ui_->frameGeometry();
  const QRect pointer = overlay->frameGeometry();
  constexpr uint32_t kBarColour = 0xFF39424Bu;
  const QPoint barInside = bar.topLeft() + QPoint(20, 3);  // above the status dot
  // The pixels of the pointer's glyph that differ from the desktop.
  auto drawnPointer = [&](const std::vector<uint32_t>& picture) {
    int drawn = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x)
        drawn += at(picture, pointer.topLeft() + QPoint(x, y)) !=
                 at(desktop, pointer.topLeft() + QPoint(x, y));
    return drawn;
  };
  std::vector<uint32_t> screen;
  // The X server shows windows some time after Qt has asked for it, so the screen is grabbed again
  // until both are seen. More than 20 of the 576 pixels must differ for the pointer to count as
  // drawn.
  ASSERT_TRUE(zarn::test::RunQtUntil([&] {
    screen = xvfb->GrabScreen();
    return !screen.empty() && at(screen, barInside) == kBarColour && drawnPointer(screen) > 20;
  })) << "the bar and the pointer never showed";
  // The veiled outlines show nothing: where their frames would be lies the desktop.
  EXPECT_EQ(at(screen, {20, 400}), at(desktop, {20, 400}));
  EXPECT_EQ(at(screen, {660, 400}), at(desktop, {660, 400}));
  // The bar's rounded corner and the empty corner of the overlay below the pointer's tip show
  // the desktop, not black.
  EXPECT_EQ(at(screen, bar.topLeft()), at(desktop, bar.topLeft()));
  // QRect::bottomLeft is the last row inside the window, so this is the pixel at (1, height - 2),
  // the same corner the mask test above expects to be cut out.
  const QPoint empty = pointer.bottomLeft() + QPoint(1, -1);
  EXPECT_EQ(at(screen, empty), at(desktop, empty));
  // Elsewhere the desktop is untouched.
  EXPECT_EQ(at(screen, {900, 600}), at(desktop, {900, 600}));

  // Hovering "All Displays" maps both outlines, each only its frame, under the bar.
  PressDragRelease(ui_->DisplaysButton(), {});
  ASSERT_TRUE(ui_->DisplaysMenu()->isVisible());
  ui_->DisplaysMenu()->actions().at(2)->hover();
  ASSERT_TRUE(zarn::test::RunQtUntil([&] {
    screen = xvfb->GrabScreen();
    return !screen.empty() && at(screen, {20, 400}) == 0xFF32CD32u;  // limegreen
  })) << "the frame never showed";
  EXPECT_EQ(at(screen, {320, 700}), at(desktop, {320, 700}));  // inside the frame
  EXPECT_EQ(at(screen, barInside), kBarColour);
  const auto windows = xvfb->MappedTopLevelWindows();
  // Gives the window's place in the stack, where a smaller index lies lower, or -1 when it is not
  // mapped. The result is checked against 0 before it is compared, since -1 would pass for "below
  // the bar".
  auto stackedAt = [&](QWidget* w) {
    for (size_t i = 0; i < windows.size(); ++i)
      if (windows[i].id == w->winId()) return static_cast<int>(i);
    return -1;
  };
  const int barIndex = stackedAt(ui_.get());
  ASSERT_GE(barIndex, 0);
  for (const auto& outline : ui_->Outlines()) {
    const int outlineIndex = stackedAt(outline.get());
    ASSERT_GE(outlineIndex, 0);
    EXPECT_LT(outlineIndex, barIndex);
  }
  EXPECT_TRUE(ui_->DisplaysMenu()->isVisible());
  ui_->DisplaysMenu()->hide();
  EXPECT_TRUE(zarn::test::RunQtUntil([&] {
    screen = xvfb->GrabScreen();
    return !screen.empty() && at(screen, {20, 400}) == at(desktop, {20, 400});
  })) << "the frame stayed";
}

}  // namespace
