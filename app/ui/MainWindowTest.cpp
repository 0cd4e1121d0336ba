/*
 * Runs the whole MainWindow against a scripted service on a local pipe. A test starts a
 * ScriptedService, makes a window, tells its client to connect and then runs the Qt event loop
 * until the page, a widget or a received message shows the expected result. The service greets a
 * connection with a server state and settings, and stores the window's requests for the test to
 * count. Things shared by the whole process, such as the theme, the cloud environment and
 * environment variables, have to be put back or set anew, since later tests see them too.
 */
#include "MainWindow.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPushButton>
#include <QStackedWidget>
#include <ctime>
#include <utility>

#include "ContactListItem.h"
#include "OAuthlogin.h"
#include "SettingsWindow.h"
#include "ThemeColors.h"
#include "Ui_MainWindow.h"
#include "Ui_SettingsWindow.h"
#include "UrlHandler.h"
#include "testing/Screenshot.h"
#include "win32/Handles.h"
#include "win32/ProcessesSim.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/HostName.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/config/SharedValues.h"
#include "zarn/connect/app/UpdateChecker.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/net/SharingUrl.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"
#include "zarn/platform/win/SingleInstance.h"
#include "zarn/protocol/messages/local_service.pb.h"

namespace {

using zarn::connect::RemoteConnectClientMesg;
using zarn::connect::RemoteConnectServerMesg;

// The service's end of the agent pipe: greets the window with a cloud state and settings, and
// records what the window asks for.
class ScriptedService {
 public:
  // The lists become settings values whose type number goes with the field that is filled: 0 for
  // text, 2 for a flag and 3 for a number. A test passes just the values it cares about.
  ScriptedService(const std::string& name, int state,
                  std::vector<std::pair<std::string, std::string>> strings,
                  std::vector<std::pair<std::string, bool>> bools,
                  std::vector<std::pair<std::string, int>> ints = {})
      : log_(zarn::Logger::Instance()->CreateComponent("svc", {})) {
    zarn::LocalEndpointQt endpoint(name, false);
    server_ = endpoint.CreateServer(log_, zarn::ThreadRunnerQt::Current());
    // The handler runs after the constructor has returned, so the state and the lists are captured
    // by copy; references to the parameters would dangle by then.
    server_->NewConnection.connect([=, this](const std::shared_ptr<zarn::LocalPipe>& pipe) {
      auto buffered = std::make_shared<zarn::LocalPipeWithBuffer>(pipe);
      // The handler is stored in a signal of the buffered pipe itself. Capturing a shared pointer
      // there would make the pipe keep itself alive, hence the weak one.
      buffered->DataAvailable.connect([this, weak = std::weak_ptr(buffered)] {
        if (auto b = weak.lock())
          b->ReadMessages<RemoteConnectClientMesg>(
              *log_, [this](const RemoteConnectClientMesg& m) { received.push_back(m); });
      });
      // Reading starts after the DataAvailable handler is in place, so that no early message
      // arrives without a listener.
      pipe->StartReading();
      RemoteConnectServerMesg change;
      change.mutable_server_state_change()->set_old_state(0);
      change.mutable_server_state_change()->set_new_state(state);
      change.mutable_server_state_change()->set_close_code(0);
      change.mutable_server_state_change()->set_close_detail(0);
      RemoteConnectServerMesg config;
      for (const auto& [key, text] : strings) {
        auto* value = config.mutable_server_config()->add_values();
        value->set_name(key);
        value->set_type(0);
        value->set_string_value(text);
      }
      for (const auto& [key, flag] : bools) {
        auto* value = config.mutable_server_config()->add_values();
        value->set_name(key);
        value->set_type(2);
        value->set_bool_value(flag);
      }
      for (const auto& [key, number] : ints) {
        auto* value = config.mutable_server_config()->add_values();
        value->set_name(key);
        value->set_type(3);
        value->set_int_value(number);
      }
      // The state goes out before the settings, so by the time the window has its configuration it
      // has already been sent the server state that decides the page.
      zarn::WriteDelimitedMessage(*buffered, change);
      zarn::WriteDelimitedMessage(*buffered, config);
      // Holds the pipe beyond this handler, where the local pointer ends, and lets SetBool and the
      // destructor reach it.
      pipes_.push_back(buffered);
    });
    server_->Listen(&endpoint);
  }
  ~ScriptedService() {
    // Closing the pipes is what the window notices as a lost service; a test can cause it by
    // destroying this object.
    for (auto& pipe : pipes_) pipe->pipe->Close();
  }

  // Takes a pointer to one of the message's has_ methods, so that one function counts every kind
  // of request: Count(&RemoteConnectClientMesg::has_connect) gives the number of sign-in requests
  // so far.
  int Count(bool (RemoteConnectClientMesg::*has)() const) const {
    int count = 0;
    for (const auto& m : received)
      if ((m.*has)()) ++count;
    return count;
  }
  bool Received(bool (RemoteConnectClientMesg::*has)() const) const { return Count(has) > 0; }

  // Sends a settings message with a single value to the pipes already open, which lets a test
  // change a policy while the window is running.
  void SetBool(const std::string& key, bool flag) {
    RemoteConnectServerMesg config;
    auto* value = config.mutable_server_config()->add_values();
    value->set_name(key);
    value->set_type(2);
    value->set_bool_value(flag);
    for (auto& pipe : pipes_) zarn::WriteDelimitedMessage(*pipe, config);
  }

