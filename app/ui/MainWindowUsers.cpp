// The main window's remote-access users: the list, adding through the sign-in page, removing
// through the service, and the administrator's policy over both.
#include <QListWidget>
#include <QMessageBox>
#include <QStackedWidget>
#include <map>

#include "ContactListItem.h"
#include "MainWindow.h"
#include "OAuthlogin.h"
#include "Ui_MainWindow.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"
#include "zarn/platform/win/LocalUser.h"

namespace {

// The window is this much lower while it lists no user.
constexpr int kNoUsersHeightReduction = 130;

}  // namespace

// Made on first use and kept, with the window as parent. The two providers ask the configuration
// each time they are called, so the dialog sees a policy or device id changed after it was made.
void MainWindow::EnsureLoginDialogInitialized() {
  if (loginDialog_) return;
  loginDialog_ = new OAuthlogin(this);
  loginDialog_->setModal(true);
  loginDialog_->SetConnectServer(server_);
  loginDialog_->SetDeviceIdProvider(
      [config = config_] { return config->GetServerAuthTokensEncoded().GetDeviceId(); });
  loginDialog_->SetPolicyProvider(
      [config = config_] { return config->GetAllowAddRemoteAccessUsers(); });
}

// Brings the rows into line with the configured tokens without rebuilding the list: rows whose id
// is gone are deleted, known ones updated in place, and the rest added. While the policy forbids
// adding users, only device and team tokens count, so the other rows disappear from view.
void MainWindow::UpdateRemoteAccessUserList() {
  ConnectTokens tokens = config_->GetServerAuthTokensEncoded();
  if (!config_->GetAllowAddRemoteAccessUsers()) tokens = tokens.GetDeviceAndTeamTokens();

  QListWidget* list = ui_->contactsList;
  std::map<std::string, ContactListItem*> rows;
  // findItems returns a list of its own, so deleting items inside the loop does not disturb it.
  for (QListWidgetItem* item : list->findItems(QStringLiteral("*"), Qt::MatchWildcard)) {
    auto* row = qobject_cast<ContactListItem*>(list->itemWidget(item));
    if (!row) continue;
    const std::string id = row->Token().id;
    if (tokens.FindById(id)) {
      rows.emplace(id, row);
      continue;
    }
    list->removeItemWidget(item);
    delete row;
    delete item;
  }

  for (const ConnectToken& token : tokens.tokens) {
    if (token.email.empty()) continue;
    if (auto it = rows.find(token.id); it != rows.end()) {
      // Compared before SetToken overwrites the old address; the picture loads again only if it
      // changed.
      const bool newPicture = it->second->Token().avatarurl != token.avatarurl;
      it->second->SetToken(token);
      it->second->UpdateLabels();
      if (newPicture) it->second->LoadAvatar();
      continue;
    }
    auto* item = new ContactListWidgetItem(list);
    auto* row = new ContactListItem(token, list);
    // The row is the connection's context, so the connection ends with it. The token is captured
    // by value because the loop's list is gone by the time of a click.
    connect(row, &ContactListItem::OnDeleteClicked, row,
            [this, token] { RemoveRemoteAccessUser(token); });
    // The view takes a row's height from the item, not from the widget placed on it.
    item->setSizeHint(row->size());
    list->setItemWidget(item, row);
    // Entered here too, so a second token with the same id updates this row and adds no other.
    rows.emplace(token.id, row);
  }

  if (list->count() > 0) {
    list->sortItems(Qt::AscendingOrder);
    ui_->contactListStack->setCurrentWidget(ui_->contactsAvailablePage);
    setFixedSize(baseSize_);
  } else {
    ui_->contactListStack->setCurrentWidget(ui_->noContactsPage);
    setFixedSize(baseSize_.width(), baseSize_.height() - kNoUsersHeightReduction);
  }
}

bool MainWindow::MayChangeRemoteAccessUsers(const QString& refusal) {
  if (config_->GetAllowAddRemoteAccessUsers()) return true;
  QMessageBox box;
  box.setText(tr("Not allowed to change remote access users"));
  box.setInformativeText(refusal);
  box.setStandardButtons(QMessageBox::Ok);
  runMessageBox_(box);
  return false;
}

void MainWindow::RemoveRemoteAccessUser(const ConnectToken& token) {
  if (!MayChangeRemoteAccessUsers(
          tr("You are not allowed to remove remote access users due to policy settings. Please "
             "contact your administrator.")))
    return;
  QMessageBox box;
  box.setText(tr("Are you sure you want to remove %1?").arg(QString::fromStdString(token.email)));
  box.setInformativeText(tr("The user won't be able to remotely access this computer."));
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  if (runMessageBox_(box) != QMessageBox::Yes) return;
  // The service removes just this token from what it holds now: writing back this window's copy
  // of the list would drop a user the service added meanwhile.
  autoClient_->client()->RemoveRemoteAccessUser(token.id);
}

void MainWindow::on_addUsersButton_clicked() {
  if (!MayChangeRemoteAccessUsers(
          tr("You are not allowed to add remote access users due to policy settings. Please "
             "contact your administrator.")))
    return;
  // Filled in only while still empty, and before the sign-in, so it stays even if the sign-in is
  // given up.
  if (config_->GetInitialUserAccount().empty())
    config_->SetInitialUserAccount(LocalUser::CurrentUser().GetAccountName());
  EnsureLoginDialogInitialized();
  loginDialog_->StartSignIn();
}

// Qt connects slots to the form's buttons by name, so the second button needs a slot of its own.
void MainWindow::on_addUserButton_clicked() { on_addUsersButton_clicked(); }
