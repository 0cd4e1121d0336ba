/*
 * Builds one account's row from its token and puts rows in order within a list. The constructor
 * creates the labels, button and avatar with placeholder texts; UpdateLabels then fills the texts
 * from token_, LoadAvatar asks for a picture to replace the letter, and ApplyTheme lays the
 * theme's colours over the first style sheets. Later theme changes come back through the
 * connection held in connections_, while a replaced token shows only once UpdateLabels runs again.
 * Sorting reads the tokens through the row widgets, so a row has to be set on its item before its
 * time can count.
 */
#include "ContactListItem.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "AgentFont.h"
#include "Avatar.h"
#include "AvatarDownload.h"
#include "IconFont.h"
#include "ThemeColors.h"

namespace {

constexpr int kAvatarDiameter = 50;
constexpr int kIconFontSize = 20;

QString Tr(const char* text) { return QCoreApplication::translate("ContactListItem", text); }

QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry, const char* style,
                  const char* text) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(geometry);
  label->setStyleSheet(QString::fromLatin1(style));
  label->setText(Tr(text));
  QFont font = label->font();
  font.setPointSize(11);
  label->setFont(font);
  return label;
}

QChar AvatarLetter(const ConnectToken& token) {
  // The first name wins over the address and the letter is upper-cased: "ann" gives 'A', no name
  // with "zed@y" gives 'Z', and neither gives '?'.
  const std::string& source = !token.firstname.empty() ? token.firstname : token.email;
  if (source.empty()) return QChar('?');
  // The first whole character of the UTF-8 text, not its first byte.
  const QString text = QString::fromStdString(source);
  return text.isEmpty() ? QChar('?') : text.at(0).toUpper();
}

}  // namespace

ContactListItem::ContactListItem(const ConnectToken& token, QWidget* parent)
    : QWidget(parent), token_(token) {
  // The "#ContactListItem" selector in ApplyTheme matches on this name; without it the row would
  // not get its themed background.
  if (objectName().isEmpty()) setObjectName(QStringLiteral("ContactListItem"));
  resize(311, 70);
  setWindowTitle(Tr("Form"));
  setStyleSheet(QStringLiteral("background-color: white;"));
  nameLabel_ = MakeLabel(this, "nameLabel", QRect(60, 0, 211, 20),
                         "color: rgba(0, 0, 0, 0.85);\nbackground: rgba(0, 0, 0, 0);", "Name");
  QFont bold = nameLabel_->font();
  bold.setWeight(75);
  nameLabel_->setFont(bold);
  // Names come from the account, so one such as "<b>x</b>" has to appear as typed. QLabel's
  // default setting would guess that it is rich text.
  nameLabel_->setTextFormat(Qt::PlainText);
  emailLabel_ =
      MakeLabel(this, "emailLabel", QRect(60, 20, 241, 20),
                "color: rgba(0.5,0.5,0.5, 0.25%);\nbackground: rgba(0, 0, 0, 0);", "Email");
  emailLabel_->setTextFormat(Qt::PlainText);
  removeButton_ = new QPushButton(this);
  // connectSlotsByName pairs this name with the slot on_removeButton_clicked, so renaming only one
  // of them leaves clicks without effect.
  removeButton_->setObjectName(QStringLiteral("removeButton"));
  removeButton_->setGeometry(270, 0, 21, 20);
  removeButton_->setFlat(true);
  removeButton_->setText(Tr("X"));
  removeButton_->setToolTip(Tr("Remove user"));
  lastConnectedLabel_ =
      MakeLabel(this, "lastConnectedLabel", QRect(60, 40, 241, 20),
                "color: rgba(0, 0, 0,0.65);\nbackground: rgba(0, 0, 0, 0);", "Last connect");
  // A time of another year ("Last connected: 10:13pm Nov 14, 2023") needs more than the label's
  // width at 11 points: the line takes 10, so that it is read whole.
  {
    QFont smaller = lastConnectedLabel_->font();
    smaller.setPointSize(10);
    lastConnectedLabel_->setFont(smaller);
  }
  // Looks through the children that exist at this moment, so the button has to be created and
  // named before it.
  QMetaObject::connectSlotsByName(this);

  avatar_ = new Avatar(this);
  avatar_->SetSize(kAvatarDiameter);
  avatar_->resize(avatar_->sizeHint());
  avatar_->move(0, 5);
  avatar_->SetLetter(AvatarLetter(token_));
  UpdateLabels();
  LoadAvatar();

  // The row's texts in the agent's font, as the window around it (the theme then gives the
  // remove button its icon font).
  UseAgentFont(this);
  ApplyTheme(ThemeColors::Instance());
  // The handler works on this row's labels and button, so the connection is kept in connections_,
  // where the destructor can cut it. The theme is read again at each change rather than captured.
  connections_.Add(ThemeColors::Instance().SignalChanged.connect(
      zarn::SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this] { ApplyTheme(ThemeColors::Instance()); })));
  removeButton_->hide();
}

ContactListItem::~ContactListItem() { connections_.DisconnectAll(false); }

