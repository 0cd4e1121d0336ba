/*
 * Feeds hand-made events straight into the process-wide handler and checks what it consumes,
 * emits, logs and keeps. The handler is a singleton whose state outlives each test, so a test has
 * to leave no listener and no waiting code behind for the next one.
 */
#include "UrlHandler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileOpenEvent>
#include <QUrl>
#include <optional>

#include "zarn/base/Logger.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace {

// Runs one "open this link" event through the handler and returns what it emitted.
struct Opened {
  bool consumed;
  std::vector<std::string> codes;
};

// The listener is connected before the event is sent, so a code arrives during the eventFilter()
// call and no event loop is needed. It must be disconnected before returning: the lambda refers to
// the local result, and a listener left behind would keep later codes from being held as pending.
Opened Open(const QUrl& url) {
  Opened opened;
  auto connection = QObject::connect(&UrlHandler::instance(), &UrlHandler::connectCodeReceived,
                                     [&](std::string code) { opened.codes.push_back(code); });
  QFileOpenEvent event(url);
  opened.consumed = UrlHandler::instance().eventFilter(nullptr, &event);
  QObject::disconnect(connection);
  return opened;
}

// Besides the split at question marks, the cases fix the decoding: a plus sign becomes a space,
// "%41%2b" becomes "A+", and of two invite keys the last wins. Links without a code are still
// consumed.
TEST(UrlHandlerTest, TakesTheInviteBetweenTheFirstAndSecondQuestionMark) {
  struct Case {
    const char* url;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"zdc://open?invite=abc", {"abc"}},
      {"ZDC://open?x=1&invite=a+b", {"a b"}},
      {"zdc://open?invite=1&invite=2", {"2"}},
      {"zdc://open?invite=%41%2b", {"A+"}},
      {"zdc://open?a=1?invite=2", {}},
      {"zdc://open", {}},
      {"zdc://open?x=1", {}},
  };
  for (const auto& c : cases) {
    const Opened opened = Open(QUrl(QString::fromUtf8(c.url)));
    EXPECT_TRUE(opened.consumed) << c.url;
    EXPECT_EQ(opened.codes, c.codes) << c.url;
  }
}

TEST(UrlHandlerTest, OtherEventsAndSchemesPassThrough) {
  EXPECT_FALSE(Open(QUrl("https://example.org/?invite=abc")).consumed);
  EXPECT_FALSE(Open(QUrl::fromLocalFile("/tmp/invite")).consumed);
  QEvent other(QEvent::Show);
  EXPECT_FALSE(UrlHandler::instance().eventFilter(nullptr, &other));
}

TEST(UrlHandlerTest, TheLogNeverHoldsTheCode) {
  auto log = zarn::Logger::Instance();
  // Both expected messages are logged at Debug, so that level is switched on for this component;
  // the last line of the test sets it to Info for the tests that follow.
  log->ApplyRegexRules({{std::regex("zdc"), zarn::Logger::Debug}});
  zarn::test::ScopedLogCapture capture;
  ASSERT_EQ(Open(QUrl("zdc://open?invite=secret42")).codes, std::vector<std::string>{"secret42"});
  const auto messages = capture->Messages("zdc");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Url to handle: zdc://open");
  EXPECT_EQ(messages[1], "Invite parameter is : se*");
  for (const auto& m : messages) EXPECT_EQ(m.find("secret42"), std::string::npos) << m;
  // A code too short to keep two characters of is masked whole, as everywhere else.
  ASSERT_EQ(Open(QUrl("zdc://open?invite=q7")).codes, std::vector<std::string>{"q7"});
  EXPECT_EQ(capture->Messages("zdc").back(), "Invite parameter is : *");
  log->ApplyRegexRules({{std::regex("zdc"), zarn::Logger::Info}});
}

TEST(UrlHandlerTest, ACodeWithoutListenerWaitsForTheFirstOne) {
  QFileOpenEvent event(QUrl("zdc://open?invite=early"));
  ASSERT_TRUE(UrlHandler::instance().eventFilter(nullptr, &event));
  EXPECT_TRUE(UrlHandler::instance().hasPendingCode());
  std::vector<std::string> codes;
  // Context object of the connection. Being declared after the vector, it is destroyed first,
  // which cuts the connection before the vector the lambda writes to is gone.
  QObject receiver;
  QObject::connect(&UrlHandler::instance(), &UrlHandler::connectCodeReceived, &receiver,
                   [&](std::string code) { codes.push_back(code); });
  // The waiting code is delivered by a zero-length timer, so it arrives only once events are
  // processed.
  QCoreApplication::processEvents();
  EXPECT_EQ(codes, std::vector<std::string>{"early"});
  EXPECT_FALSE(UrlHandler::instance().hasPendingCode());
}

}  // namespace
