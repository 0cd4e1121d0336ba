/*
 * Drives the real prompt and its toast through button clicks, timer signals and direct calls, and
 * compares what it reports with expected strings. The fixture records both signals into one list,
 * so their order is checked as well as their content. Animations are moved to their end and the
 * timer's signal is fired by hand, so no test waits for real time to pass. Later tests compare
 * drawings: the avatar against a reference avatar, and the whole toast against stored pictures.
 */
#include "InteractiveAuthUI.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPushButton>
#include <QSound>
#include <QTest>
#include <cstdlib>
#include <string>
#include <vector>

#include "Avatar.h"
#include "testing/Screenshot.h"
#include "testing/TextsFit.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace {

using Request = zarn::IConnectServer::InteractiveAuthRequest;

// The defaults make requests with different ids look the same, which the picture test relies on.
Request MakeRequest(const std::string& id, const std::string& first = "Ada",
                    const std::string& last = "Lovelace",
                    const std::string& email = "ada@example.com") {
  Request request;
  request.requestId = id;
  request.peer.set_first_name(first);
  request.peer.set_last_name(last);
  request.peer.set_email(email);
  return request;
}

// What the prompt tells its owner, in order: "view" for the view-only signal, else
// "<id> <result> <mask>".
class PromptTest : public ::testing::Test {
 protected:
  PromptTest() {
    prompt.SignalResult.connect([this](InteractiveAuthUI* sender, const std::string& id,
                                       InteractiveAuthUI::Result result, uint32_t mask) {
      EXPECT_EQ(sender, &prompt);
      // The mask is printed as a signed number, so full rights read as -1: "r 1 -1" is request r,
      // accepted, with everything allowed.
      told.push_back(id + " " + std::to_string(result) + " " + std::to_string(int32_t(mask)));
    });
    prompt.SignalViewOnly.connect([this](InteractiveAuthUI*) { told.push_back("view"); });
  }

  UserNotification& Toast() { return prompt.Notification(); }
  void Click(const char* button) {
    // Moves the last animation group to its end before the click, so that the button is hit in its
    // final place.
    auto groups = Toast().findChildren<QParallelAnimationGroup*>();
    if (!groups.isEmpty()) groups.last()->setCurrentTime(groups.last()->totalDuration());
    QTest::mouseClick(Toast().findChild<QPushButton*>(button), Qt::LeftButton);
  }

  // Declared before `prompt`, so that capturing has begun when the prompt is built and ends only
  // after it is gone.
  zarn::test::ScopedLogCapture logs;
  InteractiveAuthUIQt prompt{zarn::Logger::Instance()->CreateComponent("test", {})};
  std::vector<std::string> told;
};

TEST_F(PromptTest, EveryWayARequestEndsGivesItsResultAndRights) {
  struct Case {
    const char* what;
    std::vector<std::string> told;
  };
  // Results read 1 for accepted, 2 for rejected and 3 for timed out. Only "thirdButton" gives two
  // entries, since the view-only signal comes just before its result, with mask 1 in place of -1.
  const Case cases[] = {
      {"actionButton", {"r 1 -1"}}, {"thirdButton", {"view", "r 1 1"}},
      {"cancelButton", {"r 2 0"}},  {"closeButton", {"r 2 0"}},
      {"timer", {"r 3 0"}},         {"cancel", {"r 2 0"}},
      {"ended", {"r 2 0"}},
  };
  for (const Case& c : cases) {
    told.clear();
    prompt.ShowRequest(MakeRequest("r"));
    EXPECT_TRUE(Toast().isVisible());
    EXPECT_EQ(prompt.CurrentRequestId(), "r");
    const std::string what = c.what;
    if (what == "timer") {
      // The interval is checked and the timer's signal then fired directly, which stands for the
      // 30 seconds passing.
      EXPECT_EQ(Toast().CloseTimer().interval(), InteractiveAuthUIQt::kTimeoutMs);
      QMetaObject::invokeMethod(&Toast().CloseTimer(), "timeout");
    } else if (what == "cancel") {
      // An id that does not match must leave the request on screen and report nothing.
      prompt.CancelRequest("other");
      EXPECT_TRUE(told.empty());
      prompt.CancelRequest("r");
    } else if (what == "ended") {
      prompt.ShowSharingEnded();
    } else {
      Click(c.what);
    }
    EXPECT_EQ(told, c.told) << what;
    EXPECT_TRUE(prompt.CurrentRequestId().empty()) << what;
    // After "ended" the window is still up, now as the notice; every other case closes it.
    EXPECT_EQ(Toast().isVisible(), what == "ended") << what;
    // Nothing more comes for the same request.
    prompt.CancelRequest("r");
    // In the "ended" case this timeout belongs to the notice, whose empty id keeps the list
    // unchanged.
    QMetaObject::invokeMethod(&Toast().CloseTimer(), "timeout");
    EXPECT_EQ(told, c.told) << what;
  }
  EXPECT_TRUE(logs->Contains("Showing IAR for r"));
}

