/*
 * Signs a user in through the web browser from a small dialog with a waiting page and a link page.
 * A one-second poll waits until the service is signed on and a device id exists; then a random
 * nonce is drawn, registered with the service and put into the link and its QR code. A finished
 * sign-in comes back from the service or from the cloud client, and both handlers compare its
 * nonce with nonce_ before closing the page. Connect codes pass a policy check, a question and the
 * same wait, then open the browser with a nonce from the same RenewNonce.
 */
#include "OAuthlogin.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "AgentFont.h"
#include "UrlHandler.h"
#include "WaitingSpinnerWidget.h"
#include "zarn/base/QrCode.h"
#include "zarn/base/RandomBytes.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/connect/app/RedeemConnectCode.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"
#include "zarn/platform/win/WindowFront.h"

// The queued call in OnAuthCompleted copies its argument into an event, which Qt can do only for a
// type known to its metatype system.
Q_DECLARE_METATYPE(zarn::IConnectServer::AuthCompletedInfo)
Q_DECLARE_METATYPE(ConnectInterface::AuthCompletedInfo)

namespace Ui {

// The page's widgets, built in code with fixed object names.
class OAuthlogin {
 public:
  // Plain pointers that this class does not delete: the widgets and layouts get a Qt parent, at
  // creation or when added to the stack or a layout, and go with the dialog.
  QVBoxLayout* verticalLayout;
  QStackedWidget* contentStackedWidget;
  QWidget* signInWidget;
  QVBoxLayout* verticalLayout_2;
  QHBoxLayout* horizontalLayout;
  QLabel* signInLink;
  QLabel* signInInfo;
  QWidget* connectingWidget;
  QHBoxLayout* horizontalLayout_3;
  QWidget* spinnerConnecting;
  QLabel* connectingLabel;
  QHBoxLayout* horizontalLayout_2;
  QPushButton* showQrButton;
  QPushButton* cancelButton;

