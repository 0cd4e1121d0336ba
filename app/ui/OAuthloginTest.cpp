/*
 * Tests the sign-in page against a fake service whose state and recorded calls the tests control,
 * and in the last case against a simulated cloud with a real signalling client. Instead of waiting
 * for the one-second timers, the tests set the state and invoke the polling slots by name. The
 * checks follow the nonce: when it is registered, which URL carries it, which completion closes
 * the page and when it is withdrawn. Some cases also compare screenshots or look at the log.
 */
#include "OAuthlogin.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <thread>

#include "UrlHandler.h"
#include "WaitingSpinnerWidget.h"
#include "cloud/CloudServer.h"
#include "testing/Screenshot.h"
#include "testing/TextsFit.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/connect/cloud/ConnectZarn.h"
#include "zarn/ipc/testing/FakeConnectServer.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

namespace {

using zarn::IConnectServer;

// Takes the URLs the page asks the desktop to open instead of starting a browser.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // The handler is set per scheme for the whole application and finds the slot by its name "Open".
  // The destructor has to remove it, or QDesktopServices would go on using a destroyed object.
  UrlRecorder() {
    for (const char* scheme : {"http", "https"})
      QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
  }
  ~UrlRecorder() override {
    for (const char* scheme : {"http", "https"})
      QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
  std::vector<QUrl> urls;
 public Q_SLOTS:
  void Open(const QUrl& url) { urls.push_back(url); }
};

// Member order matters: page_ is declared last and destroyed first, so its destructor can still
// withdraw nonces from server_, and the provider's deviceId_ outlives it too.
class OAuthloginTest : public ::testing::Test {
 protected:
  OAuthloginTest() : server_(zarn::ThreadRunnerQt::Current()), page_(nullptr) {
    // The endpoint configuration is shared by the whole process, so the destructor puts the saved
    // one back for the tests that follow.
    auto endpoints = zarn::CloudEnvironmentConfig::Instance().Get();
    savedEndpoints_ = endpoints;
    endpoints.webAppUrl = "https://web.example.test";
    zarn::CloudEnvironmentConfig::Instance().SetEndpointsForTesting(endpoints);
    page_.SetConnectServer(&server_);
    // Reads the member at each call, so a test can start without an id and let one appear later by
    // assigning deviceId_.
    page_.SetDeviceIdProvider([this] { return deviceId_; });
  }
  ~OAuthloginTest() override {
    zarn::CloudEnvironmentConfig::Instance().SetEndpointsForTesting(savedEndpoints_);
  }

  // Stands in for one tick of the readiness timer. The slot is protected, so it is invoked by
  // name; on the same thread it runs before this returns.
  void Tick() { QMetaObject::invokeMethod(&page_, "CheckQuelmIdAndShowLoginMessage"); }
  QWidget* Current() {
    return page_.findChild<QStackedWidget*>("contentStackedWidget")->currentWidget();
  }
  QPushButton* Button(const char* name) { return page_.findChild<QPushButton*>(name); }
  // Picks the recorded calls that begin with the prefix and returns the rest of each in order:
  // "AddAuthNonce " with its trailing space leaves just the nonce. rfind with position 0 tests
  // only the start of the string.
  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : server_.calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
    return out;
  }
  void Complete(const std::string& nonce, const std::string& account) {
    // The page takes this signal asynchronously, so its handler has run only after the events are
    // processed.
    server_.AuthCompleted(IConnectServer::AuthCompletedInfo{nonce, account});
    QCoreApplication::processEvents();
  }

  zarn::CloudEnvironmentConfig::Endpoints savedEndpoints_;
  zarn::test::FakeConnectServer server_;
  std::string deviceId_;
  OAuthlogin page_;
};