  // Messages in order of arrival, including repeated ones. It is not cleared, so counts cover the
  // whole life of the service.
  std::vector<RemoteConnectClientMesg> received;

 private:
  // Declared first because the constructor creates the server with this log.
  zarn::LogComponentPtr log_;
  std::unique_ptr<zarn::LocalServer> server_;
  std::vector<std::shared_ptr<zarn::LocalPipeWithBuffer>> pipes_;
};

class MainWindowTest : public ::testing::Test {
 protected:
  // The window does not connect by itself: a test that needs the service calls
  // AutoClient()->adapter()->Connect() afterwards. This leaves time to install message box answers
  // or to read the starting values.
  std::unique_ptr<MainWindow> MakeWindow(bool minimized = true) {
    return std::make_unique<MainWindow>(log_, std::make_unique<zarn::LocalEndpointQt>(kPipe, false),
                                        Guard(), minimized);
  }
  static std::unique_ptr<SingleInstance> Guard() {
    // The guard is passed on without being locked, so a test may have two windows with this same
    // name at once. The guard's own behaviour is tested with a separate name.
    return std::make_unique<SingleInstance>("com_tevlo_zarn_agent_test");
  }
  static QString Page(MainWindow& window) {
    return window.Form().pageStack->currentWidget()->objectName();
  }

  // A closed client deletes its socket on a later pass of the event loop.
  void TearDown() override { zarn::test::DrainQtEvents(); }

  // ScriptedService listens on this name and MakeWindow gives it to the window's client; they meet
  // only if both use the same one.
  static constexpr char kPipe[] = "com_tevlo_zarn_connect_agent_service";
  zarn::test::ScopedPipeDirectory pipes_;
  zarn::LogComponentPtr log_ = zarn::Logger::Instance()->CreateComponent("test", {});
};

TEST_F(MainWindowTest, StartsInitializingWithoutServiceAndMinimizedStaysHidden) {
  auto window = MakeWindow(true);
  EXPECT_EQ(Page(*window), "connectingToBGServicePage");
  EXPECT_EQ(window->TrayToolTip(), "Initializing");
  EXPECT_FALSE(window->isVisible());
  // Qt::Tool is made of several type bits and testFlag wants all of them set, so an ordinary
  // window does not pass here.
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::Tool));
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_EQ(window->Form().accessComputerLabel->text(), "Access this PC from anywhere");
  // The window draws what the form, the theme and the page table draw on their own.
  EXPECT_TRUE(zarn::test::GrabAndCompare(window.get(), "mainwindow_initializing"));

  // This window gets a pipe name on which the test runs no service, and it is not told to connect,
  // so being visible depends on the minimized argument alone.
  auto shown = std::make_unique<MainWindow>(
      log_, std::make_unique<zarn::LocalEndpointQt>("com_tevlo_zarn_other", false), Guard(), false);
  EXPECT_TRUE(shown->isVisible());
  // Minimise and close buttons, no maximise button (Qt adds the title and system menu hints).
  const Qt::WindowFlags flags = shown->windowFlags();
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Window);
  // 0x08004000 is the close button hint, 0x08000000, plus the minimise button hint, 0x00004000.
  // The maximise hint, 0x00008000, would show up as 0x0800C000.
  EXPECT_EQ(int(flags & (Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)), 0x08004000);
}

TEST_F(MainWindowTest, FollowsTheServicesStateThroughThePipe) {
  struct Case {
    int state;
    bool cloud;
    bool autoStart;
    const char* page;
    const char* toolTip;
  };
  // The first two rows differ only in autoStart, which changes what the window sends as it ends
  // and not what it shows. Their tooltip is "Sign In" because no tokens are sent, which makes the
  // account count 0.
  const Case cases[] = {
      {2, true, false, "mainPage", "Sign In"},
      {2, true, true, "mainPage", "Sign In"},
      {1, true, false, "connectingPage", "Connecting..."},
      {0, false, false, "cloudConnectionDisabledPage", "Cloud connections are disabled."},
  };
  const std::string name60(60, 'x');
  for (const Case& c : cases) {
    ScriptedService service(kPipe, c.state, {{"ComputerName", name60}},
                            {{"ConnectToQuelm", c.cloud}, {"AutoStart", c.autoStart}});
    auto window = MakeWindow();
    window->AutoClient()->adapter()->Connect();
    ASSERT_TRUE(zarn::test::RunQtUntil([&] { return Page(*window) == c.page; })) << c.page;
    EXPECT_EQ(window->TrayToolTip(), c.toolTip);
    // The 60 characters sent must appear as exactly 48: the closing tag follows the 48th "x", and
    // no run of 49 is found.
    const QString desc = window->Form().accessComputerDescLabel->text();
    EXPECT_TRUE(desc.contains(QString(48, 'x') + "</span>")) << c.page;
    EXPECT_FALSE(desc.contains(QString(49, 'x')));
    // Once ready, the window asks the service to sign the host in.
    ASSERT_TRUE(zarn::test::RunQtUntil(
        [&] { return service.Received(&RemoteConnectClientMesg::has_connect); }));

    // An agent that does not start with Windows signs the host off as it ends; one that does
    // leaves the host on the cloud.
    window.reset();
    if (c.autoStart) {
      // There is no event to wait for when nothing should be sent, so the queued events are run
      // first and the list is checked after them.
      zarn::test::DrainQtEvents();
      EXPECT_FALSE(service.Received(&RemoteConnectClientMesg::has_disconnect));
    } else {
      // The window is already gone here; its last message still has to travel through the pipe, so
      // the loop runs until the service has it.
      EXPECT_TRUE(zarn::test::RunQtUntil([&] {
        return service.Received(&RemoteConnectClientMesg::has_disconnect);
      })) << c.page;
    }
  }
}