TEST_F(PromptTest, ASecondRequestIsRefusedAtOnceAndTheFirstGoesOn) {
  prompt.ShowRequest(MakeRequest("first"));
  prompt.ShowRequest(MakeRequest("second", "Eve"));
  // Result 4 is "user not available", reported under the second id with no rights while the first
  // request is still open.
  EXPECT_EQ(told, std::vector<std::string>{"second 4 0"});
  EXPECT_TRUE(logs->Contains("Rejecting request because we're already showing existing iar"));
  EXPECT_EQ(prompt.CurrentRequestId(), "first");
  // The refused request was from "Eve", so the unchanged name shows that it never touched the
  // form.
  EXPECT_EQ(Toast().Form().subtitleLabel->text(), "Ada Lovelace");
  // The first request must still be able to end in its own way after the refusal.
  QMetaObject::invokeMethod(&Toast().CloseTimer(), "timeout");
  EXPECT_EQ(told, (std::vector<std::string>{"second 4 0", "first 3 0"}));
}

TEST_F(PromptTest, TheNoticeEndsQuietlyAndARequestReplacesIt) {
  prompt.ShowSharingEnded();
  const Ui_UserNotification& form = Toast().Form();
  EXPECT_EQ(form.titleLabel->text(), "Screen Sharing Ended");
  EXPECT_EQ(form.infoLabel->text(), "You are no longer sharing your screen");
  // The notice makes no sound, and the request shown later in this test has to bring the ring
  // back.
  EXPECT_EQ(Toast().Sound(), nullptr);
  EXPECT_FALSE(Toast().GetAvatar()->isVisibleTo(&Toast()));
  Click("closeButton");
  EXPECT_TRUE(told.empty());

  prompt.ShowSharingEnded();
  // Replacing the notice dismisses it, and because it has no id that close must not appear as a
  // result.
  prompt.ShowRequest(MakeRequest("r"));
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(form.titleLabel->text(), "Screen Sharing Request");
  ASSERT_NE(Toast().Sound(), nullptr);
  EXPECT_EQ(Toast().Sound()->fileName(), ":/res/call1.wav");
  EXPECT_EQ(form.actionButton->text(), "Allow Control");
  EXPECT_EQ(form.thirdButton->text(), "View Only");
  EXPECT_EQ(form.cancelButton->text(), "Ignore");
  Click("actionButton");
  EXPECT_EQ(told, std::vector<std::string>{"r 1 -1"});
}

TEST_F(PromptTest, ShowsWhoAsksAsPlainTruthfulText) {
  struct Case {
    std::string first, last, email;
    QString subtitle, info;
  };
  const QString longName(300, QChar('W'));
  const Case cases[] = {
      {"A\u202Egnp.exe", "B\u2066\u200F", "a\u0007@x\ny.com", "Agnp.exe B", "a@xy.com"},
      {"<b>x</b>", "", "", "<b>x</b> ", ""},
      {"", "Solo", "solo@example.com", " Solo", "solo@example.com"},
  };
  for (const Case& c : cases) {
    prompt.ShowRequest(MakeRequest("r", c.first, c.last, c.email));
    EXPECT_EQ(Toast().Form().subtitleLabel->text(), c.subtitle);
    EXPECT_EQ(Toast().Form().infoLabel->text(), c.info);
    // Ends the request, since the next one would be refused while this one is still asked.
    Click("cancelButton");
  }
  // A long name is cut to its line, so the address under it stays in view.
  prompt.ShowRequest(MakeRequest("r", std::string(300, 'W'), "", "w@example.com"));
  const QString subtitle = Toast().Form().subtitleLabel->text();
  // 0x2026 is the ellipsis, which shows that the name was cut and not merely clipped by the label.
  EXPECT_TRUE(subtitle.endsWith(QChar(0x2026))) << subtitle.toStdString();
  EXPECT_LE(QFontMetrics(Toast().Form().subtitleLabel->font()).horizontalAdvance(subtitle), 261);
  Click("cancelButton");
}

