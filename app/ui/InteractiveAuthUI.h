#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <cstdint>
#include <string>

#include "UserNotification.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/TimeVal.h"
#include "zarn/ipc/IConnectServer.h"
#include "zarn/protocol/messages/desktop.pb.h"

// The prompt that asks the person at this session whether a remote user may see the screen, and
// tells when the screen is no longer shared. The main window drives it and sends its decisions
// on to the service; the prompt never talks to the service itself.
class InteractiveAuthUI {
 public:
  using Result = zarn::rtcproto::ErrorMesg_InteractiveAuthResult;

  virtual ~InteractiveAuthUI() = default;
  // Ends whatever is on screen (a request on screen is refused) and shows the sharing-ended
  // notice.
  virtual void ShowSharingEnded() = 0;
  // Asks about a request, or refuses it at once (user not available) while another is asked.
  virtual void ShowRequest(const zarn::IConnectServer::InteractiveAuthRequest& request) = 0;
  // Withdraws the request on screen when it has this id (it is then refused).
  virtual void CancelRequest(const std::string& requestId) = 0;

  // Every request ends here exactly once: its id, the decision, and the rights granted with it
  // (IConnectServer::kAccess*).
  signals::signal<void(InteractiveAuthUI*, const std::string&, Result, uint32_t)> SignalResult;
  // "View Only" was chosen: comes just before its accepted result.
  signals::signal<void(InteractiveAuthUI*)> SignalViewOnly;
};

// The rights that go with a decision on a request: everything for "Allow Control", viewing for
// "View Only", nothing for any refusal.
uint32_t InteractiveAuthAccessMask(InteractiveAuthUI::Result result, bool viewOnly);

// Whether screen-sharing requests are accepted for viewing without asking now: `until` is the
// end of the period the person switched on (monotonic clock), zero when it is off.
bool WithinScreenSharingAutoAccept(zarn::TimeVal until);

// A remote user's name or address made fit to show as one plain line: control characters, line
// breaks and the marks that reorder text are taken out.
QString PeerDisplayText(const std::string& utf8);

// The prompt on one UserNotification, on the Qt main thread.
class InteractiveAuthUIQt : public QObject, public InteractiveAuthUI {
  Q_OBJECT

 public:
  static constexpr int kTimeoutMs = 30000;

  explicit InteractiveAuthUIQt(const zarn::LogComponentPtr& parent);
  ~InteractiveAuthUIQt() override;

  void ShowSharingEnded() override;
  void ShowRequest(const zarn::IConnectServer::InteractiveAuthRequest& request) override;
  void CancelRequest(const std::string& requestId) override;

  // The avatar picture fetched for a request: shown only while that request is still asked.
  void ShowAvatarPicture(const std::string& requestId, const QImage& picture);

  UserNotification& Notification() { return notification_; }
  // The id of the request on screen; empty when none is asked.
  const std::string& CurrentRequestId() const { return current_.requestId; }

 private Q_SLOTS:
  void on_usernotification_closed();

 private:
  zarn::LogComponentPtr log_;
  UserNotification notification_;
  zarn::IConnectServer::InteractiveAuthRequest current_;
};
