/*
 * Checks the state-to-window mapping on a real form, without a service or a MainWindow object. The
 * fixture builds and themes the form and saves its label templates; the tests then change the
 * shared state_ and call ShowMainWindowState, directly or through Show. Table tests compare pages,
 * tooltips and link texts, while the later ones grab the themed window and compare it with stored
 * pictures or look for texts that do not fit. The copy button is tested with a hand-driven clock.
 */
#include "MainWindowStatus.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <cstdlib>
#include <functional>

#include "IconFont.h"
#include "MainWindowTheme.h"
#include "ThemeColors.h"
#include "Ui_MainWindow.h"
#include "testing/Screenshot.h"
#include "testing/TextsFit.h"
#include "zarn/base/testing/ManualRunner.h"

namespace {

class MainWindowStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_.setupUi(&window_);
    ApplyMainWindowTheme(&window_, ui_, ThemeColors::Instance(), GetFontAwesome(20));
    SetMainWindowFonts(&window_, ui_);
    // The templates have to be read before the first ShowMainWindowState call, which overwrites
    // the labels; after that the "%1" and "%2" placeholders are gone from the form.
    state_.accessTitleTemplate = ui_.accessComputerLabel->text();
    state_.accessListTemplate = ui_.accessComputerDescLabel->text();
    state_.accessEmptyTemplate = ui_.accessComputerNoContactDescLabel->text();
    state_.computerName = "DESK-7";
  }

  QString PageName(const MainWindowStatus& status) { return status.page->objectName(); }
  // Shows the window of a signed-on account in the given state.
  MainWindowStatus Show(bool ready, int serverState, bool cloud, int linkStatus) {
    // Show leaves connectionCount, allowScreenSharing and the names as they are, so a test that
    // needs other values sets them in state_ before calling it.
    state_.serviceLinkReady = ready;
    state_.serverState = serverState;
    state_.accountCount = 1;
    state_.connectToCloud = cloud;
    state_.linkStatus = linkStatus;
    return ShowMainWindowState(ui_, state_);
  }

  QMainWindow window_;
  Ui_MainWindow ui_;
  MainWindowState state_;
};

TEST_F(MainWindowStatusTest, ChoosesThePageAndTooltipByTheFirstMatchingRow) {
  struct Case {
    bool ready;
    int serverState;
    int accounts;
    int connections;
    bool cloud;
    const char* page;
    const char* toolTip;
  };
  // Several rows satisfy more than one condition, to pin the priority. The first is signed on but
  // not ready, the third has three connections but no account, and the sixth is signed on with the
  // cloud switched off.
  const Case cases[] = {
      {false, 2, 1, 0, true, "connectingToBGServicePage", "Initializing"},
      {false, 0, 0, 0, false, "connectingToBGServicePage", "Initializing"},
      {true, 2, 0, 3, true, "mainPage", "Sign In"},
      {true, 2, 1, 0, true, "mainPage", "Ready for remote access"},
      {true, 2, 1, 1, true, "mainPage", "1 user connected"},
      {true, 2, 2, 3, false, "mainPage", "3 users connected"},
      {true, 1, 1, 0, true, "connectingPage", "Connecting..."},
      {true, 0, 1, 0, false, "cloudConnectionDisabledPage", "Cloud connections are disabled."},
  };
  for (const Case& c : cases) {
    state_.serviceLinkReady = c.ready;
    state_.serverState = c.serverState;
    state_.accountCount = c.accounts;
    state_.connectionCount = c.connections;
    state_.connectToCloud = c.cloud;
    const MainWindowStatus status = ShowMainWindowState(ui_, state_);
    EXPECT_EQ(PageName(status), c.page) << c.toolTip;
    EXPECT_EQ(ui_.pageStack->currentWidget(), status.page) << c.toolTip;
    EXPECT_EQ(status.trayToolTip, c.toolTip);
  }
}

