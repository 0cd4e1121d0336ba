/*
 * Simulates the platform's account calls: password logon, translation between names and SIDs, the
 * caller's name and a user's local groups. Accounts live as JSON in one shared store; each call
 * that needs them parses it afresh into a Directory, which joins the table with the machine names,
 * the fixed well-known principals and the signed-in users. Look-ups scan that list from the front
 * and take the first match, so the order in which it is built settles name clashes. The functions
 * in the sim namespace change the store by parsing, editing and serializing the whole table inside
 * one Update callback.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "win32/AccountsSim.h"
#include "win32/Errors.h"
#include "win32/SessionsSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Machine.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"
#include "win32/internal/Tokens.h"

namespace win32 {
namespace {

// The hash only has to keep clear passwords out of the shared file; a small count keeps tests
// fast under the sanitizers. Each record keeps the count it was made with.
constexpr int kIterations = 2000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Stands in wherever the machine names hold no domain SID. ReadDirectory, AddUser and SetDomain
// all use this value, so a domain user's SID and the domain's own entry share the same prefix.
constexpr const char* kDefaultDomainSid = "S-1-5-21-4000-5000-6000";

// An account as stored, with its password only in derived form. An empty hash means that no
// password was set, and Logon then refuses the account whatever password is given.
struct StoredUser {
  sim::User user;  // password always empty here
  // Salt and hash are both hex text: 16 salt bytes give 32 characters and 32 hash bytes give 64.
  std::string salt;
  std::string hash;
  int iterations = kIterations;
};

struct StoredGroup {
  std::string name;
  std::string sid;
};

struct AccountTable {
  std::vector<StoredUser> users;
  std::vector<StoredGroup> groups;
  // Starts just past the 1001 that DefaultTable gives its user. Local users, domain users and
  // groups all draw from this one counter.
  uint32_t nextRid = 1002;
};

// The static is built on first use, and readers and writers here all share this one instance.
detail::StoreFile& AccountsFile() {
  static detail::StoreFile file("accounts.json");
  return file;
}

// Writes two lower-case digits per byte, high half first: 0x3f gives 3 and 15, so "3f".
std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    out += kDigits[bytes[k] >> 4];
    out += kDigits[bytes[k] & 15];
  }
  return out;
}

// The salt goes in as the characters of its hex text, not as the bytes they stand for. Decoding it
// first would make the hashes already stored stop matching. A failed derivation gives an empty
// string, which Logon's length check turns into a failed logon.
std::string HashPassword(const std::string& password, const std::string& saltHex, int iterations) {
  unsigned char hash[kHashBytes];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(saltHex.data()),
                        static_cast<int>(saltHex.size()), iterations, EVP_sha256(), sizeof hash,
                        hash) != 1)
    return {};
  return Hex(hash, sizeof hash);
}

// Compares byte by byte, so in the default "C" locale only ASCII letters match across case; other
// UTF-8 characters must be identical. The casts matter because tolower is undefined for negative
// char values.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The table used until something is stored. Its user has no hash, so it can be looked up but not
// logged on with a password.
AccountTable DefaultTable() {
  AccountTable table;
  StoredUser user;
  user.user.name = "User";
  user.user.sid = std::string(detail::kMachineSid) + "-1001";
  user.user.groups = {"Administrators", "Users"};
  user.user.displayName = "User";
  table.users.push_back(std::move(user));
  return table;
}

// Turns the stored text into a table. Missing fields take their defaults, so records written
// without a newer field still load. Text that is empty or not a JSON object gives the default
// table.
AccountTable Parse(const std::string& text) {
  if (text.empty()) return DefaultTable();
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // fails the next test.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return DefaultTable();
  AccountTable table;
  // value() still throws when a field has the wrong type or an entry is not an object. The catch
  // then drops the partly filled table and returns the default one whole.
  try {
    table.nextRid = j.value("nextRid", uint32_t{1002});
    for (const auto& u : j.value("users", nlohmann::json::array())) {
      StoredUser s;
      s.user.name = u.value("name", "");
      s.user.domain = u.value("domain", "");
      s.user.sid = u.value("sid", "");
      s.user.groups = u.value("groups", std::vector<std::string>{});
      s.user.displayName = u.value("displayName", "");
      s.user.upn = u.value("upn", "");
      s.user.flags.disabled = u.value("disabled", false);
      s.user.flags.passwordExpired = u.value("passwordExpired", false);
      s.user.flags.mustChangePassword = u.value("mustChangePassword", false);
      s.user.flags.lockedOut = u.value("lockedOut", false);
      s.user.fullAdminToken = u.value("fullAdminToken", false);
      s.salt = u.value("salt", "");
      s.hash = u.value("hash", "");
      s.iterations = u.value("iterations", kIterations);
      table.users.push_back(std::move(s));
    }
    for (const auto& g : j.value("groups", nlohmann::json::array()))
      table.groups.push_back({g.value("name", ""), g.value("sid", "")});
  } catch (const nlohmann::json::exception&) {
    return DefaultTable();
  }
  return table;
}

// The keys must stay the same as those Parse reads, since a misspelt one would come back as its
// default without an error. The user's password field is left out on purpose of the format: only
// salt, hash and count are written.
std::string Serialize(const AccountTable& table) {
  nlohmann::json users = nlohmann::json::array();
  for (const auto& s : table.users) {
    users.push_back({{"name", s.user.name},
                     {"domain", s.user.domain},
                     {"sid", s.user.sid},
                     {"groups", s.user.groups},
                     {"displayName", s.user.displayName},
                     {"upn", s.user.upn},
                     {"disabled", s.user.flags.disabled},
                     {"passwordExpired", s.user.flags.passwordExpired},
                     {"mustChangePassword", s.user.flags.mustChangePassword},
                     {"lockedOut", s.user.flags.lockedOut},
                     {"fullAdminToken", s.user.fullAdminToken},
                     {"salt", s.salt},
                     {"hash", s.hash},
                     {"iterations", s.iterations}});
  }
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& g : table.groups) groups.push_back({{"name", g.name}, {"sid", g.sid}});
  return nlohmann::json{{"users", users}, {"groups", groups}, {"nextRid", table.nextRid}}.dump(1);
}

// A store with nothing to read counts as empty text and so gives the default table. Reading does
// not write that table back.
AccountTable ReadTable() { return Parse(AccountsFile().Read().value_or("")); }

// One name the look-ups know.
struct Principal {
  std::string name;
  std::string domain;
  std::string sid;
  SID_NAME_USE use;
  const StoredUser* user = nullptr;  // for accounts of the table
};

// A snapshot for one call. The principals point into table.users, so that vector must not grow or
// be reassigned once they are built, and a copy of a Directory would still point into the table of
// the original. Moving is fine, as a moved vector keeps its elements where they are.
struct Directory {
  AccountTable table;
  detail::MachineNames machine;
  std::vector<Principal> principals;  // in look-up order

  bool Joined() const { return !machine.domainNetBios.empty(); }
  bool IsThisComputer(std::string_view domain) const { return SameText(domain, machine.computer); }
  // Accepts the NetBIOS or the DNS name. Both are tested for being set first, because SameText
  // finds two empty strings equal and an empty domain would otherwise count as the joined one.
  bool IsJoinedDomain(std::string_view domain) const {
    return Joined() && (SameText(domain, machine.domainNetBios) ||
                        (!machine.domainDns.empty() && SameText(domain, machine.domainDns)));
  }
  // The domain name an account of the table shows.
  std::string DomainOf(const sim::User& user) const {
    return user.domain.empty() ? machine.computer : user.domain;
  }
  // An explicit principal name wins. Otherwise a domain user gets one built from its name and the
  // DNS domain, and a local user gets an empty string, meaning none.
  std::string UpnOf(const sim::User& user) const {
    if (!user.upn.empty()) return user.upn;
    if (!user.domain.empty() && !machine.domainDns.empty())
      return user.name + "@" + machine.domainDns;
    return {};
  }
  // Accounts of the table that resolve: local ones, and domain ones of the joined domain.
  bool Resolvable(const sim::User& user) const {
    return user.domain.empty() || IsJoinedDomain(user.domain);
  }
  // Only aliases count, so a user or well-known principal of the same name is passed over. The
  // built-in groups come before those of the table and win a clash.
  std::optional<std::string> GroupSid(const std::string& name) const {
    for (const auto& p : principals)
      if (p.use == SidTypeAlias && SameText(p.name, name)) return p.sid;
    return std::nullopt;
  }
};

// Builds the list in the order that decides clashes: well-known and built-in names, the computer,
// the table's groups, local users, then the joined domain and its users, and last the users known
// only from sessions.
Directory ReadDirectory() {
  Directory d;
  d.table = ReadTable();
  d.machine = detail::ReadMachineNames();
  auto& p = d.principals;
  const std::string nt = "NT AUTHORITY";
  p.push_back({"Everyone", "", "S-1-1-0", SidTypeWellKnownGroup});
  p.push_back({"SYSTEM", nt, "S-1-5-18", SidTypeWellKnownGroup});
  p.push_back({"LOCAL SERVICE", nt, "S-1-5-19", SidTypeWellKnownGroup});
  p.push_back({"NETWORK SERVICE", nt, "S-1-5-20", SidTypeWellKnownGroup});
  p.push_back({"INTERACTIVE", nt, "S-1-5-4", SidTypeWellKnownGroup});
  p.push_back({"SERVICE", nt, "S-1-5-6", SidTypeWellKnownGroup});
  p.push_back({"Authenticated Users", nt, "S-1-5-11", SidTypeWellKnownGroup});
  p.push_back({"BUILTIN", "BUILTIN", "S-1-5-32", SidTypeDomain});
  p.push_back({"Administrators", "BUILTIN", "S-1-5-32-544", SidTypeAlias});
  p.push_back({"Users", "BUILTIN", "S-1-5-32-545", SidTypeAlias});
  p.push_back({"Guests", "BUILTIN", "S-1-5-32-546", SidTypeAlias});
  p.push_back({"Remote Desktop Users", "BUILTIN", "S-1-5-32-555", SidTypeAlias});
  p.push_back({d.machine.computer, d.machine.computer, detail::kMachineSid, SidTypeDomain});
  for (const auto& g : d.table.groups)
    p.push_back({g.name, d.machine.computer, g.sid, SidTypeAlias});
  // The loop variable must stay a reference, because its address is kept in the principal. A copy
  // would leave that pointer dangling after each round.
  for (const auto& s : d.table.users) {
    if (s.user.domain.empty())
      p.push_back({s.user.name, d.machine.computer, s.user.sid, SidTypeUser, &s});
  }
  // Users of a domain are listed only while the machine is joined to it. They are shown under the
  // NetBIOS name even if their record holds the DNS name.
  if (d.Joined()) {
    const std::string domainSid =
        d.machine.domainSid.empty() ? kDefaultDomainSid : d.machine.domainSid;
    p.push_back({d.machine.domainNetBios, d.machine.domainNetBios, domainSid, SidTypeDomain});
    for (const auto& s : d.table.users) {
      if (!s.user.domain.empty() && d.IsJoinedDomain(s.user.domain))
        p.push_back({s.user.name, d.machine.domainNetBios, s.user.sid, SidTypeUser, &s});
    }
  }
  // The signed-in users of the session table are accounts too.
  for (const auto& session : sim::Sessions()) {
    if (session.user.empty() || session.sid.empty()) continue;
    // Matched by SID, so a signed-in account that the table already holds is not listed twice. One
    // added here has no stored record: look-ups find it, but it cannot log on and has no display
    // name or groups.
    const bool known =
        std::any_of(p.begin(), p.end(), [&](const Principal& x) { return x.sid == session.sid; });
    if (!known) {
      p.push_back({session.user, session.domain.empty() ? d.machine.computer : session.domain,
                   session.sid, SidTypeUser});
    }
  }
  return d;
}

// "domain\name", "name" or a user principal name.
const Principal* FindByName(const Directory& d, std::string_view account) {
  if (account.empty()) {
    for (const auto& p : d.principals)
      if (p.sid == "S-1-5-32") return &p;
    return nullptr;
  }
  const auto slash = account.find('\\');
  if (slash != std::string_view::npos) {
    const std::string_view domain = account.substr(0, slash);
    const std::string_view name = account.substr(slash + 1);
    for (const auto& p : d.principals) {
      if (!SameText(p.name, name)) continue;
      // The second test lets a domain user be found under the DNS name too, since principals carry
      // only the NetBIOS name.
      if (SameText(p.domain, domain) ||
          (p.user && !p.user->user.domain.empty() && d.IsJoinedDomain(domain)))
        return &p;
    }
    return nullptr;
  }
  // Plain names are tried over the whole list before principal names, so an account whose own name
  // holds "@" is found by that name first.
  for (const auto& p : d.principals)
    if (SameText(p.name, account)) return &p;
  if (account.find('@') != std::string_view::npos) {
    for (const auto& p : d.principals) {
      if (!p.user) continue;
      const std::string upn = d.UpnOf(p.user->user);
      if (!upn.empty() && SameText(upn, account)) return &p;
    }
  }
  return nullptr;
}

// SIDs are compared as exact text, so both sides need the same spelling.
const Principal* FindBySid(const Directory& d, const std::string& sid) {
  for (const auto& p : d.principals)
    if (p.sid == sid) return &p;
  return nullptr;
}

// The account a logon names, by the rules of the platform's logon call.
const Principal* FindForLogon(const Directory& d, const std::string& user,
                              const std::string& domain) {
  // Finds the first stored account of that name on the wanted side: account(true) takes only
  // records with an empty domain, account(false) only those with one. Groups and session-only
  // users have no record and are skipped.
  auto account = [&](bool local) -> const Principal* {
    for (const auto& p : d.principals) {
      if (!p.user || !SameText(p.name, user)) continue;
      if (local == p.user->user.domain.empty()) return &p;
    }
    return nullptr;
  };
  // Naming this computer rules out the domain: there is no second try there if the local account
  // is missing.
  if (domain == "." || d.IsThisComputer(domain)) return account(true);
  if (domain.empty()) {
    // A name with "@" is matched only as a principal name and does not fall back to plain names.
    // Accounts without one compare as empty text, which cannot equal a name that holds "@".
    if (user.find('@') != std::string::npos) {
      for (const auto& p : d.principals) {
        if (p.user && SameText(d.UpnOf(p.user->user), user)) return &p;
      }
      return nullptr;
    }
    // The local account wins by name alone. If its password then turns out wrong, Logon does not
    // go on to a domain account of the same name.
    if (const auto* local = account(true)) return local;
    return d.Joined() ? account(false) : nullptr;
  }
  return d.IsJoinedDomain(domain) ? account(false) : nullptr;
}

// Copies text and terminator out, or reports the size needed (with the terminator).
bool FitsOut(const std::string& text, LPWSTR buffer, DWORD* size) {
  const std::u16string wide = detail::ToUtf16(text);
  if (!buffer || *size < wide.size() + 1) {
    *size = static_cast<DWORD>(wide.size() + 1);
    return false;
  }
  // The copy has to come before the size is overwritten, because until then it holds the buffer's
  // capacity.
  detail::CopyOut(wide, buffer, *size);
  *size = static_cast<DWORD>(wide.size());
  return true;
}

// Wipes a copy of a password once the call is done with it.
struct CleansedText {
  std::string text;
  ~CleansedText() {
    // A plain memset right before the string dies could be optimised away as a dead store;
    // OPENSSL_cleanse is built not to be.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Builds the identity for the new token. For an interactive logon of a member of Administrators
// and Users without fullAdminToken, the groups are S-1-5-4, S-1-1-0, S-1-5-11 and S-1-5-32-545,
// uacFiltered is set and integrity is medium. With fullAdminToken, S-1-5-32-544 is included,
// elevated is set and integrity is high.
sim::Identity LogonIdentity(const Directory& d, const StoredUser& account, DWORD logonType) {
  const auto& u = account.user;
  sim::Identity id;
  id.sid = u.sid;
  id.user = u.name;
  id.domain = d.DomainOf(u);
  // The new token belongs to the session of the current identity, not to one of its own.
  id.session = sim::CurrentIdentity().session;
  id.groups = {logonType == LOGON32_LOGON_INTERACTIVE ? "S-1-5-4" : "S-1-5-2", "S-1-1-0",
               "S-1-5-11"};
  bool admin = false;
  for (const auto& name : u.groups) {
    const auto sid = d.GroupSid(name);
    // Group names that no alias carries are left out of the token without failing the logon.
    if (!sid) continue;
    if (*sid == "S-1-5-32-544") {
      admin = true;
      if (!u.fullAdminToken) continue;  // filtered: left to the linked token
    }
    id.groups.push_back(*sid);
  }
  id.elevated = admin && u.fullAdminToken;
  id.uacFiltered = admin && !u.fullAdminToken;
  id.integrity = id.elevated ? sim::kIntegrityHigh : sim::kIntegrityMedium;
  return id;
}

// Shared body of both logon calls. They create the ApiCall themselves, so each is recorded under
// its own name.
BOOL Logon(detail::ApiCall& call, const char* api, LPCWSTR userText, LPCWSTR domainText,
           LPCWSTR passwordText, DWORD logonType, DWORD provider, HANDLE* token) {
  const std::string user = detail::ToUtf8(detail::FromWide(userText));
  const std::string domain = detail::ToUtf8(detail::FromWide(domainText));
  // The password is never journalled.
  call.SetSubject(domain.empty() ? user : domain + "\\" + user);
  call.SetArgs("type " + std::to_string(logonType));
  // A fault set for this call ends it here, before the arguments are checked or the token pointer
  // is touched.
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!token || !userText) return call.FailBool(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  if ((logonType != LOGON32_LOGON_INTERACTIVE && logonType != LOGON32_LOGON_NETWORK) ||
      provider != LOGON32_PROVIDER_DEFAULT) {
    call.Unmodelled("logon type " + std::to_string(logonType) + ", provider " +
                    std::to_string(provider));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  // The account reference below points into this snapshot, so it has to live until the token is
  // made.
  const Directory d = ReadDirectory();
  const Principal* found = FindForLogon(d, user, domain);
  if (!found || !found->user) return call.FailBool(ERROR_LOGON_FAILURE);
  const StoredUser& account = *found->user;
  // Lockout is reported before the password is looked at, so even the right password gives this
  // error.
  if (account.user.flags.lockedOut) return call.FailBool(ERROR_ACCOUNT_LOCKED_OUT);
  CleansedText password{detail::ToUtf8(detail::FromWide(passwordText))};
  CleansedText hash{account.hash.empty()
                        ? std::string()
                        : HashPassword(password.text, account.salt, account.iterations)};
  // The length test comes first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. It also rejects the empty result of a failed derivation. The comparison takes a time
  // that does not depend on where the hashes differ.
  if (account.hash.empty() || hash.text.size() != account.hash.size() ||
      CRYPTO_memcmp(hash.text.data(), account.hash.data(), hash.text.size()) != 0)
    return call.FailBool(ERROR_LOGON_FAILURE);
  // These states are reported only once the password has matched; with a wrong one the caller sees
  // just ERROR_LOGON_FAILURE. If several are set, the first in this order is returned.
  if (account.user.flags.disabled) return call.FailBool(ERROR_ACCOUNT_DISABLED);
  if (account.user.flags.passwordExpired) return call.FailBool(ERROR_PASSWORD_EXPIRED);
  if (account.user.flags.mustChangePassword) return call.FailBool(ERROR_PASSWORD_MUST_CHANGE);
  *token = detail::NewToken(LogonIdentity(d, account, logonType), TOKEN_ALL_ACCESS, TokenPrimary,
                            "logon:" + d.DomainOf(account.user) + "\\" + account.user.name, api);
  return call.Return(TRUE);
}

// Shared by NetUserGetLocalGroups, which adds each block it hands out, and NetApiBufferFree, which
// takes it off again.
detail::BlockTracker& NetBuffers() {
  static detail::BlockTracker buffers("netapi");
  return buffers;
}

}  // namespace

BOOL LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonType,
                DWORD logonProvider, HANDLE* token) {
  detail::ApiCall call("LogonUserW");
  return Logon(call, "LogonUserW", user, domain, password, logonType, logonProvider, token);
}

BOOL LogonUserExExW(LPWSTR user, LPWSTR domain, LPWSTR password, DWORD logonType,
                    DWORD logonProvider, TOKEN_GROUPS* tokenGroups, HANDLE* token, PSID* logonSid,
                    PVOID* profileBuffer, DWORD* profileLength, QUOTA_LIMITS* quotaLimits) {
  detail::ApiCall call("LogonUserExExW");
  // Any of the optional pointers ends the call here, before the fault check in Logon and with the
  // token output left as it was.
  if (tokenGroups || logonSid || profileBuffer || profileLength || quotaLimits) {
    call.Unmodelled("extra groups or logon outputs");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  return Logon(call, "LogonUserExExW", user, domain, password, logonType, logonProvider, token);
}

BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, DWORD* sidSize,
                        LPWSTR domain, DWORD* domainSize, SID_NAME_USE* use) {
  const std::string name = detail::ToUtf8(detail::FromWide(accountName));
  detail::ApiCall call("LookupAccountNameW", name);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (systemName) {
    call.Unmodelled("remote system");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!accountName || !sidSize || !domainSize) return call.FailBool(ERROR_INVALID_PARAMETER);
  const Directory d = ReadDirectory();
  const Principal* p = FindByName(d, name);
  if (!p) return call.FailBool(ERROR_NONE_MAPPED);
  const auto raw = detail::SidFromString(p->sid);
  // Both fits are worked out before either is acted on, so a single failed call tells the caller
  // both sizes.
  const bool sidFits = sid && *sidSize >= raw.size();
  const bool domainFits = FitsOut(p->domain, domain, domainSize);
  if (!sidFits || !domainFits) {
    *sidSize = static_cast<DWORD>(raw.size());
    // For "BUILTIN" a fitting domain buffer has just been given 7, and this raises it to 8 when
    // only the SID was too large.
    if (domainFits) *domainSize += 1;  // what is needed includes the terminator
    return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  }
  // Reached only when both outputs fit, so a failed call leaves the SID buffer unwritten. The
  // domain buffer may already be filled by then.
  std::memcpy(sid, raw.data(), raw.size());
  *sidSize = static_cast<DWORD>(raw.size());
  if (use) *use = p->use;
  return call.Return(TRUE);
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, DWORD* nameSize, LPWSTR domain,
                       DWORD* domainSize, SID_NAME_USE* use) {
  const std::string text = detail::SidToString(sid);
  detail::ApiCall call("LookupAccountSidW", text);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (systemName) {
    call.Unmodelled("remote system");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  // Empty text here means that the SID could not be put into string form, which is a bad argument
  // rather than an unknown account.
  if (text.empty() || !nameSize || !domainSize) return call.FailBool(ERROR_INVALID_PARAMETER);
  const Directory d = ReadDirectory();
  const Principal* p = FindBySid(d, text);
  if (!p) return call.FailBool(ERROR_NONE_MAPPED);
  // Both run even if the first fails. One that fits leaves its length without the terminator,
  // which is why the failure path sets both sizes again from the text.
  const bool nameFits = FitsOut(p->name, name, nameSize);
  const bool domainFits = FitsOut(p->domain, domain, domainSize);
  if (!nameFits || !domainFits) {
    // Report what both need, with their terminators.
    *nameSize = static_cast<DWORD>(detail::ToUtf16(p->name).size() + 1);
    *domainSize = static_cast<DWORD>(detail::ToUtf16(p->domain).size() + 1);
    return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  }
  if (use) *use = p->use;
  return call.Return(TRUE);
}

// Does not use FitsOut, because this call counts the terminator on success as well: for "User" the
// size comes back as 5 whether the buffer was too small or large enough.
BOOL GetUserNameW(LPWSTR buffer, DWORD* size) {
  detail::ApiCall call("GetUserNameW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!size) return call.FailBool(ERROR_INVALID_PARAMETER);
  const std::u16string name = detail::ToUtf16(detail::EffectiveIdentity().user);
  if (!buffer || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  }
  detail::CopyOut(name, buffer, *size);
  *size = static_cast<DWORD>(name.size() + 1);
  return call.Return(TRUE);
}

BOOLEAN GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, ULONG* size) {
  detail::ApiCall call("GetUserNameExW", {}, "format " + std::to_string(format));
  if (auto code = call.Fault()) return static_cast<BOOLEAN>(call.FailBool(*code));
  if (format != NameDisplay && format != NameSamCompatible) {
    call.Unmodelled("name format " + std::to_string(format));
    return static_cast<BOOLEAN>(call.FailBool(ERROR_CALL_NOT_IMPLEMENTED));
  }
  if (!size) return static_cast<BOOLEAN>(call.FailBool(ERROR_INVALID_PARAMETER));
  const auto id = detail::EffectiveIdentity();
  std::string text;
  if (format == NameSamCompatible) {
    text = id.domain.empty() ? id.user : id.domain + "\\" + id.user;
  } else {
    // The display name exists only in the stored record, so the caller's SID has to lead to one. A
    // well-known principal or a session-only user ends in ERROR_NONE_MAPPED.
    const Directory d = ReadDirectory();
    const Principal* p = FindBySid(d, id.sid);
    if (!p || !p->user || p->user->user.displayName.empty())
      return static_cast<BOOLEAN>(call.FailBool(ERROR_NONE_MAPPED));
    text = p->user->user.displayName;
  }
  // FitsOut takes a DWORD pointer and the caller passes a ULONG one, so the value goes through a
  // local and is copied back on both paths.
  DWORD capacity = *size;
  if (!FitsOut(text, buffer, &capacity)) {
    *size = capacity;
    return static_cast<BOOLEAN>(call.FailBool(ERROR_MORE_DATA));
  }
  *size = capacity;
  return static_cast<BOOLEAN>(call.Return(TRUE));
}

// Returns its status code directly. The result is one block with the entry array in front and the
// names behind it, so a single NetApiBufferFree releases everything.
NET_API_STATUS NetUserGetLocalGroups(LPCWSTR serverName, LPCWSTR userName, DWORD level, DWORD flags,
                                     LPBYTE* buffer, DWORD, DWORD* entriesRead,
                                     DWORD* totalEntries) {
  const std::string account = detail::ToUtf8(detail::FromWide(userName));
  detail::ApiCall call("NetUserGetLocalGroups", account);
  // Cleared before the first check, so a caller that gave a buffer pointer finds null there after
  // any failure.
  if (buffer) *buffer = nullptr;
  if (auto code = call.Fault()) return call.Return(*code);
  if (serverName) {
    call.Unmodelled("remote server");
    return call.Return(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (level != 0) return call.Return(ERROR_INVALID_LEVEL);
  // LG_INCLUDE_INDIRECT is accepted but does not alter the result; any other flag is refused.
  if ((flags & ~LG_INCLUDE_INDIRECT) || !userName || !buffer || !entriesRead || !totalEntries)
    return call.Return(ERROR_INVALID_PARAMETER);
  const Directory d = ReadDirectory();
  const auto slash = account.find('\\');
  if (slash != std::string::npos) {
    const std::string domain = account.substr(0, slash);
    // Checked before the look-up so that a foreign domain is told apart from an unknown user. "NT
    // AUTHORITY\SYSTEM" therefore fails here, although FindByName would find it.
    if (!d.IsThisComputer(domain) && !d.IsJoinedDomain(domain))
      return call.Return(ERROR_NO_SUCH_DOMAIN);
  }
  const Principal* p = FindByName(d, account);
  // A name that leads to a group or a domain, such as "Users", counts as no user.
  if (!p || p->use != SidTypeUser) return call.Return(NERR_UserNotFound);
  std::vector<std::string> groups;
  // A session-only user has no record, so the call succeeds with zero entries.
  if (p->user) {
    for (const auto& name : p->user->user.groups) {
      for (const auto& g : d.principals) {
        if (g.use == SidTypeAlias && SameText(g.name, name)) {
          // Takes the spelling of the group itself, not that of the user's record. Names that
          // match no alias are dropped.
          groups.push_back(g.name);
          break;
        }
      }
    }
  }
  // One block: the entries, then their names.
  size_t bytes = sizeof(LOCALGROUP_USERS_INFO_0) * groups.size();
  // With eight-byte pointers and two-byte characters, "Administrators" and "Users" need 16 bytes
  // of entries plus (15 + 6) * 2 = 42 of names, 58 in all.
  for (const auto& g : groups) bytes += (detail::ToUtf16(g).size() + 1) * sizeof(WCHAR);
  // At least one byte is asked for, since calloc may return null for zero; a user without groups
  // still gets a block to free.
  auto* block = static_cast<uint8_t*>(std::calloc(1, bytes ? bytes : 1));
  NetBuffers().Add(block, "NetUserGetLocalGroups", account);
  auto* entries = reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(block);
  // The entries come first because they need the stricter alignment, which the start of the block
  // provides.
  auto* names = reinterpret_cast<WCHAR*>(block + sizeof(LOCALGROUP_USERS_INFO_0) * groups.size());
  for (size_t k = 0; k < groups.size(); ++k) {
    const auto wide = detail::ToUtf16(groups[k]);
    std::memcpy(names, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    entries[k].lgrui0_name = names;
    names += wide.size() + 1;
  }
  *buffer = block;
  *entriesRead = *totalEntries = static_cast<DWORD>(groups.size());
  return call.Return(NERR_Success);
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  if (!buffer) return NERR_Success;
  // Only a block still on the tracker's list goes on to free. A foreign pointer, or one released
  // before, gets an error instead.
  if (!NetBuffers().Remove(buffer)) return ERROR_INVALID_PARAMETER;
  std::free(buffer);
  return NERR_Success;
}

namespace sim {

// Adds the user or replaces the one with the same name and domain, and returns its SID. Replacing
// covers the whole record: groups and flags are taken from the argument, and without a password
// the old hash is gone too. The result is empty if no salt could be drawn.
std::string AddUser(const User& user) {
  std::string sid;
  AccountsFile().Update([&](std::string& text) {
    AccountTable table = Parse(text);
    StoredUser stored;
    stored.user = user;
    stored.user.password.clear();
    if (!user.password.empty()) {
      unsigned char salt[kSaltBytes];
      // Gives up before the table or the text is changed, so no account is stored with a weak or
      // missing salt.
      if (RAND_bytes(salt, sizeof salt) != 1) return false;
      stored.salt = Hex(salt, sizeof salt);
      stored.hash = HashPassword(user.password, stored.salt, stored.iterations);
    }
    // This iterator is used again further down, so nothing may be added to the users in between.
    auto same = std::find_if(table.users.begin(), table.users.end(), [&](const StoredUser& s) {
      return SameText(s.user.name, user.name) && SameText(s.user.domain, user.domain);
    });
    if (stored.user.sid.empty()) {
      if (same != table.users.end()) {
        // An account that is added again keeps its SID, so whatever refers to it by SID still
        // matches.
        stored.user.sid = same->user.sid;
      } else {
        const auto machine = detail::ReadMachineNames();
        const std::string base =
            user.domain.empty()
                ? detail::kMachineSid
                : (machine.domainSid.empty() ? kDefaultDomainSid : machine.domainSid);
        // On a default table the first local user gets the machine SID followed by "-1002", and
        // the counter moves on to 1003. An explicit SID in the argument leaves the counter alone.
        stored.user.sid = base + "-" + std::to_string(table.nextRid++);
      }
    }
    // Has to be read before the record is moved into the table, which may leave it empty.
    sid = stored.user.sid;
    if (same != table.users.end()) {
      *same = std::move(stored);
    } else {
      table.users.push_back(std::move(stored));
    }
    text = Serialize(table);
    return true;
  });
  return sid;
}

// Replaces all the flags of one account at once, so those the caller leaves unset are cleared.
// Returns false, with the text untouched, if no account matches.
bool SetUserFlags(const std::string& account, const UserFlags& flags) {
  const auto slash = account.find('\\');
  const std::string name = slash == std::string::npos ? account : account.substr(slash + 1);
  const std::string domain = slash == std::string::npos ? std::string() : account.substr(0, slash);
  const auto machine = detail::ReadMachineNames();
  bool found = false;
  AccountsFile().Update([&](std::string& text) {
    AccountTable table = Parse(text);
    for (auto& s : table.users) {
      if (!SameText(s.user.name, name)) continue;
      const bool local = s.user.domain.empty();
      // Without a domain the first record of that name is taken, local or not. With one, a local
      // account must be named by the computer's name and a domain account by the domain as its
      // record spells it.
      if (!domain.empty() &&
          !(local ? SameText(domain, machine.computer) : SameText(domain, s.user.domain)))
        continue;
      s.user.flags = flags;
      found = true;
      break;
    }
    if (found) text = Serialize(table);
    return found;
  });
  return found;
}

// Adding a group that the table already holds, in any case of letters, changes nothing and returns
// the existing SID.
std::string AddGroup(const std::string& name) {
  std::string sid;
  AccountsFile().Update([&](std::string& text) {
    AccountTable table = Parse(text);
    for (const auto& g : table.groups) {
      if (SameText(g.name, name)) {
        sid = g.sid;
        return false;
      }
    }
    sid = std::string(detail::kMachineSid) + "-" + std::to_string(table.nextRid++);
    table.groups.push_back({name, sid});
    text = Serialize(table);
    return true;
  });
  return sid;
}

// An empty NetBIOS name takes the machine out of the domain: the domain's users stay in the table
// but drop out of the directory until it is joined again.
void SetDomain(const std::string& netbiosName, const std::string& dnsName) {
  detail::UpdateMachineNames([&](detail::MachineNames& names) {
    names.domainNetBios = netbiosName;
    names.domainDns = dnsName;
    // Filled in only when missing, so leaving the domain or renaming it keeps the SID that its
    // users were numbered under.
    if (names.domainSid.empty() && !netbiosName.empty()) names.domainSid = kDefaultDomainSid;
  });
}

}  // namespace sim
}  // namespace win32