TEST_F(OAuthloginTest, WaitsForTheCloudThenShowsAFreshLinkWithItsRegisteredNonce) {
  page_.StartSignIn();
  EXPECT_TRUE(page_.isVisible());
  EXPECT_EQ(Current()->objectName(), "connectingWidget");
  EXPECT_TRUE(Button("showQrButton")->isHidden());
  ASSERT_NE(page_.Spinner(), nullptr);
  EXPECT_EQ(page_.Spinner()->size(), QSize(24, 24));
  EXPECT_EQ(page_.Spinner()->interval(), 42);
  // The spinner centres itself on its placeholder at its first paint after the layout.
  page_.grab();
  EXPECT_TRUE(zarn::test::GrabAndCompare(&page_, "oauthlogin_connecting"));

  // Signed on without a device id, then a device id while still signing in: still waiting.
  server_.state = IConnectServer::SignedOn;
  Tick();
  server_.state = IConnectServer::SigningIn;
  // The slash shows that the id is encoded in the URL, as "dev%2F1", and that the "%2" in it
  // survives the building of the link label.
  deviceId_ = "dev/1";
  Tick();
  EXPECT_EQ(Current()->objectName(), "connectingWidget");
  // No nonce may reach the service while the page is still waiting, whichever of the two
  // conditions is unmet.
  EXPECT_TRUE(Calls("AddAuthNonce ").empty());

  server_.state = IConnectServer::SignedOn;
  Tick();
  EXPECT_EQ(Current()->objectName(), "signInWidget");
  EXPECT_FALSE(Button("showQrButton")->isHidden());
  const std::string first = page_.Nonce();
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{40}$").match(QString::fromStdString(first)).hasMatch());
  EXPECT_EQ(Calls("AddAuthNonce "), std::vector<std::string>{first});
  EXPECT_EQ(page_.SignInUrl().toStdString(),
            "https://web.example.test/user/auth?scope=device&quelmid=dev%2F1&state=" + first);
  EXPECT_TRUE(
      page_.findChild<QLabel*>("signInLink")->text().contains(page_.SignInUrl().toHtmlEscaped()));
  EXPECT_TRUE(zarn::test::GrabAndCompare(&page_, "oauthlogin_link"));

  // Closing withdraws the nonce; the next start draws another one.
  Button("cancelButton")->click();
  EXPECT_FALSE(page_.isVisible());
  EXPECT_FALSE(page_.Spinner()->isSpinning());
  EXPECT_EQ(Calls("RemoveAuthNonce "), std::vector<std::string>{first});
  page_.StartSignIn();
  // The service and the id are ready now, so StartSignIn reaches the link page by its own direct
  // check, with no Tick.
  EXPECT_EQ(Current()->objectName(), "signInWidget");
  EXPECT_NE(page_.Nonce(), first);
  page_.CloseSignIn();
}

// Both pages and the QR popup, at the dots per inch the test runs with (the suite runs this
// again at 100, 120 and 144).
TEST_F(OAuthloginTest, TextsFitOnBothPagesAndThePopup) {
  page_.StartSignIn();
  // CutTexts lists the texts that do not fit; joined and compared with an empty string, a failure
  // prints the offending ones.
  EXPECT_EQ(zarn::test::CutTexts(&page_).join("\n").toStdString(), "");
  server_.state = IConnectServer::SignedOn;
  deviceId_ = "dev";
  Tick();
  ASSERT_EQ(Current()->objectName(), "signInWidget");
  EXPECT_EQ(zarn::test::CutTexts(&page_).join("\n").toStdString(), "");
  Button("showQrButton")->click();
  ASSERT_NE(page_.QrPopup(), nullptr);
  EXPECT_EQ(zarn::test::CutTexts(page_.QrPopup()).join("\n").toStdString(), "");
  page_.CloseSignIn();
}

TEST_F(OAuthloginTest, OnlyTheCurrentNonceClosesThePage) {
  zarn::test::ScopedLogCapture capture;
  server_.state = IConnectServer::SignedOn;
  deviceId_ = "dev";
  page_.StartSignIn();
  const std::string older = page_.Nonce();
  page_.CloseSignIn();
  page_.StartSignIn();
  const std::string current = page_.Nonce();

  // The older nonce was withdrawn when the page closed, and the empty one belongs to no sign-in.
  // Both completions are delivered anyway, to show that the page itself rejects them.
  for (const std::string& state : {older, std::string()}) Complete(state, "old@example.org");
  EXPECT_TRUE(page_.isVisible());
  Complete(current, "new@example.org");
  EXPECT_FALSE(page_.isVisible());
  // The account is logged before the nonce is compared, so the rejected completions appear here as
  // well.
  EXPECT_TRUE(capture->Contains("Got token for old@example.org", "ui_ouath"));
  EXPECT_TRUE(capture->Contains("Got token for new@example.org", "ui_ouath"));
  // Each nonce is withdrawn exactly once.
  EXPECT_EQ(Calls("RemoveAuthNonce "), (std::vector<std::string>{older, current}));
}