TEST_F(MainWindowStatusTest, ShowsTheSharingLinkByItsStatus) {
  struct Case {
    bool allowed;
    int status;
    const char* text;
    bool copy;
    bool retry;
  };
  // The rows run one after another on the same window, so they also show that old values are
  // replaced: the copy button shown for status 2 has to be gone again for status 3. The last two
  // rows keep a real status but forbid sharing, and the status must not show through.
  const Case cases[] = {
      {true, 0, "", false, true},
      {true, 1, "...", false, false},
      {true, 2, "zdc.link/abc-def-ghi", true, false},
      {true, 3, "Problem creating link...", false, true},
      {false, 2, "Disabled", false, false},
      {false, 3, "Disabled", false, false},
  };
  state_.shortLink = "zdc.link/abc-def-ghi";
  for (const Case& c : cases) {
    state_.allowScreenSharing = c.allowed;
    state_.linkStatus = c.status;
    ShowMainWindowState(ui_, state_);
    const std::string what = std::to_string(c.allowed) + "/" + std::to_string(c.status);
    EXPECT_EQ(ui_.sharingLinkLabel->text(), c.text) << what;
    EXPECT_EQ(ui_.sharingLinkLabel->toolTip(),
              c.allowed ? "" : "Your administrator has disabled screen sharing.")
        << what;
    // This test does not show the window, so isVisible would be false for its children whatever
    // was set. isHidden reports the widget's own flag, which is what setVisible changes.
    EXPECT_EQ(!ui_.copyShortLinkButton->isHidden(), c.copy) << what;
    EXPECT_EQ(!ui_.retryShortLinkButton->isHidden(), c.retry) << what;
    EXPECT_TRUE(ui_.accessibilityPromptMacButton->isHidden());
  }
}

TEST_F(MainWindowStatusTest, FillsTheLabelsWithTheComputersNameCutTo48) {
  // The name has 48 + 12 = 60 characters, so the cut falls exactly before "TWELVE_CHARS". Looking
  // for "</span>" straight after the 48th "n" proves that nothing of the tail slipped in.
  const std::string name60 = std::string(48, 'n') + "TWELVE_CHARS";
  state_.computerName = name60;
  ShowMainWindowState(ui_, state_);
  EXPECT_EQ(ui_.accessComputerLabel->text(), "Access this PC from anywhere");
  const QString desc = ui_.accessComputerDescLabel->text();
  EXPECT_TRUE(desc.contains(QString::fromStdString(std::string(48, 'n')) + "</span>"));
  EXPECT_FALSE(desc.contains("TWELVE"));
  EXPECT_TRUE(desc.contains("this PC's name is") || desc.contains("This PC's name is"));
  EXPECT_TRUE(ui_.accessComputerNoContactDescLabel->text().startsWith("Access this PC from"));
  // Filled again from the templates each time: a new name replaces the old one.
  state_.computerName = "a<b>&%1";
  // The "%1" inside this name must survive as text. Both placeholders are filled by one arg call,
  // which does not search the inserted name again; two chained calls could put "PC" there.
  ShowMainWindowState(ui_, state_);
  EXPECT_TRUE(ui_.accessComputerDescLabel->text().contains("a&lt;b&gt;&amp;%1</span>"));
}

TEST_F(MainWindowStatusTest, CopyLinkSaysCopiedForTwoSeconds) {
  zarn::test::ManualClock clock;
  zarn::test::ManualRunner runner(clock);
  CopyLinkToClipboard(ui_.copyShortLinkButton, "https://zdc.link/abc-def-ghi", "Copy Link",
                      &runner);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://zdc.link/abc-def-ghi");
  EXPECT_EQ(ui_.copyShortLinkButton->text(), "Copied!");
  EXPECT_FALSE(ui_.copyShortLinkButton->isEnabled());
  // The steps of 1999 ms and 1 ms add up to the 2000 ms delay, so the text is checked on both
  // sides of the moment it changes.
  runner.AdvanceMs(1999);
  EXPECT_EQ(ui_.copyShortLinkButton->text(), "Copied!");
  runner.AdvanceMs(1);
  EXPECT_EQ(ui_.copyShortLinkButton->text(), "Copy Link");
  EXPECT_TRUE(ui_.copyShortLinkButton->isEnabled());

  // A button gone before the time is up is not touched.
  auto* gone = new QPushButton(&window_);
  CopyLinkToClipboard(gone, "x", "Copy Link", &runner);
  delete gone;
  // The task still comes due after the button is deleted; it has to run, find its guard null and
  // leave nothing pending.
  runner.AdvanceMs(2000);
  EXPECT_FALSE(runner.HasPending());
}