QString ContactListItem::LastConnectedText(const zarn::TimeVal& lastConnect, const QDateTime& now) {
  // Both parts have to be zero: 0 seconds with 5 microseconds is still formatted as a date.
  if (lastConnect.seconds == 0 && lastConnect.microseconds == 0)
    return QStringLiteral("Last connected: Never");
  // Microseconds below a whole millisecond are dropped: 1700000000 s and 5 us give 1700000000000
  // ms. The result is local time, so `now` has to be local too for the years to compare.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(
      lastConnect.seconds * 1000 + lastConnect.microseconds / 1000, Qt::LocalTime);
  // Calendar years are compared, not the time gone by: a connection at 11:00pm on Dec 31 is shown
  // with its year an hour later. The "ap" part switches to the 12-hour clock, so 15:07 reads
  // 3:07pm.
  const QString format = when.date().year() == now.date().year()
                             ? QStringLiteral("h:mmap MMM d")
                             : QStringLiteral("h:mmap MMM d, yyyy");
  return QStringLiteral("Last connected: %1").arg(when.toString(format));
}

void ContactListItem::LoadAvatar() {
  if (token_.avatarurl.empty()) return;
  FetchAvatarPicture(QString::fromStdString(token_.avatarurl), this, [this](const QImage& picture) {
    avatar_->SetImage(picture);
    avatar_->update();
  });
}

void ContactListItem::UpdateLabels() {
  // The team name takes the place of the person's name, and the address and time stay hidden even
  // when the token has them.
  if (!token_.teamname.empty()) {
    nameLabel_->setText(QString::fromStdString(token_.teamname));
    emailLabel_->setText(Tr("Shared team account"));
    lastConnectedLabel_->clear();
    return;
  }
  nameLabel_->setText(QString::fromStdString(token_.firstname + " " + token_.lastname));
  emailLabel_->setText(QString::fromStdString(token_.email));
  // The year is judged by the clock at this call, so a row left standing over New Year keeps the
  // short form until the next update.
  lastConnectedLabel_->setText(LastConnectedText(token_.lastconnect, QDateTime::currentDateTime()));
}

void ContactListItem::ApplyTheme(const ThemeColors& theme) {
  auto css = [&](ThemeColors::Index index) {
    return QString::fromStdString(theme[index].ToCssString());
  };
  // The id selector keeps this colour to the row itself. The constructor's sheet, which it
  // replaces, has no selector and so reaches the child widgets too.
  setStyleSheet(QStringLiteral("#ContactListItem { background-color: %1; }")
                    .arg(css(ThemeColors::windowBack)));
  nameLabel_->setStyleSheet(
      QStringLiteral("QLabel {color: %1; }").arg(css(ThemeColors::textPrimary)));
  const QString secondary =
      QStringLiteral("QLabel { color: %1; }").arg(css(ThemeColors::textSecondary));
  emailLabel_->setStyleSheet(secondary);
  lastConnectedLabel_->setStyleSheet(secondary);
  // When no icon font is returned the button keeps its present font, though its text still becomes
  // the icon character.
  if (auto font = GetFontAwesome(kIconFontSize)) removeButton_->setFont(*font);
  // Enlarges the 21 by 20 button from the constructor; starting at x 270 it now ends at 302,
  // inside the 311 wide row.
  removeButton_->setMinimumSize(32, 32);
  removeButton_->setFlat(true);
  removeButton_->setText(QString(QChar(0xF00D)));
  // The arguments fill %1 to %6 by position, so their order matters. %4 is the row's own
  // background colour, which makes the border blend in.
  removeButton_->setStyleSheet(
      QStringLiteral("QPushButton {   color: %1;    border: 1px solid %4;}QPushButton:hover {   "
                     "background-color: %2;}QPushButton:pressed {   background-color: "
                     "%3;}QToolTip {    color: %5;   background-color: %6;}")
          .arg(css(ThemeColors::iconButtonDestructiveFore), css(ThemeColors::iconButtonHoverBack),
               css(ThemeColors::iconButtonPressedBack), css(ThemeColors::windowBack),
               css(ThemeColors::textTooltip), css(ThemeColors::textTooltipBack)));
}

void ContactListItem::enterEvent(QEvent*) { removeButton_->show(); }

void ContactListItem::leaveEvent(QEvent*) { removeButton_->hide(); }

void ContactListItem::on_removeButton_clicked() { Q_EMIT OnDeleteClicked(); }

bool ContactListWidgetItem::operator<(const QListWidgetItem& other) const {
  // Both rows are looked up in this item's list; itemWidget takes a non-const pointer, hence the
  // casts.
  auto* list = listWidget();
  auto* mine = list ? qobject_cast<ContactListItem*>(
                          list->itemWidget(const_cast<ContactListWidgetItem*>(this)))
                    : nullptr;
  auto* theirs =
      list ? qobject_cast<ContactListItem*>(list->itemWidget(const_cast<QListWidgetItem*>(&other)))
           : nullptr;
  // Items without rows (being built) keep Qt's text order.
  if (!mine || !theirs) return QListWidgetItem::operator<(other);
  const uint64_t a = mine->Token().lastconnect.TotalMicroseconds();
  const uint64_t b = theirs->Token().lastconnect.TotalMicroseconds();
  // A later time counts as "less", so an ascending sort puts the newest first and a zero time,
  // never connected, last. Equal times fall through to the names, compared by bytes: "Bob" comes
  // before "bob".
  if (a != b) return a > b;
  return mine->Token().firstname < theirs->Token().firstname;
}