// A Qt message handler is a plain function and cannot capture anything, so it finds the test's
// list through this pointer. Null means that nobody is collecting.
QStringList* capturedWarnings = nullptr;
void CaptureWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (capturedWarnings && type == QtWarningMsg) capturedWarnings->push_back(message);
}

// The window's 18 slots in their order, bound by name without a warning (also the toast's, which
// the window's prompt builds).
TEST_F(MainWindowTest, HasItsEighteenSlotsInOrderAndBindsThemQuietly) {
  QStringList warnings;
  capturedWarnings = &warnings;
  // Only the construction of the window is watched, since that is when slots are bound by name.
  // The handler and the pointer are both reset straight afterwards, because the list is local to
  // this test.
  const QtMessageHandler previous = qInstallMessageHandler(CaptureWarning);
  auto window = MakeWindow();
  qInstallMessageHandler(previous);
  capturedWarnings = nullptr;
  for (const QString& warning : warnings)
    EXPECT_FALSE(warning.contains("connectSlotsByName")) << warning.toStdString();

  const QMetaObject* meta = window->metaObject();
  QStringList slots;
  // Starting at methodOffset leaves out the methods inherited from the Qt base classes.
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
    if (meta->method(i).methodType() == QMetaMethod::Slot)
      slots << QString::fromLatin1(meta->method(i).methodSignature());
  EXPECT_EQ(
      slots,
      QStringList({"onConnectedToRemoteServerAndConfigReady()", "onDisconnectedFromRemoteServer()",
                   "unminimizeAndBringToFront()", "disconnectActiveConnection()", "UpdateUI()",
                   "trayIconActivated(QSystemTrayIcon::ActivationReason)", "minimizeToTray()",
                   "exitAction()", "on_settingsButton_clicked()", "on_addUsersButton_clicked()",
                   "on_autoSetupButton_clicked()", "on_settingsButton_2_clicked()",
                   "on_settingsButton_3_clicked()", "on_addUserButton_clicked()",
                   "on_accessComputerDescLabel_linkActivated(QString)",
                   "on_copyShortLinkButton_clicked()", "on_retryShortLinkButton_clicked()",
                   "on_accessibilityPromptMacButton_clicked()"}));
  // The count covers methods of every kind, so together with the 18 slots above it shows that the
  // class declares no signals or other invokable methods.
  EXPECT_EQ(meta->methodCount() - meta->methodOffset(), 18);
}

// The page names the computer as the cloud knows it: the cloud's name, else the configured one,
// else the machine's host name; never an empty name on a fresh host.
TEST_F(MainWindowTest, NamesTheComputerAsTheCloudIsGivenIt) {
  // The window is expected to drop ".local" from the host name, so the wanted text is prepared in
  // the same way. An empty host would let the first row match nothing but the closing tag, hence
  // the check.
  std::string host = zarn::GetHostNameNoBlockCached();
  zarn::ReplaceAll(host, ".local", "");
  ASSERT_FALSE(host.empty());
  // Each row adds one more source to the one before, and the newly added one has to win: first the
  // host name alone, then "studio-7", then "team-desk" over "studio-7".
  const struct {
    std::vector<std::pair<std::string, std::string>> strings;
    std::string shown;
  } cases[] = {
      {{}, host},
      {{{"ComputerName", "studio-7"}}, "studio-7"},
      {{{"ComputerName", "studio-7"}, {"CloudComputerName", "team-desk"}}, "team-desk"},
  };
  for (const auto& c : cases) {
    ScriptedService service(kPipe, 2, c.strings, {{"AutoStart", true}});
    auto window = MakeWindow();
    window->AutoClient()->adapter()->Connect();
    // The label holds escaped rich text, so the wanted name is escaped too. The closing tag after
    // it makes sure that the shown name ends there.
    const QString wanted = QString::fromStdString(c.shown).toHtmlEscaped() + "</span>";
    EXPECT_TRUE(zarn::test::RunQtUntil([&] {
      return window->Form().accessComputerDescLabel->text().contains(wanted);
    })) << c.shown;
  }
}

