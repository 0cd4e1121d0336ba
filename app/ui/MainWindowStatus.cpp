/*
 * Turns a snapshot of the program's state into what the main window displays. ShowMainWindowState
 * refills the labels from their templates, chooses the page and tray tooltip together by a fixed
 * priority, and then passes the same snapshot to ShowSharingLink for the link row. No state is
 * kept between calls, so a later call has to overwrite whatever an earlier one left on the
 * widgets. The clipboard function works apart from this and finishes in a delayed task.
 */
#include "MainWindowStatus.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>

#include "Ui_MainWindow.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"

namespace {

// The longest computer name the labels show.
constexpr int kNameLength = 48;
constexpr int kSignedOn = 2;
// How long the copy button says it copied.
constexpr uint64_t kCopiedMs = 2000;

QString Tr(const char* text) { return QCoreApplication::translate("MainWindow", text, nullptr); }

void ShowSharingLink(const Ui_MainWindow& ui, const MainWindowState& state) {
  // The policy outranks the link's status: with sharing forbidden, even a registered link (status
  // 2) shows no address and no buttons.
  if (!state.allowScreenSharing) {
    ui.sharingLinkLabel->setText(Tr("Disabled"));
    ui.sharingLinkLabel->setToolTip(Tr("Your administrator has disabled screen sharing."));
    ui.copyShortLinkButton->setVisible(false);
    ui.retryShortLinkButton->setVisible(false);
    return;
  }
  QString text;
  bool copy = false;
  bool retry = false;
  switch (state.linkStatus) {
    case 1:
      text = Tr("...");
      break;
    case 2:
      text = QString::fromStdString(state.shortLink);
      copy = true;
      break;
    case 3:
      text = Tr("Problem creating link...");
      retry = true;
      break;
    default:  // none yet: the user may ask again
      retry = true;
      break;
  }
  ui.sharingLinkLabel->setText(text);
  ui.copyShortLinkButton->setVisible(copy);
  ui.retryShortLinkButton->setVisible(retry);
  // Clears the administrator's notice, which would otherwise stay on the label after sharing is
  // allowed again.
  ui.sharingLinkLabel->setToolTip(QString());
}

}  // namespace

QString ConnectionsTitle(int count) {
  return count == 1 ? Tr("1 user connected") : Tr("%1 users connected").arg(count);
}

MainWindowStatus ShowMainWindowState(const Ui_MainWindow& ui, const MainWindowState& state) {
  const QString computer = QStringLiteral("PC");
  // The cut comes before the escaping below, so it cannot split an entity such as "&amp;" in two.
  const QString name = QString::fromStdString(state.computerName).left(kNameLength);
  ui.accessComputerLabel->setText(state.accessTitleTemplate.arg(computer));
  // The list label is rich text: a name with "<" or "&" must show as typed, not as markup.
  ui.accessComputerDescLabel->setText(state.accessListTemplate.arg(computer, name.toHtmlEscaped()));
  ui.accessComputerNoContactDescLabel->setText(state.accessEmptyTemplate.arg(computer));

  MainWindowStatus status;
  // The first match wins: a server state of 2 still gives "Initializing" while the service link is
  // down, and a signed-on host shows the main page even with connectToCloud off.
  if (!state.serviceLinkReady) {
    status = {ui.connectingToBGServicePage, Tr("Initializing")};
  } else if (state.serverState == kSignedOn) {
    status.page = ui.mainPage;
    if (state.accountCount == 0)
      status.trayToolTip = Tr("Sign In");
    else if (state.connectionCount == 0)
      status.trayToolTip = Tr("Ready for remote access");
    else
      status.trayToolTip = ConnectionsTitle(state.connectionCount);
  } else if (state.connectToCloud) {
    status = {ui.connectingPage, Tr("Connecting...")};
  } else {
    status = {ui.cloudConnectionDisabledPage, Tr("Cloud connections are disabled.")};
  }
  ui.pageStack->setCurrentWidget(status.page);

  ShowSharingLink(ui, state);
  // The permission prompt belongs to systems that ask for it; this one never does.
  ui.accessibilityPromptMacButton->setVisible(false);
  return status;
}

void CopyLinkToClipboard(QPushButton* button, const QString& link, const QString& restoreText,
                         zarn::ThreadRunner* runner) {
  QGuiApplication::clipboard()->setText(link, QClipboard::Clipboard);
  button->setText(Tr("Copied!"));
  button->setEnabled(false);
  runner->RunAsync(
      [guarded = QPointer<QPushButton>(button), restoreText] {
        // The guard turns null when the button is destroyed, which can happen before this task
        // runs.
        if (!guarded) return;
        guarded->setText(restoreText);
        guarded->setEnabled(true);
      },
      zarn::TimeVal::FromMilliseconds(kCopiedMs));
}