TEST_F(OAuthloginTest, TheQrCodeCarriesTheLinkAtAWholeMultipleOfItsModules) {
  // The button is clicked before StartSignIn, so signInUrl_ is empty and no popup is created.
  Button("showQrButton")->click();  // no link yet: nothing
  EXPECT_EQ(page_.QrPopup(), nullptr);

  page_.resize(430, 109);
  page_.ShowQrCode("https://web.example.test/user/auth?scope=device&quelmid=d&state=0");
  ASSERT_NE(page_.QrPopup(), nullptr);
  EXPECT_TRUE(page_.QrPopup()->isVisible());
  // 67 bytes need a version-5 code of 37 modules: 45 pixels with the border, times 280 div 45.
  const QPixmap picture = page_.QrPicture()->pixmap(Qt::ReturnByValue);
  EXPECT_EQ(picture.size(), QSize(270, 270));
  const QImage image = picture.toImage();
  // Four border modules at 6 pixels each cover pixels 0 to 23, so 23 is the last white one on the
  // diagonal and 24 the first of the code.
  EXPECT_EQ(image.pixel(23, 23), 0xFFFFFFFFu);  // quiet border
  EXPECT_EQ(image.pixel(24, 24), 0xFF000000u);  // the finder pattern's corner
  EXPECT_TRUE(zarn::test::GrabAndCompare(page_.QrPopup(), "oauthlogin_qr"));
  page_.QrPopup()->close();

  // A page at the top or the right edge of the screen keeps its code on the screen.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The second corner puts a 430 x 109 page flush with the bottom right: QRect's right edge is
  // left + width - 1, so left is right() - 429 and top is bottom() - 108.
  for (const QPoint corner : {area.topLeft(), QPoint(area.right() - 429, area.bottom() - 108)}) {
    page_.setGeometry(QRect(corner, QSize(430, 109)));
    page_.ShowQrCode("https://web.example.test/user/auth?scope=device&quelmid=d&state=0");
    const QRect popup = page_.QrPopup()->geometry();
    EXPECT_TRUE(area.contains(popup))
        << popup.x() << "," << popup.y() << " " << popup.width() << "x" << popup.height();
    // The popup is narrower than the page, so keeping it on the screen moves it vertically at most
    // and its horizontal centre stays that of the page.
    EXPECT_EQ(popup.center().x(), page_.geometry().center().x());
    page_.QrPopup()->close();
  }
}

TEST_F(OAuthloginTest, AConnectCodeOpensTheInvitationOnlyWithPolicyAndConsent) {
  UrlRecorder recorder;
  deviceId_ = "dev";
  bool allowed = false;
  bool consent = false;
  int asked = 0;
  page_.SetPolicyProvider([&] { return allowed; });
  page_.SetConfirm([&](const QString&, const QString&) {
    ++asked;
    return consent;
  });
  Q_EMIT UrlHandler::instance().connectCodeReceived("c0de");
  // With the policy refusing, the question must not even be shown.
  EXPECT_EQ(asked, 0);
  allowed = true;
  Q_EMIT UrlHandler::instance().connectCodeReceived("c0de");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(recorder.urls.empty());
  // A declined code leaves no trace at the service: the nonce is drawn only once an accepted code
  // can be opened.
  EXPECT_TRUE(server_.calls.empty());

  // Accepted before the cloud is there: it waits for the sign-on instead of being lost.
  consent = true;
  // The space shows that the code is encoded for the query, where it becomes "a+b".
  Q_EMIT UrlHandler::instance().connectCodeReceived("a b");
  EXPECT_TRUE(page_.HasPendingCode());
  // Stands in for a tick of the pending-code timer. The service is not signed on yet, so the code
  // must still be held afterwards.
  QMetaObject::invokeMethod(&page_, "OpenPendingInvitation");
  EXPECT_TRUE(recorder.urls.empty());
  server_.state = IConnectServer::SignedOn;
  QMetaObject::invokeMethod(&page_, "OpenPendingInvitation");
  EXPECT_FALSE(page_.HasPendingCode());
  ASSERT_EQ(recorder.urls.size(), 1u);
  EXPECT_EQ(recorder.urls[0].toString(QUrl::FullyEncoded).toStdString(),
            "https://web.example.test/user/auth/invite?scope=device&quelmid=dev&state=" +
                page_.Nonce() + "&code=a+b");
  EXPECT_EQ(Calls("AddAuthNonce "), std::vector<std::string>{page_.Nonce()});
  // The invitation goes straight to the browser; the sign-in page does not appear for it.
  EXPECT_FALSE(page_.isVisible());
}

TEST_F(OAuthloginTest, AMissingDeviceIdProviderIsAnErrorNotACrash) {
  zarn::test::ScopedLogCapture capture;
  OAuthlogin bare(nullptr);
  // With no server bound the state check is skipped, so the missing provider is reached and
  // logged. Its empty id keeps the page on the waiting view.
  bare.StartSignIn();
  EXPECT_EQ(bare.findChild<QStackedWidget*>("contentStackedWidget")->currentWidget()->objectName(),
            "connectingWidget");
  EXPECT_TRUE(capture->Contains("No device-id provider installed", "ui_ouath"));
  bare.CloseSignIn();
}