// The settings buttons open one settings dialog, bound to the service's settings; a write in it
// goes through the pipe.
TEST_F(MainWindowTest, SettingsButtonsOpenOneDialogBoundToTheService) {
  // The service is declared before the window, so at the end of the test the window is destroyed
  // first, while its service still exists.
  ScriptedService service(kPipe, 2, {{"ComputerName", "studio-7"}}, {{"AutoStart", true}});
  auto window = MakeWindow();
  window->AutoClient()->adapter()->Connect();
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return Page(*window) == "mainPage"; }));
  // The dialog is built on the first click, so there is none yet.
  EXPECT_EQ(window->Settings(), nullptr);
  window->Form().settingsButton->click();
  SettingsWindow* settings = window->Settings();
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->isVisible());
  EXPECT_EQ(settings->Form().computerNameLineEdit->text(), "studio-7");
  settings->close();
  window->Form().settingsButton_3->click();
  // Another button has to bring back the same object: closing the dialog hides it and must not
  // delete it, or this pointer would be stale.
  EXPECT_EQ(window->Settings(), settings);
  EXPECT_TRUE(settings->isVisible());

  settings->Form().autoStartCheckbox->click();
  // Other requests may come before the one wanted, so the whole list is searched for a settings
  // write with the name "AutoStart".
  EXPECT_TRUE(zarn::test::RunQtUntil([&] {
    for (const auto& m : service.received)
      if (m.has_set_server_config() && m.set_server_config().value().name() == "AutoStart")
        return true;
    return false;
  }));
}

TEST_F(MainWindowTest, ALostServiceFallsBackToInitializing) {
  // Held by pointer so that it can be destroyed in the middle of the test. The vector types are
  // written out because make_unique cannot work them out from braces.
  auto service = std::make_unique<ScriptedService>(
      kPipe, 2, std::vector<std::pair<std::string, std::string>>{},
      std::vector<std::pair<std::string, bool>>{{"AutoStart", true}});
  auto window = MakeWindow();
  window->AutoClient()->adapter()->Connect();
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return Page(*window) == "mainPage"; }));
  service.reset();
  // The window had a complete configuration a moment ago; losing the pipe must still take it back
  // to the first page, whatever server state it last heard.
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return Page(*window) == "connectingToBGServicePage"; }));
  EXPECT_EQ(window->TrayToolTip(), "Initializing");
}

TEST_F(MainWindowTest, ForbiddenSharingRemovesTheRegisteredCodeOnce) {
  ScriptedService service(kPipe, 2, {}, {{"AllowScreenSharing", true}, {"AutoStart", true}});
  auto window = MakeWindow();
  window->AutoClient()->adapter()->Connect();
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return Page(*window) == "mainPage"; }));
  window->ShareLink().Reset();
  // The status is set by hand, so no registration has to succeed. The window reacts to the change
  // by sending the link's code to the service.
  window->ShareLink().status.Set(zarn::SharingUrl::Status::Registered);
  ASSERT_TRUE(zarn::test::RunQtUntil(
      [&] { return service.Received(&RemoteConnectClientMesg::has_add_pre_connect_auth_code); }));

  service.SetBool("AllowScreenSharing", false);
  // The new policy arrives some time after SetBool. The wait therefore calls SyncPreConnectCode on
  // each pass, until one call sees sharing forbidden and sends the removal.
  ASSERT_TRUE(zarn::test::RunQtUntil([&] {
    window->SyncPreConnectCode();
    return service.Received(&RemoteConnectClientMesg::has_remove_pre_connect_auth_code);
  }));
  window->SyncPreConnectCode();
  zarn::test::DrainQtEvents();
  // The earlier calls and the extra one after the removal must add up to a single message: once
  // the code is removed, syncing again sends nothing.
  EXPECT_EQ(service.Count(&RemoteConnectClientMesg::has_remove_pre_connect_auth_code), 1);
}

TEST_F(MainWindowTest, TheSavedCloudEnvironmentAppliesOnlyWithoutZarnEnv) {
  auto& environment = zarn::CloudEnvironmentConfig::Instance();
  const std::string before = environment.Get().name;
  // The order matters. With ZARN_ENV set the environment must stay as it was, so that round comes
  // first; the second round switches the shared configuration to "dev", after which the comparison
  // with `before` would fail.
  for (bool zarnEnv : {true, false}) {
    if (zarnEnv) ::setenv("ZARN_ENV", "prod", 1);
    ScriptedService service(kPipe, 2, {}, {{"AutoStart", true}}, {{"CloudEnvironment", 2}});
    auto window = MakeWindow();
    window->ShareLink().Reset();
    // Taken before connecting, when the settings have not arrived yet, so that any change of the
    // code afterwards comes from them.
    const std::string code = window->ShareLink().AuthCode();
    window->AutoClient()->adapter()->Connect();
    // The window asks for the connection once its configuration is there, so this request marks
    // the point from which the environment can be checked.
    ASSERT_TRUE(zarn::test::RunQtUntil(
        [&] { return service.Received(&RemoteConnectClientMesg::has_connect); }));
    if (zarnEnv) {
      ::unsetenv("ZARN_ENV");
      EXPECT_EQ(environment.Get().name, before);
      EXPECT_EQ(window->ShareLink().AuthCode(), code);
    } else {
      // Development is selected, and the share link draws a new code for it.
      EXPECT_EQ(environment.Get().name, "dev");
      EXPECT_NE(window->ShareLink().AuthCode(), code);
    }
  }
  // The configuration is shared by the whole process, and the second round left it on "dev".
  environment.SetEnvironment(zarn::CloudEnvironmentConfig::Production);
}

