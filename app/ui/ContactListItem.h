#pragma once

#include <QListWidgetItem>
#include <QWidget>
#include <memory>

#include "zarn/base/SignalConnections.h"
#include "zarn/net/core/ConnectTokens.h"

class Avatar;
class QDateTime;
class QLabel;
class QPushButton;
class ThemeColors;

// One remote-access account in the main window's user list: avatar, name, e-mail address, last
// connection, and a remove button shown while the pointer is over the row. Main thread only.
class ContactListItem : public QWidget {
  Q_OBJECT

 public:
  ContactListItem(const ConnectToken& token, QWidget* parent);
  ~ContactListItem() override;

  const ConnectToken& Token() const { return token_; }
  // The main window refreshes the row in place: a new token, then UpdateLabels.
  void SetToken(const ConnectToken& token) { token_ = token; }
  void UpdateLabels();
  // Downloads the account's avatar picture, when it has an avatar URL; the letter stays until
  // (and unless) a whole picture arrives.
  void LoadAvatar();
  void ApplyTheme(const ThemeColors& theme);

  // "Last connected: ..." for a last-connect time (zero: never), with `now` deciding whether the
  // year is shown.
  static QString LastConnectedText(const zarn::TimeVal& lastConnect, const QDateTime& now);

 Q_SIGNALS:
  void OnDeleteClicked();

 protected:
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private Q_SLOTS:
  void on_removeButton_clicked();

 private:
  QLabel* nameLabel_;
  QLabel* emailLabel_;
  QPushButton* removeButton_;
  QLabel* lastConnectedLabel_;
  ConnectToken token_;
  zarn::SignalConnections connections_;
  Avatar* avatar_;
};

// The list item that carries a row: sorts the newest connection first, then by first name.
class ContactListWidgetItem : public QListWidgetItem {
 public:
  using QListWidgetItem::QListWidgetItem;
  bool operator<(const QListWidgetItem& other) const override;
};
