/*
 * Logs a viewer on with a Windows account and grants full rights if the account may connect. A
 * request passes a row of gates in HandleUserPass: one attempt per connection, the shared limiter,
 * both fields present, the Windows logon, the account lookup, and the allowed lists or built-in
 * groups. The first gate that fails ends it through FailAuth, which reports the reason and
 * disconnects. The token taken at the limiter is returned after the grant, so a failed attempt has
 * used it up.
 */
#include "zarn/protocol/rtc/auth/RtcLocalAuth.h"

#include <openssl/crypto.h>

#include <utility>

#include "win32/Handles.h"
#include "zarn/net/ConnectEventReporter.h"
#include "zarn/protocol/messages/DesktopMessages.h"

namespace zarn {

namespace {

// Wipes a secret's bytes when the scope ends, whichever way it ends.
class ScopedCleanse {
 public:
  explicit ScopedCleanse(std::string& text) : text_(text) {}
  ~ScopedCleanse() {
    // OPENSSL_cleanse is used because a plain memset of a dying buffer may be optimized away. It
    // covers the string's present buffer, so the text must not be reallocated while guarded.
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  }
  ScopedCleanse(const ScopedCleanse&) = delete;
  ScopedCleanse& operator=(const ScopedCleanse&) = delete;

 private:
  std::string& text_;
};

// Closes a logon token when the scope ends.
class ScopedToken {
 public:
  ScopedToken() = default;
  ~ScopedToken() {
    // Windows uses both null and INVALID_HANDLE_VALUE for "no handle"; neither may be passed to
    // CloseHandle.
    if (handle != nullptr && handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle);
  }
  ScopedToken(const ScopedToken&) = delete;
  ScopedToken& operator=(const ScopedToken&) = delete;

  win32::HANDLE handle = nullptr;
};

}  // namespace

RtcLocalAuth::RtcLocalAuth(const LogComponentPtr& logger,
                           std::shared_ptr<RateLimitInterface> limiter, std::string connectionId,
                           ConnectEventReporter* reporter)
    : log_(logger->CreateChild("auth_local")),
      limiter_(std::move(limiter)),
      connectionId_(std::move(connectionId)),
      reporter_(reporter) {}

RtcLocalAuth::~RtcLocalAuth() {
  connections_.DisconnectAll(false);
  if (control_) control_->SignalAuth.disconnect(this);
}

// The old hub is let go before the new one is taken, so the object listens to one hub at a time.
// Null just detaches.
void RtcLocalAuth::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  if (control_) control_->SignalAuth.disconnect(this);
  control_ = std::move(control);
  if (!control_) return;
  control_->SignalAuth.connect(this, &RtcLocalAuth::OnAuthMesg);
  connections_.Add(
      control_->OnAuthRequestReceived.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this] { requestSeen_ = true; })));
}

void RtcLocalAuth::OnAuthMesg(RtcControl* /*control*/, const rtcproto::AuthMesg& message) {
  if (!message.has_user_pass()) return;
  HandleUserPass(message);
}

