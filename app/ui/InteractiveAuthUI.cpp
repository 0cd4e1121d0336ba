/*
 * Runs a single notification window in two roles: a request that needs an answer, and a notice
 * that sharing has ended. current_.requestId tells them apart, being set only while a request is
 * asked. Every close of the window arrives in on_usernotification_closed, which turns the way it
 * closed into a result and rights, or does nothing when the id is empty. Cancelling a request or
 * replacing it with the notice takes the same path by dismissing the window. Because both roles
 * share one form, each sets the texts, sound, picture and button layout that the other may have
 * left.
 */
#include "InteractiveAuthUI.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <utility>

#include "Avatar.h"
#include "AvatarDownload.h"

namespace {

constexpr char kRingSound[] = ":/res/call1.wav";
constexpr char kDesktopIcon[] = ":/res/ZarnDesktopIcon.png";

// Characters that steer how text is laid out rather than being shown: with them a name can pose
// as another (a right-to-left override turning "gnp.exe" round) or push the address out of view.
bool IsHiddenSteering(QChar c) {
  const char16_t u = c.unicode();
  // Covers line breaks, tabs and the bell character, which would otherwise break or disturb the
  // single line.
  if (c.category() == QChar::Other_Control) return true;
  if (c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
    return true;
  // These marks are format characters in Unicode, so the category checks above do not catch them.
  // The ranges include both ends: 0x202E, the right-to-left override, is the last of the first
  // range.
  return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
         (u >= 0x2066 && u <= 0x2069);
}

// One line of `text` that fits `label`, cut with an ellipsis when it does not.
void SetOneLine(QLabel* label, const QString& text) {
  // Measures with the font and width the label has at this moment, so both have to be settled
  // before the call.
  label->setText(QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, label->width()));
  label->setToolTip(QString());
}

// The first name's first character, else the address's, else "?". A character outside the
// basic plane does not fit the avatar's one letter: "?" then too.
QChar AvatarLetter(const QString& firstName, const QString& email) {
  // The first text that is not empty decides: a name starting with an emoji gives "?" and does not
  // move on to the address. The letter's case is kept, so "ada" gives 'a'.
  for (const QString& text : {firstName, email}) {
    if (text.isEmpty()) continue;
    const QChar first = text.at(0);
    return first.isSurrogate() ? QChar('?') : first;
  }
  return QChar('?');
}

}  // namespace

uint32_t InteractiveAuthAccessMask(InteractiveAuthUI::Result result, bool viewOnly) {
  // Checked before viewOnly, so a refusal or timeout carries no rights whatever that flag says.
  if (result != zarn::rtcproto::ErrorMesg_InteractiveAuthResult_Accept)
    return zarn::IConnectServer::kAccessNone;
  return viewOnly ? zarn::IConnectServer::kAccessViewOnly : zarn::IConnectServer::kAccessAll;
}

QString PeerDisplayText(const std::string& utf8) {
  const QString text = QString::fromStdString(utf8);
  QString shown;
  shown.reserve(text.size());
  // Characters are dropped and not replaced, so the text around them closes up: "x\ny.com" becomes
  // "xy.com". A text made only of such characters comes out empty.
  for (const QChar c : text)
    if (!IsHiddenSteering(c)) shown.append(c);
  return shown;
}

InteractiveAuthUIQt::InteractiveAuthUIQt(const zarn::LogComponentPtr& parent)
    : log_(parent->CreateChild("iarui")) {
  connect(&notification_, &UserNotification::onClosed, this,
          &InteractiveAuthUIQt::on_usernotification_closed, Qt::AutoConnection);
}

InteractiveAuthUIQt::~InteractiveAuthUIQt() {
  // Going away answers nothing: the service times the request out itself.
  disconnect(&notification_, nullptr, this, nullptr);
}

