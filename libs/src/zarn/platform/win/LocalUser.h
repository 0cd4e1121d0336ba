#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/Handles.h"
#include "win32/Security.h"

namespace zarn {

// "<code in upper-case hexadecimal>: <the system's message text for it>", the text ending as the
// system ends it (with its line break); only the code when the system has no text for it.
std::string FormatWindowsError(uint32_t code);

}  // namespace zarn

// One Windows account, named by its SID string, optionally holding an access token of it. A
// copy holds the SID string only, never the token; two values are equal when their SID strings
// are. Failures are logged on the component "localuser" and answered with false or empty values.
class LocalUser {
 public:
  // Binary SIDs live in buffers of the largest possible SID.
  static constexpr size_t kSidBufferSize = 68;
  using SidBuffer = std::array<uint8_t, kSidBufferSize>;
  using WellKnownSidTypes = std::vector<win32::WELL_KNOWN_SID_TYPE>;

  LocalUser() = default;
  // The account named by a SID string, without a token (as another process reports it).
  explicit LocalUser(std::string sidString) : sid_(std::move(sidString)) {}
  ~LocalUser();
  LocalUser(const LocalUser& other);
  LocalUser& operator=(const LocalUser& other);
  // Moving hands the token over.
  LocalUser(LocalUser&& other) noexcept;
  LocalUser& operator=(LocalUser&& other) noexcept;
  friend bool operator==(const LocalUser& a, const LocalUser& b) { return a.sid_ == b.sid_; }

  const std::string& GetSidString() const { return sid_; }
  // The token the object owns, or INVALID_HANDLE_VALUE.
  win32::HANDLE GetTokenHandle() const { return token_; }

  // SID conversions; failures are logged and give empty text or false.
  static std::string SidToString(win32::PSID sid);
  static bool StringToSid(const std::string& text, SidBuffer& sid);
  static bool MakeWellKnownSid(SidBuffer& sid, win32::WELL_KNOWN_SID_TYPE type);
  static bool LookupSidByName(SidBuffer& sid, const std::string& accountName);
  // "domain\user" gives both; otherwise the whole text is the user, with the domain empty for a
  // user principal name (holding "@") and "." (this computer) for a plain name.
  static void SplitAccountName(const std::string& account, std::string& user, std::string& domain);

  // Look-ups that fill this object's SID string; false when the account is unknown.
  bool FromAccountName(const std::string& accountName);
  bool FromDomainAndUser(const std::string& domain, const std::string& user);
  // The account of the calling thread's user.
  static LocalUser CurrentUser();
  // The account signed in to a Windows session (without a token).
  static std::optional<LocalUser> FromSessionId(uint32_t sessionId);
  // Takes a duplicate of the token (the caller keeps its own handle) and the SID of its user.
  bool SetFromToken(win32::HANDLE token);
  // Whether this is the built-in domain (S-1-5-32), the user of a session nobody is signed in to.
  bool IsBuiltinDomain() const;

  // "domain\name", or the bare name for an account of this computer.
  std::string GetAccountName() const;
  static std::string GetCurrentUserDisplayName();

  // Group tests. The object's own tests need its token (SetFromToken).
  static bool IsTokenAdmin(win32::HANDLE token);
  // Also true for an administrator whose token is filtered by user account control.
  static bool IsTokenAdminOrLinked(win32::HANDLE token);
  std::vector<std::string> GetLocalGroups() const;
  static WellKnownSidTypes MatchGroupsToWellKnownSids(const std::vector<std::string>& groups,
                                                      const WellKnownSidTypes& types);
  WellKnownSidTypes TokenMemberOfWellKnownSids(const WellKnownSidTypes& types) const;
  // The local groups decide when any of them matches; otherwise the token does.
  WellKnownSidTypes GetWellKnownGroupMembership(const WellKnownSidTypes& types) const;
  // The names, of those given, of the groups that hold the account.
  std::vector<std::string> GetMemberGroupsByName(const std::vector<std::string>& names) const;

  // Logs on with a password. On success `token` holds the new logon token, owned by the caller.
  // On failure `errorText` is the formatted Windows error and the two flags tell an expired
  // password and one that must be changed. An empty password is refused without a logon
  // attempt, leaving `token` and `errorText` as they were. The password is kept no longer than
  // the call and never logged.
  static bool LogonWithPassword(const std::string& account, const std::string& password,
                                win32::HANDLE& token, std::string& errorText, bool& passwordExpired,
                                bool& mustChangePassword);

 private:
  void CloseToken();

  std::string sid_;
  win32::HANDLE token_ = win32::INVALID_HANDLE_VALUE;
};