// The agent role's window connects when told, and holds the session's guard: a second agent
// finds it taken, its wake-up brings the hidden window up, and the guard goes with the window.
TEST_F(MainWindowTest, TheAgentWindowHoldsTheGuardAndConnectsWhenTold) {
  // The process id keeps test programs that run at the same time from taking each other's guard.
  const std::string name = "com_tevlo_zarn_agent_test_" + std::to_string(::getpid());
  auto guard = std::make_unique<SingleInstance>(name);
  // The lock is taken here and the locked guard is handed over, so the window holds it from the
  // start rather than taking it itself.
  ASSERT_TRUE(guard->TryLock());
  ScriptedService service(kPipe, 2, {}, {{"AutoStart", true}});
  auto agentWindow = MakeAgentMainWindow(
      log_, std::make_unique<zarn::LocalEndpointQt>(kPipe, false), std::move(guard), true);
  MainWindow* window = nullptr;
  // The agent object is used here just to connect, so the window itself is looked up among Qt's
  // top-level widgets.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* mainWindow = qobject_cast<MainWindow*>(widget)) window = mainWindow;
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->isVisible());
  zarn::test::DrainQtEvents();
  // Checked after the queued events have run: creating the agent window alone must not contact the
  // service.
  EXPECT_FALSE(service.Received(&RemoteConnectClientMesg::has_connect));
  agentWindow->ConnectToService();
  ASSERT_TRUE(zarn::test::RunQtUntil(
      [&] { return service.Received(&RemoteConnectClientMesg::has_connect); }));

  // A new guard with the same name stands in the place of a second agent, and must not get the
  // lock.
  EXPECT_FALSE(SingleInstance(name).TryLock());
  const std::u16string eventName = u"Local\\" + zarn::Utf8ToWide(name);
  // The event is opened and not created, so a null handle would mean that the guard in the window
  // has not set it up under this name.
  const win32::HANDLE event =
      win32::OpenEventW(win32::EVENT_MODIFY_STATE, false, eventName.c_str());
  ASSERT_NE(event, nullptr);
  // Does by hand what a second agent would do to wake the first. The window notices it later from
  // the event loop, hence the wait below.
  win32::SetEvent(event);
  win32::CloseHandle(event);
  EXPECT_TRUE(zarn::test::RunQtUntil([&] { return window->isVisible(); }));

  agentWindow.reset();
  // Locking works again only because destroying the agent object also destroyed the guard it was
  // given.
  EXPECT_TRUE(SingleInstance(name).TryLock());
}

TEST_F(MainWindowTest, AThemeChangeRecoloursTheWindow) {
  auto window = MakeWindow();
  ThemeColors& theme = ThemeColors::Instance();
  auto colors = ThemeColors::Defaults();
  colors[ThemeColors::windowBack] = {0, 0, 0, 1};
  // Nothing is called on the window and no events are run before the check, so the window has to
  // restyle itself from within Set.
  theme.Set(colors);
  EXPECT_EQ(window->styleSheet(), "#centralwidget { background-color: rgba(0,0,0,100%); }");
  // Puts the shared theme back for later tests and, with the check below, shows that a second
  // change is followed as well.
  theme.Set(ThemeColors::Defaults());
  EXPECT_EQ(window->styleSheet(), "#centralwidget { background-color: rgba(255,255,255,100%); }");
}

}  // namespace

