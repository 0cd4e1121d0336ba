#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/connect/cloud/ConnectInterface.h"
#include "zarn/ipc/IConnectServer.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class WaitingSpinnerWidget;

namespace Ui {
class OAuthlogin;
}

// The "Add a user" page: a link, and a QR code of the same link, to the cloud web application's
// sign-in for this device, carrying a fresh one-time nonce that the service learns first. The
// page closes itself once the service reports a sign-in with that nonce. It also opens the
// invitation page for the connect codes of "zdc" links. Main thread only, apart from the cloud
// client's sign-in signal, which it takes on the client's thread and moves to its own.
class OAuthlogin : public QDialog, public sigslot::has_slots<sigslot::multi_threaded_local> {
  Q_OBJECT

 public:
  using DeviceIdProvider = std::function<std::string()>;
  // Whether the local user may add remote-access users (the administrator's policy).
  using PolicyProvider = std::function<bool()>;
  // Asks the local user a yes-or-no question; true for yes.
  using Confirm = std::function<bool(const QString& text, const QString& informative)>;

  explicit OAuthlogin(QWidget* parent);
  ~OAuthlogin() override;

  // Binds the page to the service; null unbinds it.
  void SetConnectServer(zarn::IConnectServer* server);
  // Must be set before the page is started.
  void SetDeviceIdProvider(DeviceIdProvider provider) { deviceIdProvider_ = std::move(provider); }
  void SetPolicyProvider(PolicyProvider provider) { policyProvider_ = std::move(provider); }
  // Replaces the modal question box (tests answer it themselves).
  void SetConfirm(Confirm confirm) { confirm_ = std::move(confirm); }

  void StartSignIn();
  void CloseSignIn();

  // Shows the popup with the QR code of `url`, centred on the page and kept on its screen.
  void ShowQrCode(const QString& url);
  // The service refused this page's nonces (only an administrator may add users): no sign-in
  // could be accepted, so the page says so instead of offering the link and its code.
  void ShowRefused();

  const QString& SignInUrl() const { return signInUrl_; }
  const std::string& Nonce() const { return nonce_; }
  WaitingSpinnerWidget* Spinner() const { return spinner_; }
  QDialog* QrPopup() const { return qrPopup_; }
  QLabel* QrPicture() const { return qrPicture_; }
  bool HasPendingCode() const { return pendingCode_.has_value(); }

 Q_SIGNALS:
  // A sign-in that carried the current nonce was accepted.
  void OAuthTokenAvailable();

 private Q_SLOTS:
  void OnConnectCodeReceived(std::string code);
  // Opens the invitation of an accepted code once the cloud and the device id are there.
  void OpenPendingInvitation();

 protected Q_SLOTS:
  void on_cancelButton_clicked();
  void on_showQrButton_clicked();
  void OnAuthCompletedServer(zarn::IConnectServer::AuthCompletedInfo info);
  // The cloud client's report of a finished sign-in; may be called on any thread (a sigslot
  // signal of the client connects here directly).
  void OnAuthCompleted(const ConnectInterface::AuthCompletedInfo& info);
  void CheckQuelmIdAndShowLoginMessage();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::string DeviceId();
  // A fresh nonce, registered with the service; it becomes the current one.
  void RenewNonce();
  void WithdrawNonce(const std::string& nonce);
  void WithdrawAllNonces();

  std::unique_ptr<Ui::OAuthlogin> ui_;
  WaitingSpinnerWidget* spinner_ = nullptr;
  QTimer readinessTimer_;
  DeviceIdProvider deviceIdProvider_;
  PolicyProvider policyProvider_;
  Confirm confirm_;
  std::string nonce_;
  // Every nonce this page registered and has not withdrawn yet: the service keeps only a few,
  // so none is left behind.
  std::set<std::string> registeredNonces_;
  // An accepted connect code waiting for the cloud and the device id.
  std::optional<std::string> pendingCode_;
  QTimer pendingCodeTimer_;
  QString signInUrl_;
  QDialog* qrPopup_ = nullptr;
  QLabel* qrPicture_ = nullptr;
  zarn::IConnectServer* server_ = nullptr;
  zarn::LogComponentPtr log_;
  zarn::SignalConnections connections_;
};