  // Object names do real work here: connectSlotsByName at the end finds the children by name and
  // ties cancelButton and showQrButton to the dialog's on_..._clicked slots. It has to run after
  // the buttons exist, are named and belong to the dialog, or their clicks would do nothing.
  void setupUi(QDialog* dialog) {
    if (dialog->objectName().isEmpty()) dialog->setObjectName(QStringLiteral("oauthlogin"));
    dialog->resize(430, 109);
    QFont font = dialog->font();
    font.setPointSize(17);
    dialog->setFont(font);
    dialog->setModal(true);

    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(15, 15, 15, 15);
    contentStackedWidget = new QStackedWidget(dialog);
    contentStackedWidget->setObjectName(QStringLiteral("contentStackedWidget"));

    signInWidget = new QWidget();
    signInWidget->setObjectName(QStringLiteral("signInWidget"));
    verticalLayout_2 = new QVBoxLayout(signInWidget);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(2);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    const QMargins margins = horizontalLayout->contentsMargins();
    horizontalLayout->setContentsMargins(margins.left(), 0, margins.right(), 0);
    horizontalLayout->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    signInLink = new QLabel(signInWidget);
    signInLink->setObjectName(QStringLiteral("signInLink"));
    signInLink->setAlignment(Qt::AlignCenter);
    signInLink->setOpenExternalLinks(true);
    horizontalLayout->addWidget(signInLink);
    horizontalLayout->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_2->addLayout(horizontalLayout);
    signInInfo = new QLabel(signInWidget);
    signInInfo->setObjectName(QStringLiteral("signInInfo"));
    QFont infoFont = signInInfo->font();
    infoFont.setPointSize(12);
    signInInfo->setFont(infoFont);
    signInInfo->setAlignment(Qt::AlignCenter);
    verticalLayout_2->addWidget(signInInfo);
    verticalLayout_2->addItem(
        new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    contentStackedWidget->addWidget(signInWidget);

    connectingWidget = new QWidget();
    connectingWidget->setObjectName(QStringLiteral("connectingWidget"));
    horizontalLayout_3 = new QHBoxLayout(connectingWidget);
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->setSpacing(0);
    horizontalLayout_3->setContentsMargins(0, 0, 0, 0);
    horizontalLayout_3->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    spinnerConnecting = new QWidget(connectingWidget);
    spinnerConnecting->setObjectName(QStringLiteral("spinnerConnecting"));
    spinnerConnecting->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    spinnerConnecting->setMinimumSize(40, 23);
    horizontalLayout_3->addWidget(spinnerConnecting);
    connectingLabel = new QLabel(connectingWidget);
    connectingLabel->setObjectName(QStringLiteral("connectingLabel"));
    connectingLabel->setAlignment(Qt::AlignCenter);
    horizontalLayout_3->addWidget(connectingLabel);
    horizontalLayout_3->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    contentStackedWidget->addWidget(connectingWidget);
    verticalLayout->addWidget(contentStackedWidget);

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setSpacing(0);
    horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
    showQrButton = new QPushButton(dialog);
    showQrButton->setObjectName(QStringLiteral("showQrButton"));
    showQrButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    horizontalLayout_2->addWidget(showQrButton);
    horizontalLayout_2->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    cancelButton = new QPushButton(dialog);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    horizontalLayout_2->addWidget(cancelButton);
    verticalLayout->addLayout(horizontalLayout_2);

    contentStackedWidget->setCurrentIndex(0);
    UseAgentFont(dialog);
    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
  }

  // These strings are looked up in the translation context "oauthlogin", while tr() in the
  // dialog's methods uses the class name as context, so a text used in both places, such as the
  // title, needs an entry in each. The link label's text is a placeholder until
  // CheckQuelmIdAndShowLoginMessage sets a real anchor.
  void retranslateUi(QDialog* dialog) {
    auto tr = [](const char* text) { return QCoreApplication::translate("oauthlogin", text); };
    dialog->setWindowTitle(tr("Add a user"));
    signInLink->setText(tr("Click here to sign in using your web browser..."));
    signInInfo->setText(
        tr("<html><head/><body><p><span style=\" color:#383838;\">This window will "
           "automatically close once you sign in</span></p></body></html>"));
    connectingLabel->setText(tr("Connecting..."));
    showQrButton->setText(tr("Show QR Code"));
    cancelButton->setText(tr("Cancel"));
  }
};

}  // namespace Ui

namespace {

// Period of both polls: readinessTimer_ for the sign-in page and pendingCodeTimer_ for an accepted
// connect code.
constexpr int kReadinessIntervalMs = 1000;
// White modules on each side of the code, which scanners need to find its edge; a 37-module code
// becomes 45 modules wide.
constexpr int kQrQuietBorder = 4;
// Wanted side of the picture in pixels. ShowQrCode takes the largest whole multiple that fits, so
// 45 modules give 270, not 280.
constexpr int kQrTargetSide = 280;

void SetPointSize(QWidget* widget, int points) {
  QFont font = widget->font();
  font.setPointSize(points);
  widget->setFont(font);
}

// Blocks in a nested event loop until the user answers. No is the default button, so pressing
// Enter by reflex does not consent, and any result other than Yes counts as a refusal.
bool AskWithMessageBox(const QString& text, const QString& informative) {
  QMessageBox box;
  box.setText(text);
  box.setInformativeText(informative);
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace

OAuthlogin::OAuthlogin(QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::OAuthlogin>()),
      confirm_(&AskWithMessageBox),
      log_(zarn::Logger::Instance()->CreateComponent("ui_ouath", {})),
      connections_(zarn::ThreadRunnerQt::Current(), "oal") {
  ui_->setupUi(this);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  // Queued calls look up argument types by name, so the names given here must match the spelling
  // in the slot signatures and in Q_ARG; Qt drops a queued call whose argument type is not
  // registered.
  qRegisterMetaType<zarn::IConnectServer::AuthCompletedInfo>(
      "zarn::IConnectServer::AuthCompletedInfo");
  qRegisterMetaType<ConnectInterface::AuthCompletedInfo>("ConnectInterface::AuthCompletedInfo");
  qRegisterMetaType<std::string>("std::string");
  readinessTimer_.setInterval(kReadinessIntervalMs);
  connect(&readinessTimer_, &QTimer::timeout, this, &OAuthlogin::CheckQuelmIdAndShowLoginMessage);
  connect(&pendingCodeTimer_, &QTimer::timeout, this, &OAuthlogin::OpenPendingInvitation);
  // Connected for the page's whole life, not just while it is shown: a connect code is handled
  // even if StartSignIn was never called.
  connect(&UrlHandler::instance(), &UrlHandler::connectCodeReceived, this,
          &OAuthlogin::OnConnectCodeReceived);
}

// Signals are cut first, then the nonces are withdrawn. Withdrawing calls the service, so a bound
// server must still exist here; otherwise unbind it earlier with SetConnectServer(nullptr).
OAuthlogin::~OAuthlogin() {
  // No cloud client may call in while the page goes: this waits for a call in progress.
  disconnect_all();
  connections_.DisconnectAll(false);
  WithdrawAllNonces();
}

void OAuthlogin::SetConnectServer(zarn::IConnectServer* server) {
  // Drops the subscription to the former server before the new one is made, so the page does not
  // listen to two servers at once.
  if (server_) connections_.DisconnectAll(false);
  server_ = server;
  if (!server_) return;
  connections_.Add(server_->AuthCompleted.connect(zarn::SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](const zarn::IConnectServer::AuthCompletedInfo& info) {
        OnAuthCompletedServer(info);
      })));
}

// A missing provider gives the same empty string as an id that is not there yet, so both polls
// simply keep waiting and log the error on each attempt that gets this far.
std::string OAuthlogin::DeviceId() {
  if (!deviceIdProvider_) {
    log_->Log(zarn::Logger::Error, "No device-id provider installed");
    return {};
  }
  return deviceIdProvider_();
}

// Turns 20 random bytes into 40 hex digits. The new value replaces nonce_, so a completion
// carrying an earlier nonce no longer matches, while the earlier one stays in registeredNonces_
// until it is withdrawn. Without a server the nonce is still current but is not recorded, as there
// is nothing to withdraw.
void OAuthlogin::RenewNonce() {
  nonce_ = zarn::ToHex(zarn::RandomBytes(20));
  if (server_) {
    server_->AddAuthNonce(nonce_);
    registeredNonces_.insert(nonce_);
  }
}

void OAuthlogin::WithdrawNonce(const std::string& nonce) {
  // The erase doubles as the check: it returns 0 for a nonce that is unknown or already withdrawn,
  // so the service is asked to remove each registered nonce just once, even when CloseSignIn
  // follows.
  if (registeredNonces_.erase(nonce) && server_) server_->RemoveAuthNonce(nonce);
}

void OAuthlogin::WithdrawAllNonces() {
  if (server_)
    for (const auto& nonce : registeredNonces_) server_->RemoveAuthNonce(nonce);
  registeredNonces_.clear();
}

void OAuthlogin::StartSignIn() {
  for (QWidget* widget :
       std::initializer_list<QWidget*>{ui_->signInLink, ui_->signInInfo, ui_->cancelButton,
                                       ui_->showQrButton, ui_->connectingLabel})
    SetPointSize(widget, 10);
  if (!spinner_) {
    spinner_ = new WaitingSpinnerWidget(ui_->spinnerConnecting, true, false);
    spinner_->setColor(Qt::black);
    spinner_->setInnerRadius(2);
    spinner_->setNumberOfLines(15);
  }
  spinner_->start();
  signInUrl_.clear();
  ui_->showQrButton->hide();
  ui_->contentStackedWidget->setCurrentWidget(ui_->connectingWidget);
  // The timer must start before the direct check. If everything is ready, the check stops the
  // timer; the other way round it would keep ticking and replace the nonce behind the displayed
  // link a second later.
  readinessTimer_.start(kReadinessIntervalMs);
  CheckQuelmIdAndShowLoginMessage();
  show();
}

// Also works for a page that is not visible, where close() is skipped. For a visible page close()
// runs closeEvent, which repeats these steps; the repeat finds the timer stopped and the nonce set
// empty.
void OAuthlogin::CloseSignIn() {
  readinessTimer_.stop();
  if (spinner_) spinner_->stop();
  if (qrPopup_) qrPopup_->close();
  // A nonce the closed page no longer waits for must not stay redeemable.
  WithdrawAllNonces();
  if (isVisible()) close();
}

void OAuthlogin::ShowRefused() {
  log_->Log(zarn::Logger::Warn, "The service refused the sign-in nonce");
  // The service holds none of them: nothing to withdraw later.
  registeredNonces_.clear();
  readinessTimer_.stop();
  if (qrPopup_) qrPopup_->close();
  signInUrl_.clear();
  ui_->showQrButton->hide();
  // Plain text and word wrap suit a long message without a link. CheckQuelmIdAndShowLoginMessage
  // sets rich text, no wrapping and the visible info line again, so a later start recovers from
  // this state.
  ui_->signInLink->setTextFormat(Qt::PlainText);
  ui_->signInLink->setWordWrap(true);
  ui_->signInLink->setText(
      tr("Only an administrator of this computer can add remote access users."));
  ui_->signInInfo->hide();
  ui_->contentStackedWidget->setCurrentWidget(ui_->signInWidget);
}

void OAuthlogin::on_cancelButton_clicked() { CloseSignIn(); }

// Closing by the window's own button does not pass through CloseSignIn, so the same cleanup is
// done here.
void OAuthlogin::closeEvent(QCloseEvent* event) {
  if (qrPopup_) qrPopup_->close();
  readinessTimer_.stop();
  if (spinner_) spinner_->stop();
  WithdrawAllNonces();
  QDialog::closeEvent(event);
}

// Does nothing until the service is signed on and a device id exists; with no server bound, only
// the device id counts. Once ready it stops the poll first, because each further run would draw
// another nonce.
void OAuthlogin::CheckQuelmIdAndShowLoginMessage() {
  if (server_ && server_->GetState() != zarn::IConnectServer::SignedOn) return;
  if (DeviceId().empty()) return;
  readinessTimer_.stop();
  RenewNonce();
  const std::string url =
      zarn::CloudEnvironmentConfig::Instance().GetAuthUrl(false, DeviceId(), nonce_);
  signInUrl_ = QString::fromStdString(url);
  // Both values go into one arg() call because the URL may itself contain "%2": a device id
  // "dev/1" is encoded as "dev%2F1", and a chained second arg() would put the label text into the
  // middle of the URL. Escaping turns each "&" into "&amp;" for the href.
  ui_->signInLink->setText(
      QStringLiteral("<a href=\"%1\">%2</a>")
          .arg(signInUrl_.toHtmlEscaped(), tr("Click here to sign in via your web browser...")));
  ui_->signInLink->setTextFormat(Qt::RichText);
  ui_->signInLink->setWordWrap(false);
  ui_->signInInfo->show();
  ui_->signInLink->setTextInteractionFlags(Qt::TextBrowserInteraction);
  ui_->signInLink->setOpenExternalLinks(true);
  setWindowTitle(tr("Add a user"));
  ui_->showQrButton->show();
  // Enter should cancel rather than open the QR popup, so the QR button gives up the auto-default
  // role that dialog buttons have.
  ui_->showQrButton->setAutoDefault(false);
  ui_->cancelButton->setDefault(true);
  ui_->contentStackedWidget->setCurrentWidget(ui_->signInWidget);
  ui_->cancelButton->setFocus();
}

void OAuthlogin::on_showQrButton_clicked() {
  if (!signInUrl_.isEmpty()) ShowQrCode(signInUrl_);
}

void OAuthlogin::ShowQrCode(const QString& url) {
  const auto code = zarn::EncodeQrCode(url.toStdString());
  if (!code) return;
  // Built on first use and reused: closing only hides it, so both pointers stay valid, and the
  // page owns it as its parent. Later calls replace just the picture.
  if (!qrPopup_) {
    qrPopup_ = new QDialog(this, Qt::Popup);
    qrPopup_->setStyleSheet(
        QStringLiteral("QDialog { background: palette(window); border: 1px solid palette(mid); }"));
    auto* layout = new QVBoxLayout(qrPopup_);
    auto* caption = new QLabel(tr("Scan this code with your phone's camera to sign in:"), qrPopup_);
    caption->setAlignment(Qt::AlignCenter);
    caption->setWordWrap(true);
    layout->addWidget(caption);
    qrPicture_ = new QLabel(qrPopup_);
    qrPicture_->setAlignment(Qt::AlignCenter);
    layout->addWidget(qrPicture_);
    UseAgentFont(qrPopup_);
  }
  const int n = code->size;
  const int side = n + 2 * kQrQuietBorder;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->Dark(x, y)) image.setPixel(x + kQrQuietBorder, y + kQrQuietBorder, 0xFF000000u);
  // Whole-number scaling keeps all modules equally wide: 37 modules plus 2 * 4 border make 45, 280
  // / 45 is 6, and the picture is 270 pixels. The max keeps the factor at 1 where the division
  // would give 0.
  const int scaled = side * std::max(1, kQrTargetSide / side);
  qrPicture_->setPixmap(QPixmap::fromImage(
      image.scaled(scaled, scaled, Qt::KeepAspectRatio, Qt::FastTransformation)));
  qrPopup_->adjustSize();
  // Centred on the page, but kept within the screen the page is on: a page near the screen's
  // edge would otherwise push the code (taller than the page) partly off the screen.
  QRect placed = qrPopup_->rect();
  placed.moveCenter(geometry().center());
  const QScreen* screen = QGuiApplication::screenAt(geometry().center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    // QRect::right() is left + width - 1, hence the + 1: in an area covering x 0 to 1919, a popup
    // 300 wide may start at 1620 at most. The outer max wins for a popup larger than the area, so
    // its top left corner stays visible.
    const QRect area = screen->availableGeometry();
    placed.moveLeft(
        std::max(area.left(), std::min(placed.left(), area.right() + 1 - placed.width())));
    placed.moveTop(
        std::max(area.top(), std::min(placed.top(), area.bottom() + 1 - placed.height())));
  }
  qrPopup_->move(placed.topLeft());
  qrPopup_->show();
}