namespace {

// Tokens with "jti" claims, so that their ids stay the same from one reading to the next.
ConnectToken UserToken(const std::string& jti, std::string email, std::string first,
                       zarn::TimeVal last, std::string team = {}) {
  // The claims are joined as plain text without escaping, so `jti` must not contain quotes or
  // backslashes. It is used as the subject too, which the sharing link test relies on.
  const std::string claims = "{\"jti\":\"" + jti + "\",\"sub\":\"" + jti + "\"}";
  // Token parts are written in the URL form of base64 without "=" at the end, so both options are
  // needed.
  const QByteArray payload = QByteArray::fromStdString(claims).toBase64(
      QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return ConnectToken(std::move(email), "eyJhbGciOiJIUzI1NiJ9." + payload.toStdString(),
                      std::move(first), "Tester", "", std::move(team), last);
}

std::string StoredTokens(std::vector<ConnectToken> tokens) {
  ConnectTokens list;
  // The JSON goes into the "ServerAuthTokensEncoded" setting, from which the window reads its
  // accounts.
  list.tokens = std::move(tokens);
  return list.ToJson();
}

// Answers every message box with `answer` and keeps its texts.
struct BoxAnswers {
  int answer = QMessageBox::No;
  std::vector<std::string> texts;
  MainWindow::MessageBoxRunner Runner() {
    // Captures this object and not a copy of the answer, so a test can change `answer` between two
    // clicks. The object has to live as long as the window may still raise a box.
    return [this](QMessageBox& box) {
      texts.push_back(box.text().toStdString());
      return answer;
    };
  }
};

std::vector<std::string> Rows(MainWindow& window) {
  std::vector<std::string> rows;
  QListWidget* list = window.Form().contactsList;
  // The cast is unchecked: it relies on the window giving every list item a ContactListItem as its
  // widget.
  for (int i = 0; i < list->count(); ++i)
    rows.push_back(static_cast<ContactListItem*>(list->itemWidget(list->item(i)))->Token().email);
  return rows;
}

TEST_F(MainWindowTest, ListsUsersNewestFirstAndRemovesOneThroughTheService) {
  // Three tokens give two rows, since the one without an e-mail address is not a user to list. Bob
  // has a last-used time and Ann has none, so Bob comes first although he is stored last.
  const std::string tokens =
      StoredTokens({UserToken("dev", "", "", {}), UserToken("u1", "ann@example.org", "Ann", {}),
                    UserToken("u2", "bob@example.org", "Bob", zarn::TimeVal(1700000000, 0))});
  ScriptedService service(kPipe, 2,
                          {{"ServerAuthTokensEncoded", tokens}, {"ComputerName", "studio-7"}},
                          {{"AutoStart", true}, {"AllowAddRemoteAccessUsers", true}});
  auto window = MakeWindow();
  BoxAnswers boxes;
  window->SetMessageBoxRunner(boxes.Runner());
  window->AutoClient()->adapter()->Connect();
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return window->Form().contactsList->count() == 2; }));
  EXPECT_EQ(Rows(*window), (std::vector<std::string>{"bob@example.org", "ann@example.org"}));
  EXPECT_EQ(window->Form().contactListStack->currentWidget()->objectName(),
            "contactsAvailablePage");
  // The height follows the list: 410 with users, against 280 when there are none.
  EXPECT_EQ(window->size(), QSize(700, 410));
  // Rows are kept across updates, not rebuilt.
  QWidget* first = window->Form().contactsList->itemWidget(window->Form().contactsList->item(0));
  window->UpdateRemoteAccessUserList();
  EXPECT_EQ(window->Form().contactsList->itemWidget(window->Form().contactsList->item(0)), first);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The row's text depends on the local time, so it is written again after the time zone is fixed
  // to UTC; otherwise the picture would differ from machine to machine.
  static_cast<ContactListItem*>(first)->UpdateLabels();
  EXPECT_TRUE(zarn::test::GrabAndCompare(window.get(), "mainwindow_users"));

  // "No" keeps the user; "Yes" asks the service to remove exactly that token.
  auto* bobRow = static_cast<ContactListItem*>(first);
  // `answer` is still No for this first click, so it must ask its question and send nothing.
  bobRow->findChild<QPushButton*>("removeButton")->click();
  boxes.answer = QMessageBox::Yes;
  bobRow->findChild<QPushButton*>("removeButton")->click();
  EXPECT_EQ(boxes.texts,
            std::vector<std::string>(2, "Are you sure you want to remove bob@example.org?"));
  ASSERT_TRUE(zarn::test::RunQtUntil(
      [&] { return service.Received(&RemoteConnectClientMesg::has_remove_remote_access_user); }));
  // Two questions but one removal: the refused click left no message behind.
  EXPECT_EQ(service.Count(&RemoteConnectClientMesg::has_remove_remote_access_user), 1);
  for (const auto& m : service.received) {
    if (m.has_remove_remote_access_user()) {
      // This token has no name or address, yet its id equals that of the stored one, because the
      // id follows from the "jti" claim that both share.
      EXPECT_EQ(m.remove_remote_access_user().token_id(), UserToken("u2", "", "", {}).id);
    }
  }
  // The window asks for the removal and leaves the stored list to the service; it must not write
  // the changed setting itself.
  EXPECT_FALSE(service.Received(&RemoteConnectClientMesg::has_set_server_config));
}

TEST_F(MainWindowTest, UnderThePolicyOnlyTeamAccountsShowAndChangesAreRefused) {
  // The two accounts differ in the team name: Ann has none and Ops belongs to "Operations". With
  // adding users forbidden, the list must shrink to Ops.
  const std::string tokens =
      StoredTokens({UserToken("u1", "ann@example.org", "Ann", {}),
                    UserToken("u2", "ops@example.org", "Ops", {}, "Operations")});
  ScriptedService service(kPipe, 2, {{"ServerAuthTokensEncoded", tokens}},
                          {{"AutoStart", true}, {"AllowAddRemoteAccessUsers", false}});
  auto window = MakeWindow();
  BoxAnswers boxes;
  boxes.answer = QMessageBox::Yes;
  window->SetMessageBoxRunner(boxes.Runner());
  window->AutoClient()->adapter()->Connect();
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return window->Form().contactsList->count() == 1; }));
  EXPECT_EQ(Rows(*window), std::vector<std::string>{"ops@example.org"});

  // Calls the removal directly, without a row's button, so the refusal is shown to be in the
  // method itself. The answer is set to Yes, and even that must not let it through.
  window->RemoveRemoteAccessUser(UserToken("u2", "ops@example.org", "Ops", {}, "Operations"));
  window->Form().addUsersButton->click();
  // One refusal comes from removing and one from adding. The question whether to remove the user
  // does not appear, so the policy is checked before the user is asked.
  EXPECT_EQ(boxes.texts, std::vector<std::string>(2, "Not allowed to change remote access users"));
  EXPECT_EQ(window->LoginDialog(), nullptr);
  zarn::test::DrainQtEvents();
  EXPECT_FALSE(service.Received(&RemoteConnectClientMesg::has_remove_remote_access_user));
}