// Runs the page's events until `done`, for up to 20 s. An event loop of its own would return at
// once once an earlier test asked the application to quit.
bool ProcessEventsUntil(const std::function<bool()>& done) {
  // Handles pending events, tests the condition and sleeps 2 ms in each round, which gives the
  // client's thread time to post its report.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    QCoreApplication::processEvents();
    if (done()) return true;
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

// The cloud signalling client reports a finished sign-in on its own thread; the page takes it
// straight from the client's signal.
TEST_F(OAuthloginTest, TheCloudClientsSignInClosesThePageOnlyForTheCurrentNonce) {
  zarn::test::ScopedLogCapture capture;
  cloud::sim::CloudServer cloud{cloud::sim::CloudOptions{}};
  cloud.AddAccount({"ann@zarn.test", "Ann", "Lee", "Blue"});
  const auto endpoints = cloud.Start();
  zarn::CloudEnvironmentConfig::Endpoints e;
  e.signalingAddress = endpoints.signallingAddress;
  e.signalingUrl = endpoints.signallingUrl;
  e.restBaseUrl = endpoints.restBaseUrl;
  e.webAppUrl = endpoints.webUrl;
  e.tls = endpoints.tls;
  // Points the process at the simulated cloud before the client is created; the fixture's
  // destructor restores the former endpoints.
  zarn::CloudEnvironmentConfig::Instance().SetEndpointsForTesting(e);
  const auto device = cloud.EnrolDevice();
  ConnectTokens tokens;
  tokens.tokens = {ConnectToken("", cloud.DeviceToken(device), "", "", "", "", {})};
  ConnectZarn client(zarn::Logger::Instance()->CreateComponent("oauth_cloud", {}));
  client.SetAuthTokens(tokens);
  zarn::connect::ClientInfo info;
  info.set_client_type(zarn::connect::ClientInfo::Connect);
  info.set_version("7.0.0");
  client.SetClientInfo(info);
  // Exposes the protected slot so its address can be taken. The using-declaration still names the
  // base member, so the pointer fits page_, which is not a Page.
  struct Page : OAuthlogin {
    using OAuthlogin::OnAuthCompleted;
  };
  client.SignalAuthCompleted.connect(static_cast<OAuthlogin*>(&page_), &Page::OnAuthCompleted);
  int accepted = 0;
  QObject::connect(&page_, &OAuthlogin::OAuthTokenAvailable, [&] { ++accepted; });
  client.Reconnect();
  // The device has to be signed on before CompleteAuth, so that the report has a connection to
  // arrive on.
  ASSERT_TRUE(cloud.WaitForSignOn(device, std::chrono::seconds(10)));

  server_.state = IConnectServer::SignedOn;
  // This id differs from the enrolled device on purpose of the check: the page matches a
  // completion by its nonce alone.
  deviceId_ = "dev";
  page_.StartSignIn();
  const std::string nonce = page_.Nonce();
  std::vector<std::string> secrets;
  secrets.push_back(cloud.CompleteAuth(device, "older-state", "ann@zarn.test"));
  // A rejected report changes nothing on the page, so the log line is the sign that it has arrived
  // and been handled.
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return capture->Contains("Bad nonce sent to auth info", "ui_ouath"); }));
  EXPECT_TRUE(page_.isVisible());
  EXPECT_EQ(accepted, 0);

  secrets.push_back(cloud.CompleteAuth(device, nonce, "ann@zarn.test"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !page_.isVisible(); }));
  EXPECT_EQ(accepted, 1);
  // Accepting clears the nonce, so a second report of the same sign-in would be rejected.
  EXPECT_TRUE(page_.Nonce().empty());
  EXPECT_TRUE(capture->Contains("Got token for ann@zarn.test", "ui_ouath"));
  EXPECT_EQ(Calls("RemoveAuthNonce "), std::vector<std::string>{nonce});
  // Only the current nonce was ever accepted; the lines name the account, never its token.
  secrets.push_back(cloud.DeviceToken(device));
  for (const auto& line : capture->Lines()) {
    for (const auto& secret : secrets) EXPECT_EQ(line.message.find(secret), std::string::npos);
  }
  client.SignalAuthCompleted.disconnect(&page_);
}

}  // namespace

#include "OAuthloginTest.moc"