void OAuthlogin::OnConnectCodeReceived(std::string code) {
  // A link from outside may only add a user where the policy allows it, and only once the
  // local user agreed.
  if (policyProvider_ && !policyProvider_()) {
    log_->Log(zarn::Logger::Warn, "Connect code {} refused by policy", zarn::MaskConnectCode(code));
    return;
  }
  if (confirm_ && !confirm_(tr("A link asks to give a new user remote access to this computer."),
                            tr("Open the invitation in your web browser?"))) {
    log_->Log(zarn::Logger::Info, "Connect code {} declined", zarn::MaskConnectCode(code));
    return;
  }
  // Only one code waits at a time: accepting another replaces it.
  pendingCode_ = std::move(code);
  OpenPendingInvitation();
}

void OAuthlogin::OpenPendingInvitation() {
  if (!pendingCode_) {
    pendingCodeTimer_.stop();
    return;
  }
  // A link that starts the agent arrives before the service and the cloud are there: it waits
  // for the device id rather than opening an invitation for no device.
  if ((server_ && server_->GetState() != zarn::IConnectServer::SignedOn) || DeviceId().empty()) {
    if (!pendingCodeTimer_.isActive()) pendingCodeTimer_.start(kReadinessIntervalMs);
    return;
  }
  pendingCodeTimer_.stop();
  // Moving the string out leaves the optional engaged, so the reset is what marks the code as
  // used. Without it the next call would open a second invitation with an empty code.
  const std::string code = std::move(*pendingCode_);
  pendingCode_.reset();
  RenewNonce();
  const std::string url =
      zarn::CloudEnvironmentConfig::Instance().GetAuthInviteUrl(false, DeviceId(), nonce_, code);
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

// Logs before comparing, so sign-ins started elsewhere leave a line too, but only the current
// nonce closes the page.
void OAuthlogin::OnAuthCompletedServer(zarn::IConnectServer::AuthCompletedInfo info) {
  log_->Log(zarn::Logger::Info, "Got token for {}", info.account);
  // An empty state matches no sign-in this page started.
  if (info.nonce.empty() || info.nonce != nonce_) return;
  WithdrawNonce(info.nonce);
  zarn::BringProcessWindowToFront();
  CloseSignIn();
}

void OAuthlogin::OnAuthCompleted(const ConnectInterface::AuthCompletedInfo& info) {
  // On a foreign thread the call re-posts itself with a copy of the info and returns; nonce_ and
  // the widgets are touched only after the hop to the page's thread. Qt discards the posted event
  // if the page is destroyed first.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, "OnAuthCompleted", Qt::QueuedConnection,
                              Q_ARG(ConnectInterface::AuthCompletedInfo, info));
    return;
  }
  if (info.authId.empty() || info.authId != nonce_) {
    log_->Log(zarn::Logger::Error, "Bad nonce sent to auth info");
    return;
  }
  log_->Log(zarn::Logger::Info, "Got token for {}", info.token.email);
  WithdrawNonce(info.authId);
  // An emptied nonce_ makes a repeated report of the same sign-in fail the check above. It is
  // cleared before the signal, so receivers already see the sign-in as finished.
  nonce_.clear();
  Q_EMIT OAuthTokenAvailable();
  zarn::BringProcessWindowToFront();
  CloseSignIn();
}