TEST_F(MainWindowTest, WithoutUsersTheWindowIsLowerAndAddingRecordsTheFirstAccountOnce) {
  ScriptedService service(kPipe, 1, {}, {{"AutoStart", true}, {"AllowAddRemoteAccessUsers", true}});
  auto window = MakeWindow();
  window->AutoClient()->adapter()->Connect();
  ASSERT_TRUE(zarn::test::RunQtUntil([&] {
    return window->Form().contactListStack->currentWidget() == window->Form().noContactsPage;
  }));
  EXPECT_EQ(window->size(), QSize(700, 280));
  // Compares just the list area, so this picture does not depend on the rest of the window.
  EXPECT_TRUE(zarn::test::GrabAndCompare(window->Form().contactListStack, "mainwindow_no_users"));

  // Counts the writes of this one setting, since the window may write others over the same pipe.
  auto initialAccountWrites = [&] {
    int writes = 0;
    for (const auto& m : service.received)
      if (m.has_set_server_config() && m.set_server_config().value().name() == "InitialUserAccount")
        ++writes;
    return writes;
  };
  window->Form().addUsersButton->click();
  ASSERT_NE(window->LoginDialog(), nullptr);
  EXPECT_TRUE(window->LoginDialog()->isVisible());
  // Closed again so that the second button has to open the sign-in anew; it is the second opening
  // that could wrongly write the account again.
  window->LoginDialog()->CloseSignIn();
  window->Form().addUserButton->click();
  window->LoginDialog()->CloseSignIn();
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return initialAccountWrites() == 1; }));
  // The wait above ends at the first write. Running the remaining events gives a second one the
  // chance to arrive and be counted.
  zarn::test::DrainQtEvents();
  EXPECT_EQ(initialAccountWrites(), 1);
}

}  // namespace

namespace {

TEST_F(MainWindowTest, TheShownWindowKeepsTheSharingLinkAndRetriesAFailureAfterTenMinutes) {
  using Status = zarn::SharingUrl::Status;
  // The clock is not handed to the window, yet advancing it is what makes the link's waiting time
  // pass in this test.
  zarn::test::ManualClock clock;
  auto& environment = zarn::CloudEnvironmentConfig::Instance();
  const auto saved = environment.Get();
  auto endpoints = saved;
  endpoints.restBaseUrl = "http://127.0.0.1:1";  // refused at once: every registration fails
  environment.SetEndpointsForTesting(endpoints);
  // The only token has no e-mail address; it supplies the device id that a registration needs and
  // that QuelmId is compared with below.
  ScriptedService service(
      kPipe, 2, {{"ServerAuthTokensEncoded", StoredTokens({UserToken("dev", "", "", {})})}},
      {{"AutoStart", true}, {"AllowScreenSharing", true}, {"RtcV2Enabled", true}});
  // Not minimized, because a hidden window does not register on its own.
  auto window = MakeWindow(false);
  zarn::SharingUrl& link = window->ShareLink();
  window->AutoClient()->adapter()->Connect();
  // The device id arrives with the settings; the shown window registers at once, and fails.
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return link.status.Get() == Status::Failed; }));
  EXPECT_EQ(link.QuelmId(), UserToken("dev", "", "", {}).GetSubject());
  EXPECT_TRUE(link.RtcV2());
  const std::string failedCode = link.AuthCode();

  // 100 seconds are well within the ten minutes, so a settings change must neither try again nor
  // draw a new code.
  clock.Advance(zarn::TimeVal::FromSeconds(100));
  window->OnConfigChanged();
  EXPECT_EQ(link.status.Get(), Status::Failed);
  EXPECT_EQ(link.AuthCode(), failedCode);
  // 100 + 500 = 600 seconds since the failure, which is exactly the ten minutes after which a tick
  // may try again.
  clock.Advance(zarn::TimeVal::FromSeconds(500));
  window->RefreshSharingLink(false);  // the refresh timer's tick
  EXPECT_EQ(link.status.Get(), Status::Registering);
  EXPECT_NE(link.AuthCode(), failedCode);
  // Each attempt is left to end before the next step, so that a late failure cannot overwrite a
  // status set further down.
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return link.status.Get() == Status::Failed; }));

  // A registered link past its expiry is registered anew with a new code.
  link.status.Set(Status::Registered);
  // The clock has not moved since the status was set to Registered by hand, so the very next
  // refresh has to see the link as expired.
  const std::string registeredCode = link.AuthCode();
  window->RefreshSharingLink(false);
  EXPECT_EQ(link.status.Get(), Status::Registering);
  EXPECT_NE(link.AuthCode(), registeredCode);
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return link.status.Get() == Status::Failed; }));

  // Hidden, only a forced refresh (the show event) registers.
  window->hide();
  // 700 seconds are more than the 600 needed for a retry, so being hidden is the one thing that
  // holds the next tick back.
  clock.Advance(zarn::TimeVal::FromSeconds(700));
  window->RefreshSharingLink(false);
  EXPECT_EQ(link.status.Get(), Status::Failed);
  window->RefreshSharingLink(true);
  EXPECT_EQ(link.status.Get(), Status::Registering);
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return link.status.Get() == Status::Failed; }));
  // The window goes before the saved endpoints return, so none of its attempts can reach the real
  // address.
  window.reset();
  environment.SetEndpointsForTesting(saved);
}

}  // namespace