void InteractiveAuthUIQt::ShowRequest(const zarn::IConnectServer::InteractiveAuthRequest& request) {
  using zarn::rtcproto::ErrorMesg_InteractiveAuthResult_UserNotAvailable;
  // A visible window with an empty id is the sharing-ended notice, which a request may replace.
  // Only a request still being asked blocks a new one.
  if (notification_.isVisible() && !current_.requestId.empty()) {
    log_->Log(zarn::Logger::Info, "Rejecting request because we're already showing existing iar");
    // The refusal carries the new request's id; current_ is left alone, so the first request stays
    // on screen and can still be answered.
    SignalResult(
        this, request.requestId, ErrorMesg_InteractiveAuthResult_UserNotAvailable,
        InteractiveAuthAccessMask(ErrorMesg_InteractiveAuthResult_UserNotAvailable, false));
    return;
  }
  // Comes before current_ is set. In the other order, the close of the old notice would be read as
  // a refusal of the new request.
  notification_.Dismiss();
  log_->Log(zarn::Logger::Info, "Showing IAR for {}", request.requestId);
  current_ = request;

  Ui_UserNotification& form = notification_.Form();
  // Cleaned once here, so the labels and the avatar's letter work from the same text. A name made
  // only of hidden marks counts as empty and the letter then comes from the address.
  const QString firstName = PeerDisplayText(request.peer.first_name());
  const QString lastName = PeerDisplayText(request.peer.last_name());
  const QString email = PeerDisplayText(request.peer.email());
  form.titleLabel->setText(tr("Screen Sharing Request"));
  SetOneLine(form.subtitleLabel, firstName + QLatin1Char(' ') + lastName);
  SetOneLine(form.infoLabel, email);
  const std::pair<QPushButton*, const char*> buttons[] = {
      {form.actionButton, "Allow Control"},
      {form.thirdButton, "View Only"},
      {form.cancelButton, "Ignore"},
  };
  for (const auto& [button, text] : buttons) {
    button->setText(tr(text));
    // A button whose translated text is empty is hidden.
    button->setVisible(!button->text().isEmpty());
  }
  notification_.SetCloseTimeout(kTimeoutMs);
  notification_.SetSound(QString::fromLatin1(kRingSound));
  notification_.SetThreeButtonLayout(true);
  notification_.GetAvatar()->SetLetter(AvatarLetter(firstName, email));
  notification_.GetAvatar()->show();
  form.iconLabel->hide();

  // Copied by value for the callback, because current_ may hold another request by the time the
  // picture arrives. ShowAvatarPicture compares the two ids.
  const std::string id = request.requestId;
  FetchAvatarPicture(QString::fromStdString(request.peer.avatar_url()), this,
                     [this, id](const QImage& picture) { ShowAvatarPicture(id, picture); });
  notification_.Show();
}

void InteractiveAuthUIQt::ShowAvatarPicture(const std::string& requestId, const QImage& picture) {
  // A picture for a request already answered or replaced is dropped.
  if (current_.requestId.empty() || current_.requestId != requestId) return;
  notification_.GetAvatar()->show();
  notification_.Form().iconLabel->hide();
  notification_.GetAvatar()->SetImage(picture);
}

void InteractiveAuthUIQt::CancelRequest(const std::string& requestId) {
  // A cancel for another id is ignored, so a late one cannot close the request now on screen.
  if (!notification_.isVisible() || requestId != current_.requestId) return;
  // The close this causes reaches on_usernotification_closed, which reports the request as
  // rejected, with no rights.
  notification_.Dismiss();
  current_.requestId.clear();
}

void InteractiveAuthUIQt::ShowSharingEnded() {
  // Dismissed while the id is still set, so that a request on screen gets its refusal. Clearing
  // the id first would end that request without a result.
  notification_.Dismiss();
  current_.requestId.clear();
  Ui_UserNotification& form = notification_.Form();
  form.titleLabel->setText(tr("Screen Sharing Ended"));
  form.subtitleLabel->setText(QString());
  form.infoLabel->setText(tr("You are no longer sharing your screen"));
  notification_.SetCloseTimeout(kTimeoutMs);
  // Replaces the ring that an earlier request may have set.
  notification_.SetSound(QString());
  notification_.GetAvatar()->hide();
  form.iconLabel->show();
  form.iconLabel->setPixmap(QPixmap(QString::fromLatin1(kDesktopIcon))
                                .scaled(form.iconLabel->width(), form.iconLabel->height(),
                                        Qt::KeepAspectRatio, Qt::SmoothTransformation));
  notification_.SetThreeButtonLayout(false);
  notification_.Show();
}

void InteractiveAuthUIQt::on_usernotification_closed() {
  using zarn::rtcproto::ErrorMesg_InteractiveAuthResult_Accept;
  using zarn::rtcproto::ErrorMesg_InteractiveAuthResult_Reject;
  using zarn::rtcproto::ErrorMesg_InteractiveAuthResult_Timeout;
  // The notice has no id, so closing it or letting it time out reports nothing.
  if (current_.requestId.empty()) return;
  // Accept is what remains when none of the checks below match, which is the "Allow Control"
  // button. Any further way to close the window needs its own branch here.
  Result result = ErrorMesg_InteractiveAuthResult_Accept;
  bool viewOnly = false;
  if (notification_.Dismissed()) {
    result = ErrorMesg_InteractiveAuthResult_Reject;
  } else if (notification_.TimedOut()) {
    result = ErrorMesg_InteractiveAuthResult_Timeout;
  } else if (notification_.ThirdButtonClicked()) {
    viewOnly = true;
    // The id is still set during this signal, while CurrentRequestId is already empty when
    // SignalResult goes out.
    SignalViewOnly(this);
  }
  // The request is over before anyone hears of it: a receiver may already show the next one.
  const std::string requestId = std::exchange(current_.requestId, {});
  SignalResult(this, requestId, result, InteractiveAuthAccessMask(result, viewOnly));
}
