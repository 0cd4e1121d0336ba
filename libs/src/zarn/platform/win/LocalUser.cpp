/*
 * Ties a Windows account's SID string to an optional access token, and answers who the account is,
 * which groups hold it and whether a password logs it on. Accounts found by name, session or token
 * all end as SID text, which is turned back into a binary SID when Windows needs one. Group
 * questions go first to the local group list, read while impersonating the token, and fall back on
 * membership checks against the token itself. SetFromToken therefore has to succeed before the
 * object's own group tests can give results. Handles and system buffers are released on the
 * failure paths too, and errors are logged before the clean-up calls that could replace the
 * thread's last error.
 */
#include "zarn/platform/win/LocalUser.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "win32/Windows.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/ScopedHandle.h"
#include "zarn/base/StringUtils.h"

namespace zarn {

std::string FormatWindowsError(uint32_t code) {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the buffer argument, hence the cast of &text and the LocalFree below. System messages
  // may hold placeholders such as %1; as no arguments are passed, FORMAT_MESSAGE_IGNORE_INSERTS
  // must stay.
  const win32::DWORD length = win32::FormatMessageA(
      win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS |
          win32::FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0x400 /* default user language */, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length && text ? std::string(text, length) : std::string();
  if (text) win32::LocalFree(reinterpret_cast<win32::HLOCAL>(text));
  // Code 1326 gives "52E: " followed by the message; without a message the colon and the space
  // remain.
  return fmt::format("{:X}: {}", code, message);
}

}  // namespace zarn

namespace {

using zarn::Logger;
using zarn::ScopedHandle;

Logger::LogComponent& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const zarn::LogComponentPtr& log =
      *new zarn::LogComponentPtr(Logger::Instance()->CreateComponent("localuser", {}));
  return *log;
}

constexpr win32::DWORD kNameUnits = 1024;
constexpr win32::DWORD kDisplayNameUnits = 512;

// Overwrites a password copy before its memory is given back.
class WipedText {
 public:
  explicit WipedText(std::u16string text) : text_(std::move(text)) {}
  ~WipedText() {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // about to be freed.
    volatile char16_t* p = text_.data();
    for (size_t k = 0; k < text_.size(); ++k) p[k] = 0;
  }
  // A copy would be one more place that holds the password, so the text is reached by reference
  // through get().
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  std::u16string& get() { return text_; }