void RtcLocalAuth::HandleUserPass(const rtcproto::AuthMesg& message) {
  log_->Log(Logger::Trace, "Got user pass auth");
  // Checked before the limiter, so a repeated request costs no token.
  if (requestSeen_) {
    log_->Log(Logger::Error, "Peer tried to re-login");
    FailAuth(rtcproto::ErrorMesg::LocalAuthFailed, "Peer tried to re-login", {}, {});
    return;
  }
  // Our own OnAuthRequestReceived handler sets requestSeen_ on this, so the attempt is used up
  // even if a later gate refuses it.
  control_->SendAuthRequestReceived();

  // Without a limiter every login is refused. The token is taken before the fields are looked at,
  // so a request with no password costs one too.
  if (!limiter_ || !limiter_->TryConsume(1.0)) {
    log_->Log(Logger::Error, "Too many login attempts - blocking login");
    FailAuth(rtcproto::ErrorMesg::AuthFailedTooManyLogins,
             "Too many login attempts - blocking login", {}, {});
    return;
  }

  const auto& userPass = message.user_pass();
  if (!userPass.has_username() || !userPass.has_password()) {
    log_->Log(Logger::Error, "Username or password not specified");
    FailAuth(rtcproto::ErrorMesg::LocalAuthFailed, "Username or password not specified", {}, {});
    return;
  }
  std::string userName = userPass.username();
  std::string password = userPass.password();
  // Declared after the strings, so the wipers run before the strings are destroyed, on the early
  // returns as well.
  ScopedCleanse wipeUser(userName);
  ScopedCleanse wipePassword(password);

  // Holds the logon token for the rest of the method, as the account lookup below reads it.
  ScopedToken token;
  std::string errorText;
  bool passwordExpired = false;
  bool mustChangePassword = false;
  // A password that is due to be replaced gives no token, and the viewer has no way to replace
  // it: that logon failed like any other.
  const bool loggedOn = LocalUser::LogonWithPassword(userName, password, token.handle, errorText,
                                                     passwordExpired, mustChangePassword);
  if (!loggedOn) {
    log_->Log(Logger::Error,
              "Local authentication failed: {}, passwordExpired: {}, passwordMustBeChanged:{}",
              errorText, passwordExpired, mustChangePassword);
    // The typed name is reported only if it belongs to an account: "alice" with a wrong password
    // stays "alice", while an unknown "nobody" becomes "invalid_user".
    LocalUser named;
    const std::string reported = named.FromAccountName(userName) ? userName : "invalid_user";
    FailAuth(rtcproto::ErrorMesg::LocalAuthFailed, "Local authentication failed for user",
             errorText, reported);
    return;
  }

  // From here on the account is the one Windows logged on, taken from the token and not from the
  // typed name.
  LocalUser account;
  if (!account.SetFromToken(token.handle)) {
    log_->Log(Logger::Error, "Could not look up uid for username");
    FailAuth(rtcproto::ErrorMesg::LocalAuthFailed, "Could not look up uid for username", {},
             userName);
    return;
  }

  // The lists replace the built-in group check rather than add to it. A named user or membership
  // in one listed group is enough, and two empty lists admit nobody.
  if (useAllowedLists_) {
    log_->Log(Logger::Info, "Checking local allowed lists");
    if (!IsInAllowedUsers(account) && account.GetMemberGroupsByName(allowedGroups_).empty()) {
      log_->Log(Logger::Error, "The user is not part of allowed users or groups");
      FailAuth(rtcproto::ErrorMesg::LocalAuthFailed,
               "The user is not part of allowed users or groups", {}, userName);
      return;
    }
  } else if (account
                 .GetWellKnownGroupMembership(
                     {win32::WinBuiltinAdministratorsSid, win32::WinBuiltinUsersSid})
                 .empty()) {
    FailAuth(rtcproto::ErrorMesg::LocalAuthFailed, "The user is not part of users or admin groups",
             {}, userName);
    return;
  }

  if (reporter_) {
    reporter_->AddLocalAuthSucceededEvent(connectionId_, userName, peerDetails_.EventSource());
  }

  // One group is asked for, so a size of 1 means the account is an administrator. With the check
  // off the lookup is skipped.
  const bool anySession =
      checkAnySession_ &&
      account.GetWellKnownGroupMembership({win32::WinBuiltinAdministratorsSid}).size() == 1;
  const bool consoleOnly = message.console_only();
  // Spares the account name lookup when the line would not be written.
  if (log_->IsEnabled(Logger::Info)) {
    log_->Log(Logger::Info,
              "Local auth succeeded for user: {} ({}), can connect to any session: {}, console "
              "only: {}",
              userName, account.GetAccountName(), anySession, consoleOnly);
  }

  RtcControl::AuthInfo info;
  info.kind = kLocal;
  info.user = LocalUser(account.GetSidString());
  // All bits set, which reads back as 0xFFFFFFFF.
  info.rights = AccessMask(-1);
  info.canConnectToAnySession = anySession;
  info.consoleOnly = consoleOnly;
  control_->SendAuthSucceeded(info);
  // Reached by the successful path alone; each return above leaves the token spent.
  limiter_->Refund(1.0);
}

// Compares SIDs, not names, so different spellings of one account match. An entry that cannot be
// resolved is logged and skipped, and the rest of the list still counts.
bool RtcLocalAuth::IsInAllowedUsers(const LocalUser& user) {
  for (const auto& name : allowedUsers_) {
    LocalUser allowed;
    if (!allowed.FromAccountName(name)) {
      log_->Log(Logger::Warn, "Could not lookup username in allowed user list: {}", name);
      continue;
    }
    if (allowed.GetSidString() == user.GetSidString()) return true;
  }
  return false;
}

// Reason, detail and user go into the event. The viewer receives the code with an empty text, so
// it does not learn which check failed beyond what the code says.
void RtcLocalAuth::FailAuth(rtcproto::ErrorMesg_ErrorCode code, const std::string& reason,
                            const std::string& detail, const std::string& user) {
  if (reporter_) {
    reporter_->AddLocalAuthFailedEvent(connectionId_, reason, detail, user,
                                       peerDetails_.EventSource());
  }
  control_->ForceDisconnect(MakeErrorMesg(code, std::string_view()), "Local auth failed");
}

}  // namespace zarn