// The four pages as the user sees them, themed, with the fonts the window sets.
TEST_F(MainWindowStatusTest, ScreenshotsOfTheFourPages) {
  state_.shortLink = "zdc.link/abc-def-ghi";
  struct Case {
    const char* name;
    bool ready;
    int serverState;
    bool cloud;
    int linkStatus;
  };
  // One row for each branch of the page choice. Show sets one account and the connection count
  // stays 0.
  const Case cases[] = {
      {"mainwindow_initializing", false, 0, true, 0},
      {"mainwindow_main_link", true, 2, true, 2},
      {"mainwindow_connecting", true, 1, true, 0},
      {"mainwindow_cloud_disabled", true, 0, false, 0},
  };
  for (const Case& c : cases) {
    Show(c.ready, c.serverState, c.cloud, c.linkStatus);
    EXPECT_TRUE(zarn::test::GrabAndCompare(&window_, c.name));
  }
}

// Every page, each list of remote-access users (none, some) and each state of the sharing link,
// at the dots per inch the test runs with (the suite runs this again at 100, 120 and 144).
TEST_F(MainWindowStatusTest, TextsFitOnEveryPage) {
  state_.shortLink = "zdc.link/abc-def-ghi";
  // 48 is the longest name the label shows and "W" is a wide letter, so this tries the label near
  // its widest.
  state_.computerName = std::string(48, 'W');
  struct Case {
    bool ready;
    int serverState;
    bool cloud;
    int linkStatus;
    bool allowed;
    int usersPage;
  };
  const Case cases[] = {
      {false, 0, true, 0, true, 1}, {true, 1, true, 0, true, 1}, {true, 0, false, 0, true, 1},
      {true, 2, true, 2, true, 1},  {true, 2, true, 3, true, 0}, {true, 2, true, 1, false, 0},
  };
  for (const Case& c : cases) {
    // Set before Show, which does not touch this field but draws the link row from it.
    state_.allowScreenSharing = c.allowed;
    const MainWindowStatus status = Show(c.ready, c.serverState, c.cloud, c.linkStatus);
    // ShowMainWindowState does not switch this inner stack, so the test picks the list page by its
    // index.
    ui_.contactListStack->setCurrentIndex(c.usersPage);
    // Comparing the joined list with an empty string makes a failure print the texts that were
    // found.
    EXPECT_EQ(zarn::test::CutTexts(&window_).join("\n").toStdString(), "")
        << status.page->objectName().toStdString() << " users page " << c.usersPage;
  }
}

// The comparison fails for one small widget that is missing, blank or moved in a large window.
TEST_F(MainWindowStatusTest, TheComparisonCatchesOneMissingBlankOrMovedWidget) {
  // The spoiled grabs below have no place in a run that rewrites the pictures. Only the first
  // character is looked at: unset, empty or "0" lets the test run.
  if (const char* update = std::getenv("ZARN_UI_UPDATE_REFERENCES"); update && *update == '1')
    GTEST_SKIP() << "the references are being rewritten";
  state_.shortLink = "zdc.link/abc-def-ghi";
  struct Case {
    const char* what;
    const char* picture;
    int linkStatus;
    bool ready;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  // Each spoil has a mend that undoes it exactly, such as 3 pixels down and 3 back up, because the
  // next row starts from the same widgets.
  const Case cases[] = {
      {"the cog", "mainwindow_main_link", 2, true, [&] { ui_.settingsButton->hide(); },
       [&] { ui_.settingsButton->show(); }},
      {"Copy Link", "mainwindow_main_link", 2, true, [&] { ui_.copyShortLinkButton->hide(); },
       [&] { ui_.copyShortLinkButton->show(); }},
      {"the title moved", "mainwindow_main_link", 2, true,
       [&] { ui_.shareDesktopLabel->move(ui_.shareDesktopLabel->pos() + QPoint(0, 3)); },
       [&] { ui_.shareDesktopLabel->move(ui_.shareDesktopLabel->pos() - QPoint(0, 3)); }},
      {"a blank initializing page", "mainwindow_initializing", 0, false,
       [&] { ui_.connectingLabel_2->setText(QString()); },
       [&] { ui_.connectingLabel_2->setText("Initializing..."); }},
  };
  for (const Case& c : cases) {
    Show(c.ready, c.ready ? 2 : 0, true, c.linkStatus);
    // The unspoiled window has to match first; otherwise the mismatch expected below could come
    // from some other difference and prove nothing.
    ASSERT_TRUE(zarn::test::GrabAndCompare(&window_, c.picture)) << c.what;
    c.spoil();
    EXPECT_FALSE(zarn::test::GrabAndCompare(&window_, c.picture)) << c.what;
    c.mend();
  }
}

}  // namespace