namespace {

TEST_F(MainWindowTest, AnInvitationBeforeTheSignInPageExistsCreatesItAndIsHandledOnce) {
  auto window = MakeWindow();
  ASSERT_EQ(window->LoginDialog(), nullptr);
  // No events are run before the next check, so the window has to create the sign-in dialog while
  // the signal is being delivered.
  Q_EMIT UrlHandler::instance().connectCodeReceived("early");
  ASSERT_NE(window->LoginDialog(), nullptr);
  int asked = 0;
  // Installed after the dialog exists but before any events run. The question must therefore come
  // from the event loop later on; asked during the signal, it would miss this counter.
  window->LoginDialog()->SetConfirm([&](const QString&, const QString&) {
    ++asked;
    return true;
  });
  zarn::test::DrainQtEvents();
  EXPECT_EQ(asked, 1);
  // Not signed on yet: the code waits for the cloud rather than being lost.
  EXPECT_TRUE(window->LoginDialog()->HasPendingCode());
}

}  // namespace

namespace {

// The updater starts of the interactive check ("/silent" first), in order.
int InteractiveUpdateChecks() {
  // Counts over all launches recorded so far, so a test compares growing totals. "/silent" has to
  // be at index 1: a launch that carries it further back is of another kind and is not counted.
  int checks = 0;
  for (const auto& launch : win32::sim::LaunchedProcesses())
    if (launch.program.ends_with("ZarnUpdater.exe") && launch.arguments.size() > 1 &&
        launch.arguments[1] == "/silent")
      ++checks;
  return checks;
}

TEST_F(MainWindowTest, TheUpdateCheckIsPlannedOnceAtTheChannelsPeriodUnlessUpdatesAreSilent) {
  // Within this scope process starts are recorded by the simulated system, which is where the
  // counting function finds them.
  win32::sim::ScopedSimRoot sim;
  {
    // Silent installs at start: no schedule until they are turned off, then one check at once.
    ScriptedService service(kPipe, 1, {}, {{"AutoStart", true}, {"SilentUpdateInstall", true}});
    auto window = MakeWindow();
    const QTimer& timer = std::as_const(window->Updates()).timer();
    window->AutoClient()->adapter()->Connect();
    ASSERT_TRUE(
        zarn::test::RunQtUntil([&] { return Page(*window) != "connectingToBGServicePage"; }));
    // The page has changed, so the settings are in; running what is left makes sure that a
    // schedule started late would still be seen.
    zarn::test::DrainQtEvents();
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(InteractiveUpdateChecks(), 0);

    service.SetBool("SilentUpdateInstall", false);
    // Waits on the timer, since the changed setting reaches the window some time after SetBool.
    ASSERT_TRUE(zarn::test::RunQtUntil([&] { return timer.isActive(); }));
    EXPECT_EQ(InteractiveUpdateChecks(), 1);
    // 64,800,000 ms are 18 hours, the period when no update type has been written.
    EXPECT_EQ(timer.interval(), 64'800'000);
    EXPECT_EQ(timer.timerType(), Qt::VeryCoarseTimer);
    EXPECT_FALSE(timer.isSingleShot());
    // The timer's tick checks again; turning silent installs back on stops nothing.
    QMetaObject::invokeMethod(&window->Updates().timer(), "timeout");
    // The signal was raised by hand in place of waiting 18 hours; it must add one launch to the
    // one made when the schedule began.
    EXPECT_EQ(InteractiveUpdateChecks(), 2);
    service.SetBool("SilentUpdateInstall", true);
    zarn::test::DrainQtEvents();
    EXPECT_TRUE(timer.isActive());
    // Still 2: turning silent installs back on keeps the timer and starts no check of its own.
    EXPECT_EQ(InteractiveUpdateChecks(), 2);
  }

  struct Case {
    const char* updateType;
    int intervalMs;
  };
  // The periods are 6 hours for "1", 1 hour for "2" and 3 minutes for "3". An unknown type such as
  // "7" and an empty one both fall back to 18 hours.
  for (const Case& c : {Case{"1", 21'600'000}, Case{"2", 3'600'000}, Case{"3", 180'000},
                        Case{"7", 64'800'000}, Case{"", 64'800'000}}) {
    // Written before the window is made, so that the value is in place when the period is chosen.
    ASSERT_TRUE(zarn::WriteSharedValue("UpdateType", c.updateType));
    ScriptedService service(kPipe, 1, {}, {{"AutoStart", true}, {"SilentUpdateInstall", false}});
    auto window = MakeWindow();
    window->AutoClient()->adapter()->Connect();
    const QTimer& timer = std::as_const(window->Updates()).timer();
    ASSERT_TRUE(zarn::test::RunQtUntil([&] { return timer.isActive(); })) << c.updateType;
    EXPECT_EQ(timer.interval(), c.intervalMs) << c.updateType;
    window.reset();
    // Lets the closed client delete its socket now, before the next round starts a service under
    // the same pipe name.
    zarn::test::DrainQtEvents();
  }
}

}  // namespace
