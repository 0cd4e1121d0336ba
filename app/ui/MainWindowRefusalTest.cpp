// What the service refuses an agent that no administrator runs, as its user sees it.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "MainWindow.h"
#include "OAuthlogin.h"
#include "SettingsWindow.h"
#include "Ui_MainWindow.h"
#include "Ui_SettingsWindow.h"
#include "testing/AgentWindowTest.h"

namespace {

using zarn::IConnectServer;

// Adds nothing to the shared fixture but a suite name. The tests look at a refusal from both ends:
// what the window shows, and what the service has stored or recorded.
class MainWindowRefusalTest : public zarn::test::AgentWindowTest {};

// The service's end takes the agent of "alice", who is no administrator of the machine.
TEST_F(MainWindowRefusalTest, ARefusedSettingReturnsToItsStoredValueAndIsExplained) {
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return window->Form().settingsButton != nullptr; }));
  window->Form().settingsButton->click();
  SettingsWindow* settings = window->Settings();
  ASSERT_NE(settings, nullptr);
  QStringList boxes;
  // Records the texts instead of running the box, and returns null as if no button had been
  // pressed.
  settings->runMessageBox = [&](QMessageBox& box) -> QAbstractButton* {
    boxes << box.text() + "|" + box.informativeText();
    return nullptr;
  };
  QCheckBox* autoStart = settings->Form().autoStartCheckbox;
  // The box must first show the stored value, true; otherwise the click below would tick it
  // instead of clearing it.
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return autoStart->isChecked(); }));

  autoStart->click();
  EXPECT_FALSE(autoStart->isChecked());
  // The click clears the box at once and the refusal arrives later, so both the message and the
  // restored tick are waited for.
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return !boxes.isEmpty() && autoStart->isChecked(); }));
  EXPECT_EQ(boxes, QStringList({"Your change was not saved|Only an administrator of this "
                                "computer can change these settings."}));
  EXPECT_TRUE(service.config.GetAutoStart());
  EXPECT_TRUE(window->AutoClient()->client()->GetConfig()->GetAutoStart());
}

TEST_F(MainWindowRefusalTest, ARefusedNonceOffersNoSignInLink) {
  // The state is set before the signal that announces it, and the client's copy is then awaited,
  // because sign-in starts from that copy.
  service.connectServer.state = IConnectServer::SignedOn;
  service.connectServer.StateChanged(&service.connectServer, IConnectServer::SigningIn,
                                     IConnectServer::SignedOn);
  ASSERT_TRUE(zarn::test::RunQtUntil(
      [&] { return window->AutoClient()->client()->GetState() == IConnectServer::SignedOn; }));
  window->EnsureLoginDialogInitialized();
  OAuthlogin* page = window->LoginDialog();
  page->SetDeviceIdProvider([] { return std::string("device-7"); });
  page->StartSignIn();
  auto* link = page->findChild<QLabel*>("signInLink");
  // The refusal appears in the label that would otherwise carry the link.
  ASSERT_TRUE(zarn::test::RunQtUntil([&] {
    return link->text() == "Only an administrator of this computer can add remote access users.";
  }));
  EXPECT_TRUE(page->SignInUrl().isEmpty());
  EXPECT_TRUE(page->findChild<QPushButton*>("showQrButton")->isHidden());
  // rfind with position 0 tests for a prefix, so this proves that no nonce call reached the server
  // behind the refusal.
  for (const auto& call : service.connectServer.calls)
    EXPECT_NE(call.rfind("AddAuthNonce", 0), 0u) << call;
  page->CloseSignIn();
}

}  // namespace