TEST_F(PromptTest, TheLetterComesFromTheFirstNameElseTheAddressElseAQuestionMark) {
  struct Case {
    std::string first, email;
    QChar letter;
  };
  // A lone U+202E is removed and leaves an empty name. The four-byte character lies outside the
  // basic plane, so it becomes "?", while C3 89 decodes to 0xC9. That last literal works because
  // the 'm' after \x89 is not a hex digit and so ends the escape.
  const Case cases[] = {
      {"ada", "x@y", QChar('a')},
      {"", "zed@y", QChar('z')},
      {"", "", QChar('?')},
      {"\u202E", "", QChar('?')},
      {"\xF0\x9F\x98\x80", "", QChar('?')},
      {"\xC3\x89mile", "", QChar(0xC9)},
  };
  // Only the avatar's own drawing, on a clear picture.
  auto draw = [](Avatar* avatar) {
    QImage picture(avatar->size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    // Without the window background flag, the parts that the avatar does not paint stay
    // transparent in both pictures.
    avatar->render(&picture, {}, {}, QWidget::DrawChildren);
    return picture;
  };
  for (const Case& c : cases) {
    prompt.ShowRequest(MakeRequest("r", c.first, "", c.email));
    Avatar avatar;
    // The reference avatar needs the same size, letter and font as the toast's, because the images
    // are compared pixel by pixel.
    avatar.resize(101, 91);
    avatar.SetSize(91);
    avatar.SetLetter(c.letter);
    // The toast's texts (its avatar's letter too) are in the agent's font.
    avatar.setFont(Toast().GetAvatar()->font());
    EXPECT_TRUE(draw(Toast().GetAvatar()) == draw(&avatar)) << c.first;
    Click("cancelButton");
  }
}

TEST_F(PromptTest, APictureCountsOnlyForTheRequestStillAsked) {
  Avatar* avatar = Toast().GetAvatar();
  auto drawn = [avatar] { return avatar->grab().toImage(); };
  QImage red(8, 8, QImage::Format_ARGB32);
  red.fill(Qt::red);
  prompt.ShowRequest(MakeRequest("first"));
  // Both requests are from "Ada", so this drawing of the letter is valid for the second one too.
  const QImage letter = drawn();
  Click("actionButton");
  // No request is asked at this point, so the current id is empty and the picture is dropped.
  prompt.ShowAvatarPicture("first", red);  // answered already
  prompt.ShowRequest(MakeRequest("second"));
  EXPECT_TRUE(drawn() == letter);
  prompt.ShowAvatarPicture("first", red);  // another request took over
  EXPECT_TRUE(drawn() == letter);
  prompt.ShowAvatarPicture("second", red);
  // The point is about the middle of the 101 by 91 avatar, where the picture has replaced the
  // letter.
  EXPECT_EQ(QColor(drawn().pixel(50, 45)), QColor(Qt::red));
  Click("cancelButton");
}

// The service times out a request whose agent went away: the agent itself answers nothing then.
TEST(PromptLifetimeTest, GoingAwayWhileAskingAnswersNothing) {
  // Declared outside the inner block, so the callback could still count a result sent while the
  // prompt is being destroyed.
  int told = 0;
  {
    InteractiveAuthUIQt prompt(zarn::Logger::Instance()->CreateComponent("test", {}));
    prompt.SignalResult.connect([&](InteractiveAuthUI*, const std::string&,
                                    InteractiveAuthUI::Result, uint32_t) { ++told; });
    prompt.ShowRequest(MakeRequest("r"));
    // Confirms that a request really is open when the block ends; otherwise the zero below would
    // prove nothing.
    ASSERT_TRUE(prompt.Notification().isVisible());
  }
  EXPECT_EQ(told, 0);
}

// The request (with a long name and address) and the notice, at the dots per inch the test runs
// with (the suite runs this again at 100, 120 and 144).
TEST_F(PromptTest, TextsFitInTheRequestAndTheNotice) {
  prompt.ShowRequest(
      MakeRequest("r", "Maximilian", "Oppenheimer-Lovelace", "max.oppenheimer@example.com"));
  auto finish = [this] {
    auto groups = Toast().findChildren<QParallelAnimationGroup*>();
    // Text is measured at the end of the animation. The notice starts its own display, so this
    // runs again after it.
    groups.last()->setCurrentTime(groups.last()->totalDuration());
  };
  finish();
  EXPECT_EQ(zarn::test::CutTexts(&Toast()).join("\n").toStdString(), "");
  prompt.ShowSharingEnded();
  finish();
  EXPECT_EQ(zarn::test::CutTexts(&Toast()).join("\n").toStdString(), "");
}

TEST_F(PromptTest, Screenshots) {
  prompt.ShowRequest(MakeRequest("r", "Ada", "Lovelace", "ada.lovelace@example.com"));
  // The pictures are compared only once the animation is over, so that they do not depend on
  // timing.
  auto finish = [this] {
    auto groups = Toast().findChildren<QParallelAnimationGroup*>();
    groups.last()->setCurrentTime(groups.last()->totalDuration());
  };
  finish();
  EXPECT_TRUE(zarn::test::GrabAndCompare(&Toast(), "notification_request"));
  // Without its "View Only" label the toast is not the one a person should see.
  if (const char* update = std::getenv("ZARN_UI_UPDATE_REFERENCES"); !update || *update != '1') {
    // Empties one label and expects the comparison to fail, which shows that it notices a change
    // this small. The block is skipped when the variable starts with '1'.
    const QString viewOnly = Toast().findChild<QPushButton*>("thirdButton")->text();
    Toast().findChild<QPushButton*>("thirdButton")->setText(QString());
    EXPECT_FALSE(zarn::test::GrabAndCompare(&Toast(), "notification_request"));
    // Puts the label back, so the toast is as it was before the check.
    Toast().findChild<QPushButton*>("thirdButton")->setText(viewOnly);
  }
  prompt.ShowSharingEnded();
  finish();
  EXPECT_TRUE(zarn::test::GrabAndCompare(&Toast(), "notification_sharing_ended"));
}

}  // namespace