 private:
  std::u16string text_;
};

using LogonUserExExFn = win32::BOOL (*)(win32::LPWSTR, win32::LPWSTR, win32::LPWSTR, win32::DWORD,
                                        win32::DWORD, win32::TOKEN_GROUPS*, win32::HANDLE*,
                                        win32::PSID*, win32::PVOID*, win32::DWORD*,
                                        win32::QUOTA_LIMITS*);

// Looked up once per process: older systems lack the export.
LogonUserExExFn LogonFunction() {
  static std::once_flag once;
  static LogonUserExExFn function = nullptr;
  // A failed look-up is remembered as well: the error is logged once and later calls get the null
  // pointer straight away.
  std::call_once(once, [] {
    function = reinterpret_cast<LogonUserExExFn>(
        zarn::LoadSystemLibraryProc("LogonUserExExW", u"advapi32.dll"));
    if (!function) Log().Log(Logger::Error, "LogonUserExExW is not available");
  });
  return function;
}

bool AttemptLogon(std::u16string& user, std::u16string& domain, std::u16string& password,
                  win32::HANDLE& token) {
  const LogonUserExExFn logon = LogonFunction();
  if (!logon) {
    // Callers read GetLastError after a false result, so a missing export has to leave a code just
    // as a refused logon does. It is set after LogonFunction has done its logging, which might
    // otherwise change it.
    win32::SetLastError(win32::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  // The strings are taken by non-const reference because the function wants writable pointers. The
  // null arguments mean that no extra groups are added and that the logon SID, profile and quota
  // are not asked for.
  return logon(user.data(), domain.data(), password.data(), win32::LOGON32_LOGON_INTERACTIVE,
               win32::LOGON32_PROVIDER_DEFAULT, nullptr, &token, nullptr, nullptr, nullptr,
               nullptr) != win32::FALSE;
}

// Takes null and INVALID_HANDLE_VALUE as "nothing held". Any other value is closed, so callers
// must pass a handle they own or one of these two, never an uninitialised variable.
void CloseIfHeld(win32::HANDLE& handle) {
  if (handle && handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle);
  handle = nullptr;
}

void NoteLogonFailure(win32::DWORD error, std::string& errorText, bool& passwordExpired,
                      bool& mustChangePassword) {
  errorText = zarn::FormatWindowsError(error);
  // Both flags are assigned whatever the error is, so the result of a second logon attempt fully
  // replaces that of the first.
  passwordExpired = error == win32::ERROR_PASSWORD_EXPIRED;
  mustChangePassword = error == win32::ERROR_PASSWORD_MUST_CHANGE;
}

// Compares binary SIDs, so it works whatever name the group was given by. If the well-known SID
// cannot be made the answer is false, and GetMemberGroupsByName then treats the group like an
// ordinary one.
bool IsAdministratorsSid(const LocalUser::SidBuffer& sid) {
  LocalUser::SidBuffer admins{};
  return LocalUser::MakeWellKnownSid(admins, win32::WinBuiltinAdministratorsSid) &&
         win32::EqualSid(const_cast<uint8_t*>(sid.data()), admins.data());
}

}  // namespace

LocalUser::~LocalUser() { CloseToken(); }

// The token is left at its default, INVALID_HANDLE_VALUE, so that two objects never close the same
// handle.
LocalUser::LocalUser(const LocalUser& other) : sid_(other.sid_) {}

LocalUser& LocalUser::operator=(const LocalUser& other) {
  // Assigning an object to itself must not cost it its token. For any other source the token goes,
  // even when the SIDs are equal, because it may belong to a different account.
  if (this != &other) {
    CloseToken();
    sid_ = other.sid_;
  }
  return *this;
}

// The source is left with INVALID_HANDLE_VALUE, so its destructor closes nothing and the handle
// has one owner throughout.
LocalUser::LocalUser(LocalUser&& other) noexcept
    : sid_(std::move(other.sid_)),
      token_(std::exchange(other.token_, win32::INVALID_HANDLE_VALUE)) {}

LocalUser& LocalUser::operator=(LocalUser&& other) noexcept {
  // Without this test a self-move would close the token that is about to be taken over.
  if (this != &other) {
    CloseToken();
    sid_ = std::move(other.sid_);
    token_ = std::exchange(other.token_, win32::INVALID_HANDLE_VALUE);
  }
  return *this;
}

// Can be called repeatedly: the reset to INVALID_HANDLE_VALUE turns a second call, such as the
// destructor's, into a no-op.
void LocalUser::CloseToken() {
  if (token_ != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(token_);
  token_ = win32::INVALID_HANDLE_VALUE;
}

std::string LocalUser::SidToString(win32::PSID sid) {
  char* text = nullptr;
  if (!win32::ConvertSidToStringSidA(sid, &text)) {
    Log().Log(Logger::Error, "ConvertSidToStringSid failed: {:x}", win32::GetLastError());
    return {};
  }
  // The system allocated the text, so it is copied into a string before LocalFree gives it back.
  std::string result(text);
  win32::LocalFree(reinterpret_cast<win32::HLOCAL>(text));
  return result;
}

bool LocalUser::StringToSid(const std::string& text, SidBuffer& sid) {
  win32::PSID converted = nullptr;
  if (!win32::ConvertStringSidToSidA(text.c_str(), &converted)) {
    Log().Log(Logger::Error, "ConvertStringSidToSid failed: {:x}", win32::GetLastError());
    return false;
  }
  // The converted SID lives in system memory of its own. It is copied to the caller's fixed
  // buffer, then freed whether or not the copy worked; the error is logged first, while
  // GetLastError still belongs to CopySid.
  const bool copied = win32::CopySid(kSidBufferSize, sid.data(), converted) != win32::FALSE;
  if (!copied) Log().Log(Logger::Error, "CopySid failed: {:x}", win32::GetLastError());
  win32::LocalFree(reinterpret_cast<win32::HLOCAL>(converted));
  return copied;
}

bool LocalUser::MakeWellKnownSid(SidBuffer& sid, win32::WELL_KNOWN_SID_TYPE type) {
  // The size goes in as the room available and comes back as the length used, so each call needs a
  // fresh variable.
  win32::DWORD size = kSidBufferSize;
  if (!win32::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
    Log().Log(Logger::Error, "CreateWellKnowSid failed: {:x}", win32::GetLastError());
    return false;
  }
  return true;
}

// Resolves groups as well as users, since the kind of account returned in `use` is not checked;
// the group tests below rely on that. The domain is received only because the call delivers it,
// and is then dropped.
bool LocalUser::LookupSidByName(SidBuffer& sid, const std::string& accountName) {
  win32::DWORD sidSize = kSidBufferSize;
  win32::WCHAR domain[kNameUnits];
  win32::DWORD domainSize = kNameUnits;
  win32::SID_NAME_USE use;
  if (!win32::LookupAccountNameW(nullptr, zarn::Utf8ToWide(accountName).c_str(), sid.data(),
                                 &sidSize, domain, &domainSize, &use)) {
    Log().Log(Logger::Error, "LookupAccountNameW failed: {:x}", win32::GetLastError());
    return false;
  }
  return true;
}

void LocalUser::SplitAccountName(const std::string& account, std::string& user,
                                 std::string& domain) {
  // "OFFICE\ann" gives domain "OFFICE" and user "ann". Without a backslash, "ann@office" stays
  // whole with an empty domain, while "ann" gets ".", as does an empty account.
  const auto parts = zarn::SplitStringToVector(account, "\\", 1);
  if (parts.size() == 2) {
    domain = parts[0];
    user = parts[1];
    return;
  }
  user = account;
  domain = !account.empty() && account.find('@') != std::string::npos ? "" : ".";
}

// When the name is unknown the object keeps the SID it had; when the SID cannot be turned into
// text it ends up empty. The token is not touched in either case.
bool LocalUser::FromAccountName(const std::string& accountName) {
  SidBuffer sid{};
  if (!LookupSidByName(sid, accountName)) {
    Log().Log(Logger::Error, "FromAccountName failed");
    return false;
  }
  sid_ = SidToString(sid.data());
  return !sid_.empty();
}

bool LocalUser::FromDomainAndUser(const std::string& domain, const std::string& user) {
  return FromAccountName(domain.empty() ? user : domain + "\\" + user);
}

LocalUser LocalUser::CurrentUser() {
  win32::WCHAR name[kNameUnits];
  win32::DWORD size = kNameUnits;
  LocalUser user;
  if (!win32::GetUserNameW(name, &size)) {
    Log().Log(Logger::Error, "GetUserNameW failed {:x}", win32::GetLastError());
    return user;
  }
  // The result is not checked: if the name cannot be resolved, the caller gets an object with an
  // empty SID string, just as when GetUserNameW fails.
  user.FromAccountName(zarn::WideToUtf8(std::u16string(name)));
  return user;
}

std::optional<LocalUser> LocalUser::FromSessionId(uint32_t sessionId) {
  win32::LPWSTR buffer = nullptr;
  win32::DWORD bytes = 0;
  if (!win32::WTSQuerySessionInformationW(win32::WTS_CURRENT_SERVER_HANDLE, sessionId,
                                          win32::WTSSessionInfoEx, &buffer, &bytes)) {
    Log().Log(Logger::Error, "WTSQuerySessionInformation failed for session {}: {:x}", sessionId,
              win32::GetLastError());
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const win32::WTSINFOEXW*>(buffer);
  // Both names are copied out before WTSFreeMemory, because `info` points into the buffer that it
  // releases.
  const std::string userName = zarn::WideToUtf8(std::u16string(info->Data.UserName));
  const std::string domainName = zarn::WideToUtf8(std::u16string(info->Data.DomainName));
  win32::WTSFreeMemory(buffer);
  LocalUser user;
  if (!user.FromDomainAndUser(domainName, userName)) {
    Log().Log(Logger::Error, "Failed to create LocalUser from session {} username", sessionId);
    return std::nullopt;
  }
  return user;
}

bool LocalUser::SetFromToken(win32::HANDLE token) {
  if (!token || token == win32::INVALID_HANDLE_VALUE) {
    Log().Log(Logger::Error, "SetFromToken: invalid token handle");
    return false;
  }
  win32::DWORD size = 0;
  // The first call passes no buffer just to learn the size, so failing with
  // ERROR_INSUFFICIENT_BUFFER is the expected outcome and anything else counts as an error.
  if (win32::GetTokenInformation(token, win32::TokenUser, nullptr, 0, &size) ||
      win32::GetLastError() != win32::ERROR_INSUFFICIENT_BUFFER) {
    Log().Log(Logger::Error, "GetTokenInformation (size) failed: {:x}", win32::GetLastError());
    return false;
  }
  // Whole 64-bit units give the alignment that the pointer inside TOKEN_USER needs. The size is
  // rounded up: 44 bytes take (44 + 7) / 8 = 6 units, which is 48 bytes.
  std::vector<uint64_t> buffer((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  if (!win32::GetTokenInformation(token, win32::TokenUser, buffer.data(), size, &size)) {
    Log().Log(Logger::Error, "GetTokenInformation(TokenUser) failed: {:x}", win32::GetLastError());
    return false;
  }
  const auto* tokenUser = reinterpret_cast<const win32::TOKEN_USER*>(buffer.data());
  if (!tokenUser->User.Sid) {
    Log().Log(Logger::Error, "SetFromToken: TokenUser SID is null");
    return false;
  }
  // Up to this point a failure leaves the object as it was; from here on the old token is gone.
  // The argument must therefore not be the handle this object already holds, as it would be closed
  // before being duplicated.
  CloseToken();
  win32::HANDLE duplicate = nullptr;
  // DUPLICATE_SAME_ACCESS makes the system ignore the zero access mask and carry over the caller's
  // rights; win32::FALSE keeps child processes from inheriting the handle.
  if (!win32::DuplicateHandle(win32::GetCurrentProcess(), token, win32::GetCurrentProcess(),
                              &duplicate, 0, win32::FALSE, win32::DUPLICATE_SAME_ACCESS)) {
    Log().Log(Logger::Error, "SetFromToken: Could not duplicate handle");
    return false;
  }
  token_ = duplicate;
  SidBuffer sid{};
  // The SID in `tokenUser` points into `buffer`, so it is turned into text here, while that is
  // alive. If this fails the method returns false with an empty SID string, although the new token
  // is already held.
  sid_ = win32::CopySid(kSidBufferSize, sid.data(), tokenUser->User.Sid) ? SidToString(sid.data())
                                                                         : std::string();
  return !sid_.empty();
}

bool LocalUser::IsBuiltinDomain() const {
  SidBuffer sid{};
  return MakeWellKnownSid(sid, win32::WinBuiltinDomainSid) && sid_ == SidToString(sid.data());
}

std::string LocalUser::GetAccountName() const {
  SidBuffer sid{};
  // An object without a SID string ends here too, as empty text is not a valid SID, so callers can
  // take an empty name to mean "unknown".
  if (!StringToSid(sid_, sid)) {
    Log().Log(Logger::Error, "Could not convert sid str to sid");
    return {};
  }
  win32::WCHAR name[kNameUnits];
  win32::WCHAR domain[kNameUnits];
  win32::DWORD nameSize = kNameUnits, domainSize = kNameUnits;
  win32::SID_NAME_USE use;
  if (!win32::LookupAccountSidW(nullptr, sid.data(), name, &nameSize, domain, &domainSize, &use)) {
    Log().Log(Logger::Error, "LookupAccountSidW failed: {:x}", win32::GetLastError());
    return {};
  }
  std::string domainText = zarn::WideToUtf8(std::u16string(domain));
  if (!domainText.empty()) {
    // Accounts of this computer are shown without its name.
    win32::WCHAR computer[kNameUnits];
    win32::DWORD computerSize = kNameUnits;
    // On a computer named PC7, "PC7\ann" becomes "ann" while "OFFICE\ann" keeps its domain. If the
    // computer's name cannot be read, the domain stays in the result.
    if (win32::GetComputerNameExW(win32::ComputerNamePhysicalNetBIOS, computer, &computerSize) &&
        zarn::EqualsIgnoreCase(domainText, zarn::WideToUtf8(std::u16string(computer))))
      domainText.clear();
  }
  const std::string nameText = zarn::WideToUtf8(std::u16string(name));
  return domainText.empty() ? nameText : domainText + "\\" + nameText;
}

std::string LocalUser::GetCurrentUserDisplayName() {
  win32::WCHAR name[kDisplayNameUnits];
  win32::ULONG size = kDisplayNameUnits;
  // Accounts without a display name make this call fail, and the account name is used instead. On
  // success `size` is the length without the terminator, so it can serve as the string's length.
  if (win32::GetUserNameExW(win32::NameDisplay, name, &size))
    return zarn::WideToUtf8(std::u16string(name, size));
  return CurrentUser().GetAccountName();
}

bool LocalUser::IsTokenAdmin(win32::HANDLE token) {
  win32::PSID admins = nullptr;
  // Builds S-1-5-32-544, the built-in Administrators group: the NT authority followed by two
  // sub-authorities, with the remaining six unused. FreeSid has to release it on each path below.
  if (!win32::AllocateAndInitializeSid(&win32::SECURITY_NT_AUTHORITY, 2,
                                       win32::SECURITY_BUILTIN_DOMAIN_RID,
                                       win32::DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins)) {
    Log().Log(Logger::Error, "AllocateAndInitializeSid failed: {:x}", win32::GetLastError());
    return false;
  }
  // Membership is checked on an impersonation token; a primary one is copied first.
  ScopedHandle copy;
  win32::HANDLE checked = token;
  win32::SECURITY_IMPERSONATION_LEVEL level;
  win32::DWORD returned = 0;
  // The level itself is not used. The query fails for a primary token, and that failure is what
  // tells the two kinds apart; a handle that is bad for some other reason then fails in
  // DuplicateToken and is logged there.
  if (!win32::GetTokenInformation(token, win32::TokenImpersonationLevel, &level, sizeof level,
                                  &returned)) {
    if (!win32::DuplicateToken(token, win32::SecurityImpersonation, copy.receive())) {
      Log().Log(Logger::Error, "Could not DuplicateToken: {:x}", win32::GetLastError());
      win32::FreeSid(admins);
      return false;
    }
    checked = copy.get();
  }
  win32::BOOL member = win32::FALSE;
  // The return value says whether the check could be made, `member` what it found. Both must hold
  // for a true answer, so a failed check counts as "not an administrator".
  const bool checkedOk = win32::CheckTokenMembership(checked, admins, &member) != win32::FALSE;
  if (!checkedOk)
    Log().Log(Logger::Error, "CheckTokenMembership failed: {:x}", win32::GetLastError());
  win32::FreeSid(admins);
  return checkedOk && member;
}

bool LocalUser::IsTokenAdminOrLinked(win32::HANDLE token) {
  win32::TOKEN_LINKED_TOKEN linked{};
  win32::DWORD returned = 0;
  // A token without a linked partner, as when user account control has not split the logon, fails
  // here and is judged by itself.
  if (!win32::GetTokenInformation(token, win32::TokenLinkedToken, &linked, sizeof linked,
                                  &returned)) {
    Log().Log(Logger::Error, "User does not have a linked token (GTI GLE: {:x})",
              win32::GetLastError());
    return IsTokenAdmin(token);
  }
  const bool admin = IsTokenAdmin(linked.LinkedToken);
  // The query hands out a new handle to the linked token, which has to be closed here or each call
  // would leak one.
  win32::CloseHandle(linked.LinkedToken);
  return admin;
}

std::vector<std::string> LocalUser::GetLocalGroups() const {
  // The name is looked up before impersonation starts, so the look-up runs with the caller's own
  // rights and not with those of the token's user.
  const std::string account = GetAccountName();
  if (!win32::ImpersonateLoggedOnUser(token_)) {
    Log().Log(Logger::Error, "ImpersonateLoggedOnUser failed: {}", win32::GetLastError());
    return {};
  }
  // From here every path frees the group buffer and stops impersonating.
  win32::LPBYTE buffer = nullptr;
  // Holds a reference to the pointer, not a copy, so that it frees whatever buffer is current at
  // the end, including the one from the second query. Without the RevertToSelf the thread would go
  // on running as the other user.
  struct Cleanup {
    win32::LPBYTE& buffer;
    ~Cleanup() {
      win32::NetApiBufferFree(buffer);
      win32::RevertToSelf();
    }
  } cleanup{buffer};
  if (account.empty()) {
    Log().Log(Logger::Error, "Could not get user name");
    return {};
  }
  win32::DWORD read = 0, total = 0;
  // LG_INCLUDE_INDIRECT adds local groups the user belongs to through a global group.
  // MAX_PREFERRED_LENGTH asks for the whole list at once, which is why there is no loop for
  // further pieces.
  win32::NET_API_STATUS status = win32::NetUserGetLocalGroups(
      nullptr, zarn::Utf8ToWide(account).c_str(), 0, win32::LG_INCLUDE_INDIRECT, &buffer,
      win32::MAX_PREFERRED_LENGTH, &read, &total);
  if (status != win32::NERR_Success) {
    Log().Log(Logger::Error, "NetUserGetLocalGroups failed with domain for user: {}, err: {}",
              account, status);
    if (status != win32::ERROR_NO_SUCH_DOMAIN) return {};
    // The domain cannot be reached: ask again for the user part alone.
    const auto parts = zarn::SplitStringToVector(account, "\\", 1);
    // A bare name has no domain part to drop, so asking again would only repeat the same query.
    if (parts.size() != 2 || parts[1].empty()) return {};
    win32::NetApiBufferFree(buffer);
    // Cleared so that Cleanup does not free the first buffer again if the second query fails
    // without storing a new one.
    buffer = nullptr;
    status = win32::NetUserGetLocalGroups(nullptr, zarn::Utf8ToWide(parts[1]).c_str(), 0,
                                          win32::LG_INCLUDE_INDIRECT, &buffer,
                                          win32::MAX_PREFERRED_LENGTH, &read, &total);
    if (status != win32::NERR_Success) {
      Log().Log(Logger::Error, "NetUserGetLocalGroups failed (without domain): {}", status);
      return {};
    }
    Log().Log(Logger::Info, "NetUserGetLocalGroups succeded without domain");
  }
  std::vector<std::string> groups;
  const auto* entries = reinterpret_cast<const win32::LOCALGROUP_USERS_INFO_0*>(buffer);
  for (win32::DWORD k = 0; k < read; ++k)
    groups.push_back(zarn::WideToUtf8(std::u16string(entries[k].lgrui0_name)));
  return groups;
}

// Compares SIDs instead of names because Windows translates the names of built-in groups. Types or
// groups that cannot be resolved are logged and skipped, so one stale group does not spoil the
// rest. Each group is looked up again for each type: 3 types and 10 groups mean 30 look-ups.
LocalUser::WellKnownSidTypes LocalUser::MatchGroupsToWellKnownSids(
    const std::vector<std::string>& groups, const WellKnownSidTypes& types) {
  WellKnownSidTypes matched;
  for (const auto type : types) {
    SidBuffer wanted{};
    if (!MakeWellKnownSid(wanted, type)) {
      Log().Log(Logger::Error, "Could not get well known sid");
      continue;
    }
    for (const auto& group : groups) {
      SidBuffer sid{};
      if (!LookupSidByName(sid, group)) {
        Log().Log(Logger::Warn, "Could not look up account from group: {}", group);
        continue;
      }
      if (win32::EqualSid(sid.data(), wanted.data())) matched.push_back(type);
    }
  }
  return matched;
}

LocalUser::WellKnownSidTypes LocalUser::TokenMemberOfWellKnownSids(
    const WellKnownSidTypes& types) const {
  ScopedHandle copy;
  // CheckTokenMembership accepts only an impersonation token, while token_ may be a primary one.
  // An object without a token fails here and gets an empty list.
  if (!win32::DuplicateToken(token_, win32::SecurityImpersonation, copy.receive())) {
    Log().Log(Logger::Error, "Could not DuplicateToken: {:x}", win32::GetLastError());
    return {};
  }
  WellKnownSidTypes members;
  for (const auto type : types) {
    SidBuffer sid{};
    if (!MakeWellKnownSid(sid, type)) {
      Log().Log(Logger::Error, "Could not get well known sid");
      continue;
    }
    // In a token filtered by user account control the Administrators group is present for denying
    // access only, so the plain check below would answer no; the linked token is consulted
    // instead.
    if (type == win32::WinBuiltinAdministratorsSid) {
      if (IsTokenAdminOrLinked(token_)) members.push_back(type);
      continue;
    }
    win32::BOOL member = win32::FALSE;
    if (!win32::CheckTokenMembership(copy.get(), sid.data(), &member)) {
      Log().Log(Logger::Error, "CheckTokenMembership failed: {}", win32::GetLastError());
      continue;
    }
    if (member) members.push_back(type);
  }
  return members;
}

LocalUser::WellKnownSidTypes LocalUser::GetWellKnownGroupMembership(
    const WellKnownSidTypes& types) const {
  const auto groups = GetLocalGroups();
  // The guard spares the account look-up in GetAccountName when the lines would not be logged.
  if (Log().IsEnabled(Logger::Debug)) {
    Log().Log(Logger::Debug, "Username: {}", GetAccountName());
    Log().Log(Logger::Debug, "Groups:");
    for (const auto& group : groups) Log().Log(Logger::Debug, "   {}", group);
  }
  auto result = MatchGroupsToWellKnownSids(groups, types);
  // The token is asked only when nothing matched, which includes a failed group query. With
  // Administrators and Users wanted and only Users among the groups, the result is Users alone and
  // the token is not consulted.
  if (result.empty()) {
    result = TokenMemberOfWellKnownSids(types);
    if (Log().IsEnabled(Logger::Debug)) {
      Log().Log(Logger::Debug, "CheckTokenMembership groups: {}", result.size());
      for (const auto type : result) {
        SidBuffer sid{};
        if (MakeWellKnownSid(sid, type)) Log().Log(Logger::Debug, " {}", SidToString(sid.data()));
      }
    }
  }
  return result;
}

// Returns the names in the order and spelling the caller gave. Names that do not resolve are left
// out with a warning, so a missing name can mean either "not a member" or "no such group".
std::vector<std::string> LocalUser::GetMemberGroupsByName(
    const std::vector<std::string>& names) const {
  ScopedHandle copy;
  if (!win32::DuplicateToken(token_, win32::SecurityImpersonation, copy.receive())) {
    Log().Log(Logger::Error, "DuplicateToken failed: {:x}", win32::GetLastError());
    return {};
  }
  std::vector<std::string> members;
  for (const auto& name : names) {
    SidBuffer sid{};
    if (!LookupSidByName(sid, name)) {
      Log().Log(Logger::Warn, "Could not resolve group name to SID: {}", name);
      continue;
    }
    // The group is recognised by SID, so a translated name also takes the route through the linked
    // token.
    if (IsAdministratorsSid(sid)) {
      if (IsTokenAdminOrLinked(token_)) members.push_back(name);
      continue;
    }
    win32::BOOL member = win32::FALSE;
    if (!win32::CheckTokenMembership(copy.get(), sid.data(), &member)) {
      Log().Log(Logger::Error, "CheckTokenMembership failed for '{}': {:x}", name,
                win32::GetLastError());
      continue;
    }
    if (member) members.push_back(name);
  }
  return members;
}

bool LocalUser::LogonWithPassword(const std::string& account, const std::string& password,
                                  win32::HANDLE& token, std::string& errorText,
                                  bool& passwordExpired, bool& mustChangePassword) {
  // Cleared up front because the refusal of an empty password returns before NoteLogonFailure
  // could set them.
  passwordExpired = false;
  mustChangePassword = false;
  std::string user, domain;
  SplitAccountName(account, user, domain);
  std::u16string wideUser = zarn::Utf8ToWide(user);
  std::u16string wideDomain = zarn::Utf8ToWide(domain);
  // The wiping destructor runs on every return below, so no exit needs clean-up of its own.
  WipedText widePassword(zarn::Utf8ToWide(password));
  // A password that does not convert is as empty as one never typed.
  if (password.empty() || widePassword.get().empty()) {
    Log().Log(Logger::Error, "Empty password not accepted");
    return false;
  }
  // `token` is both input and output: a handle left from an earlier logon is closed before the new
  // one overwrites it.
  CloseIfHeld(token);
  if (AttemptLogon(wideUser, wideDomain, widePassword.get(), token)) return true;
  // Read before anything else, because formatting the message and logging make calls that can
  // replace the thread's last error.
  win32::DWORD error = win32::GetLastError();
  NoteLogonFailure(error, errorText, passwordExpired, mustChangePassword);
  Log().Log(Logger::Error, "LogonUser failed: {:x}", error);
  // SplitAccountName gives a plain name the domain ".", so "ann" stops here, while "ann@office"
  // goes on to the second attempt.
  if (!domain.empty()) return false;

  // A user principal name or a name without a domain: try the machine's DNS domain once.
  win32::WCHAR dnsDomain[kNameUnits];
  win32::DWORD size = kNameUnits;
  if (!win32::GetComputerNameExW(win32::ComputerNameDnsDomain, dnsDomain, &size)) {
    Log().Log(Logger::Error, "GetComputerNameExW failed: {}", win32::GetLastError());
    return false;
  }
  // On success `size` excludes the terminator. A computer that belongs to no domain reports an
  // empty name, and the error text and flags of the first attempt then stand.
  std::u16string defaultDomain(dnsDomain, size);
  if (defaultDomain.empty()) return false;
  CloseIfHeld(token);
  if (AttemptLogon(wideUser, defaultDomain, widePassword.get(), token)) {
    Log().Log(Logger::Info, "Logon user succeeded with default domain");
    return true;
  }
  error = win32::GetLastError();
  // The caller sees the outcome of the last attempt: this text and these flags replace those noted
  // for the first one.
  NoteLogonFailure(error, errorText, passwordExpired, mustChangePassword);
  Log().Log(Logger::Error, "LogonUser failed (with default domain): {:x}", error);
  return false;
}
