/*
 * Models SIDs, access tokens and impersonation on top of the simulated identities. SIDs travel as
 * text inside an identity and are converted to the binary layout where a caller hands over or
 * receives a buffer. A token holds its own copy of an identity with the access granted to its
 * handle; queries, changes and duplicates first check that access. Groups and privileges are
 * worked out from the identity on each request. Impersonation is a copy of a token's identity kept
 * per thread, and membership checks without a token prefer it to the process's identity.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/Processes.h"
#include "win32/Security.h"
#include "win32/internal/Call.h"
#include "win32/internal/Processes.h"
#include "win32/internal/Text.h"
#include "win32/internal/Tokens.h"

namespace win32 {
namespace detail {
namespace {

// The layout of a binary SID at its largest. Real ones end after `count` sub-authorities, so a
// buffer is usually shorter than this structure and the entries past the count must not be read.
struct RawSid {
  BYTE revision;
  BYTE count;
  BYTE authority[6];
  DWORD sub[15];
};

// Revision, count and the six authority bytes.
constexpr size_t kSidHeader = 8;
constexpr int kMaxSubAuthorities = 15;

// Trusts the count it finds, so callers check SidValid first. "S-1-5-32-544" has two
// sub-authorities: 8 + 4 * 2 = 16 bytes.
size_t SidLength(const void* sid) {
  return kSidHeader + 4 * static_cast<const RawSid*>(sid)->count;
}

// Looks at the first two bytes only. It cannot tell whether the buffer really holds as many
// sub-authorities as the count claims; that is up to the caller.
bool SidValid(const void* sid) {
  if (!sid) return false;
  const auto* raw = static_cast<const RawSid*>(sid);
  return raw->revision == 1 && raw->count <= kMaxSubAuthorities;
}

// Read in both directions: LookupPrivilegeValueW goes from name to number, AdjustTokenPrivileges
// from number to name, so the numbers must stay distinct. A new entry is also granted to
// LocalSystem, whose default privileges are this whole table.
const std::map<std::string, DWORD, std::less<>>& PrivilegeLuids() {
  static const std::map<std::string, DWORD, std::less<>> luids = {
      {"SeAssignPrimaryTokenPrivilege", 3},
      {"SeIncreaseQuotaPrivilege", 5},
      {"SeTcbPrivilege", 7},
      {"SeShutdownPrivilege", 19},
      {"SeDebugPrivilege", 20},
      {"SeChangeNotifyPrivilege", 23},
      {"SeImpersonatePrivilege", 29},
  };
  return luids;
}

std::string IntegritySid(DWORD rid) { return "S-1-16-" + std::to_string(rid); }

}  // namespace

// Gives an empty vector for any malformed text, which callers take as the error. "S-1-5-32-544"
// splits into 5, 32 and 544: the authority, then two sub-authorities, 16 bytes in all.
std::vector<uint8_t> SidFromString(std::string_view text) {
  if (text.substr(0, 4) != "S-1-") return {};
  std::vector<uint64_t> parts;
  size_t i = 4;
  // With "<=" a trailing hyphen is caught: for "S-1-5-" the position reaches the length 6, the
  // part found there is empty, and the text is refused. Without the hyphen the position ends one
  // past the length and the loop stops.
  while (i <= text.size()) {
    const size_t end = std::min(text.find('-', i), text.size());
    if (end == i) return {};
    uint64_t v = 0;
    for (size_t k = i; k < end; ++k) {
      if (text[k] < '0' || text[k] > '9') return {};
      v = v * 10 + static_cast<uint64_t>(text[k] - '0');
      // The authority has 48 bits. Testing after every digit also keeps a long number from
      // overflowing the 64-bit sum.
      if (v > 0xFFFFFFFFFFFFull) return {};
    }
    parts.push_back(v);
    i = end + 1;
  }
  // The first part is the authority, which does not count towards the limit of 15.
  if (parts.empty() || parts.size() - 1 > kMaxSubAuthorities) return {};
  std::vector<uint8_t> out(kSidHeader + 4 * (parts.size() - 1));
  out[0] = 1;
  out[1] = static_cast<uint8_t>(parts.size() - 1);
  // The authority is stored with its highest byte first: 5 becomes 0, 0, 0, 0, 0, 5. The
  // sub-authorities below are copied in the machine's own order.
  for (int b = 0; b < 6; ++b) out[2 + b] = static_cast<uint8_t>(parts[0] >> (8 * (5 - b)));
  for (size_t k = 1; k < parts.size(); ++k) {
    // The limit in the loop above suits the authority; a sub-authority has 32 bits and needs this
    // tighter one.
    if (parts[k] > 0xFFFFFFFFu) return {};
    const DWORD sub = static_cast<DWORD>(parts[k]);
    std::memcpy(out.data() + kSidHeader + 4 * (k - 1), &sub, 4);
  }
  return out;
}

// The inverse of SidFromString. A null or invalid SID gives an empty string, which callers use
// both as a test and as a harmless subject for the call log.
std::string SidToString(const void* sid) {
  if (!SidValid(sid)) return {};
  const auto* raw = static_cast<const RawSid*>(sid);
  uint64_t authority = 0;
  for (int b = 0; b < 6; ++b) authority = (authority << 8) | raw->authority[b];
  std::string text = "S-1-" + std::to_string(authority);
  for (int k = 0; k < raw->count; ++k) {
    DWORD sub;
    // Copied rather than read through a DWORD pointer, since the SID may lie at any address in a
    // caller's buffer.
    std::memcpy(&sub, reinterpret_cast<const uint8_t*>(sid) + kSidHeader + 4 * k, 4);
    text += "-" + std::to_string(sub);
  }
  return text;
}

// Groups named in the identity replace the defaults as a whole; they are not merged. The integrity
// label is added last in either case, so it shows up in TokenGroups and in membership checks.
std::vector<std::string> TokenGroupSids(const sim::Identity& id) {
  std::vector<std::string> groups = id.groups;
  if (groups.empty()) {
    groups.push_back(id.service ? "S-1-5-6" : "S-1-5-4");
    groups.push_back("S-1-1-0");
    groups.push_back("S-1-5-11");
    if (id.elevated || id.sid == "S-1-5-18") groups.push_back("S-1-5-32-544");
  }
  groups.push_back(IntegritySid(id.integrity));
  return groups;
}

// As with groups, an explicit list replaces the defaults. Otherwise LocalSystem holds every
// privilege of the table, and other accounts get a base pair plus what service or elevated adds.
std::vector<std::string> TokenPrivilegeNames(const sim::Identity& id) {
  if (!id.privileges.empty()) return id.privileges;
  if (id.sid == "S-1-5-18") {
    std::vector<std::string> all;
    for (const auto& [name, luid] : PrivilegeLuids()) all.push_back(name);
    return all;
  }
  std::vector<std::string> held = {"SeChangeNotifyPrivilege", "SeShutdownPrivilege"};
  if (id.service) held.push_back("SeImpersonatePrivilege");
  if (id.elevated) {
    held.push_back("SeDebugPrivilege");
    held.push_back("SeIncreaseQuotaPrivilege");
    held.push_back("SeImpersonatePrivilege");
  }
  return held;
}

// Whether a privilege is enabled is not modelled; holding it is enough for the checks made here.
bool HoldsPrivilege(const sim::Identity& id, std::string_view privilege) {
  const auto held = TokenPrivilegeNames(id);
  return std::find(held.begin(), held.end(), privilege) != held.end();
}

// The identity is copied, so later changes to the token leave the source alone. The requested
// access is stored as granted: any check of the caller's right to it must come before this call.
// The impersonation level is not set here; callers that need one set it afterwards.
HANDLE NewToken(const sim::Identity& identity, ACCESS_MASK access, TOKEN_TYPE type,
                std::string origin, std::string_view api) {
  auto token = std::make_shared<TokenObject>();
  token->identity = identity;
  token->access = (access & MAXIMUM_ALLOWED) ? TOKEN_ALL_ACCESS : access;
  token->type = type;
  token->origin = origin;
  // The origin is moved only now, after the token took its copy above.
  return AddHandleAs<HANDLE>(token, api, std::move(origin));
}

namespace {
// Each thread impersonates for itself; empty means that it acts as the process. The reset hook
// clears the value of the thread that runs it.
thread_local std::optional<sim::Identity> tImpersonated;
[[maybe_unused]] const bool gImpersonationReset = [] {
  OnReset([] { tImpersonated.reset(); });
  return true;
}();
}  // namespace

// Used where impersonation must count, as in CheckTokenMembership with a null handle. The
// privilege checks in this code ask sim::CurrentIdentity directly instead.
sim::Identity EffectiveIdentity() {
  return tImpersonated ? *tImpersonated : sim::CurrentIdentity();
}

}  // namespace detail

namespace {

// Empty when the handle gives no token, which each caller turns into ERROR_INVALID_HANDLE. The
// shared pointer keeps the token alive during the call even if its handle is closed meanwhile.
std::shared_ptr<detail::TokenObject> Token(HANDLE handle) {
  return detail::FindHandleAs<detail::TokenObject>(handle);
}

// Holds the blocks meant for FreeSid. Those from LocalAlloc are not entered, because LocalFree
// releases them.
detail::BlockTracker& Sids() {
  static detail::BlockTracker sids("sid");
  return sids;
}

// Writes a SID into a buffer that the caller frees with FreeSid or LocalFree.
PSID CopySid(const std::vector<uint8_t>& sid, bool local) {
  // The allocator must match the function that the caller will free with: LocalAlloc for the
  // string conversions, malloc for AllocateAndInitializeSid.
  void* block = local ? static_cast<void*>(LocalAlloc(LPTR, sid.size())) : std::malloc(sid.size());
  if (block) std::memcpy(block, sid.data(), sid.size());
  if (block && !local) Sids().Add(block, "AllocateAndInitializeSid");
  return block;
}

// An empty result means that the type is not modelled; CreateWellKnownSid reports it as such.
std::string WellKnown(WELL_KNOWN_SID_TYPE type) {
  switch (type) {
    case WinWorldSid:
      return "S-1-1-0";
    case WinInteractiveSid:
      return "S-1-5-4";
    case WinServiceSid:
      return "S-1-5-6";
    case WinAuthenticatedUserSid:
      return "S-1-5-11";
    case WinLocalSystemSid:
      return "S-1-5-18";
    case WinBuiltinDomainSid:
      return "S-1-5-32";
    case WinBuiltinAdministratorsSid:
      return "S-1-5-32-544";
    case WinBuiltinUsersSid:
      return "S-1-5-32-545";
  }
  return {};
}

}  // namespace

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid) {
  detail::ApiCall call("AllocateAndInitializeSid");
  if (auto code = call.Fault()) return call.FailBool(*code);
  // The signature has room for eight sub-authorities, fewer than the 15 that a SID can hold. The
  // limit also keeps the copy from `subs` below within its array.
  if (!authority || !sid || count == 0 || count > 8) return call.FailBool(ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> raw(8 + 4 * count);
  raw[0] = 1;
  raw[1] = count;
  std::memcpy(raw.data() + 2, authority->Value, 6);
  // Gathers the separate arguments so that the first `count` of them can be copied in one go; the
  // rest are ignored.
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  std::memcpy(raw.data() + 8, subs, 4 * count);
  call.SetSubject(detail::SidToString(raw.data()));
  *sid = CopySid(raw, false);
  return call.Return(TRUE);
}

PVOID FreeSid(PSID sid) {
  if (!sid) return nullptr;
  // Removing the entry before the release means that a second call with the same pointer finds
  // nothing and hands it back, instead of freeing the block twice.
  if (!Sids().Remove(sid)) return sid;  // not from AllocateAndInitializeSid
  std::free(sid);
  return nullptr;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size) {
  detail::ApiCall call("CreateWellKnownSid");
  if (auto code = call.Fault()) return call.FailBool(*code);
  const std::string text = WellKnown(type);
  if (text.empty() || domainSid) {
    call.Unmodelled("SID type " + std::to_string(type));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  call.SetSubject(text);
  const auto raw = detail::SidFromString(text);
  if (!size) return call.FailBool(ERROR_INVALID_PARAMETER);
  // A null buffer and one that is too small get the same answer, the size needed, so a caller can
  // ask first and allocate then. For the administrators' SID that is 16 bytes.
  if (!sid || *size < raw.size()) {
    *size = static_cast<DWORD>(raw.size());
    return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(sid, raw.data(), raw.size());
  *size = static_cast<DWORD>(raw.size());
  return call.Return(TRUE);
}

// FALSE has two meanings, told apart by the last error: ERROR_INVALID_SID for bad input,
// ERROR_SUCCESS for two valid SIDs that differ. That is why the error is cleared before the
// comparison.
BOOL EqualSid(PSID a, PSID b) {
  if (!detail::SidValid(a) || !detail::SidValid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  const size_t n = detail::SidLength(a);
  // The lengths are compared first, so memcmp does not read past the end of the shorter SID.
  return n == detail::SidLength(b) && std::memcmp(a, b, n) == 0;
}

BOOL IsValidSid(PSID sid) { return detail::SidValid(sid); }

// The check comes first because SidLength would follow a null pointer or believe a bad count.
DWORD GetLengthSid(PSID sid) {
  return detail::SidValid(sid) ? static_cast<DWORD>(detail::SidLength(sid)) : 0;
}

namespace {

// The A and W forms differ only in the width of their text.
BOOL StringToSid(const char* api, const std::string& text, bool given, PSID* sid) {
  detail::ApiCall call(api, text);
  if (auto code = call.Fault()) return call.FailBool(*code);
  // `given` says whether the caller's text pointer was non-null, which can no longer be seen from
  // the string. A null is thus a bad parameter, while an empty text is an invalid SID.
  if (!given || !sid) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto raw = detail::SidFromString(text);
  if (raw.empty()) return call.FailBool(ERROR_INVALID_SID);
  *sid = CopySid(raw, true);
  return call.Return(TRUE);
}

// Shared by both widths. The text lands in a LocalAlloc block that passes to the caller, who
// releases it with LocalFree.
template <class Char>
BOOL SidToText(const char* api, PSID sid, Char** text) {
  detail::ApiCall call(api);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!text) return call.FailBool(ERROR_INVALID_PARAMETER);
  const std::string narrow = detail::SidToString(sid);
  if (narrow.empty()) return call.FailBool(ERROR_INVALID_SID);
  call.SetSubject(narrow);
  std::basic_string<Char> out;
  // Must be "if constexpr": the branch not taken would assign a string of the wrong character type
  // and would not compile.
  if constexpr (sizeof(Char) == 1) {
    out = narrow;
  } else {
    out = detail::ToUtf16(narrow);
  }
  // In bytes with the terminator: "S-1-1-0" has 7 characters, so the narrow form takes 8.
  const size_t bytes = (out.size() + 1) * sizeof(Char);
  auto* block = static_cast<Char*>(static_cast<void*>(LocalAlloc(LPTR, bytes)));
  std::memcpy(block, out.c_str(), bytes);
  *text = block;
  return call.Return(TRUE);
}

}  // namespace

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  return StringToSid("ConvertStringSidToSidW", detail::ToUtf8(detail::FromWide(text)), text, sid);
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  return SidToText("ConvertSidToStringSidW", sid, text);
}

BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid) {
  // A std::string cannot be built from null, so null becomes an empty text here; the pointer
  // itself is passed on as the flag that tells the two apart.
  return StringToSid("ConvertStringSidToSidA", text ? text : "", text, sid);
}

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) {
  return SidToText("ConvertSidToStringSidA", sid, text);
}

// An overload of the allocating helper above, told apart by its parameters. This one fills a
// buffer that the caller owns.
BOOL CopySid(DWORD size, PSID destination, PSID source) {
  detail::ApiCall call("CopySid", detail::SidToString(source));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!detail::SidValid(source) || !destination) return call.FailBool(ERROR_INVALID_PARAMETER);
  const size_t length = detail::SidLength(source);
  if (size < length) return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  // memmove, so that source and destination may overlap.
  std::memmove(destination, source, length);
  return call.Return(TRUE);
}

// Every call makes a new token with a copy of the target's identity. Changing that token, for
// example its session, does not change the process it came from.
BOOL OpenProcessToken(HANDLE process, ACCESS_MASK access, HANDLE* token) {
  detail::ApiCall call("OpenProcessToken");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!token) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto target = detail::ProcessOfHandle(process);
  if (!target) return call.FailBool(ERROR_INVALID_HANDLE);
  const auto caller = sim::CurrentIdentity();
  // Another account's token is open to LocalSystem only.
  if (target->identity.sid != caller.sid && !detail::HoldsPrivilege(caller, "SeTcbPrivilege"))
    return call.FailBool(ERROR_ACCESS_DENIED);
  *token = detail::NewToken(target->identity, access, TokenPrimary,
                            "process:" + std::to_string(target->pid), "OpenProcessToken");
  call.SetSubject("process:" + std::to_string(target->pid));
  return call.Return(TRUE);
}

namespace {

// Lays out a structure followed by the SIDs it points to, as the platform returns them.
class InfoBuffer {
 public:
  // The head is zero-filled and reserves the place of the fixed structure, which is written after
  // the SIDs are in.
  InfoBuffer(size_t head) : bytes_(head) {}
  // Appends a SID and returns its offset.
  size_t AddSid(const std::string& text) {
    const auto raw = detail::SidFromString(text);
    // The offset is the length before the SID is appended. After a head of 16 bytes the first SID
    // starts at 16; if it is 16 bytes long, the next starts at 32.
    const size_t offset = bytes_.size();
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return offset;
  }
  // Addresses into the data must be taken after the last AddSid, since an insertion may move the
  // bytes.
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// `known` tells a class that is not modelled from a result. For classes with SIDs the bytes are
// not yet usable: each pointer field holds an offset until FixSidPointers has run on the caller's
// copy.
std::vector<uint8_t> QueryToken(const detail::TokenObject& token, TOKEN_INFORMATION_CLASS cls,
                                bool& known) {
  known = true;
  const auto& id = token.identity;
  auto scalar = [](DWORD v) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
  };
  switch (cls) {
    case TokenUser:
    case TokenIntegrityLevel: {
      InfoBuffer buffer(sizeof(SID_AND_ATTRIBUTES));
      const size_t offset =
          buffer.AddSid(cls == TokenUser ? id.sid : "S-1-16-" + std::to_string(id.integrity));
      auto& bytes = buffer.bytes();
      // The pointer starts as null and is overwritten by the offset, which fits because the SID
      // pointer is the first field and as wide as a size_t.
      SID_AND_ATTRIBUTES entry{nullptr, cls == TokenUser ? 0u : SE_GROUP_INTEGRITY};
      std::memcpy(bytes.data(), &entry, sizeof entry);
      // Pointers are fixed up by the caller once the bytes sit in its buffer.
      std::memcpy(bytes.data(), &offset, sizeof offset);
      return bytes;
    }
    case TokenGroups: {
      const auto groups = detail::TokenGroupSids(id);
      // TOKEN_GROUPS ends in an array declared shorter than it is used, so its size is counted
      // from the start of that array. The maximum below keeps the head at least as large as the
      // declared structure.
      const size_t head =
          offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * groups.size();
      InfoBuffer buffer(std::max(head, sizeof(TOKEN_GROUPS)));
      std::vector<size_t> offsets;
      // All SIDs go in before any entry is written, because the entries are written through an
      // address that an insertion could make stale.
      for (const auto& g : groups) offsets.push_back(buffer.AddSid(g));
      auto& bytes = buffer.bytes();
      const DWORD count = static_cast<DWORD>(groups.size());
      std::memcpy(bytes.data(), &count, 4);
      for (size_t k = 0; k < groups.size(); ++k) {
        // The integrity label that TokenGroupSids appends is marked as such; the ordinary groups
        // are mandatory and enabled.
        const DWORD attributes = groups[k].rfind("S-1-16-", 0) == 0
                                     ? SE_GROUP_INTEGRITY
                                     : SE_GROUP_MANDATORY | SE_GROUP_ENABLED;
        SID_AND_ATTRIBUTES entry{nullptr, attributes};
        uint8_t* at = bytes.data() + offsetof(TOKEN_GROUPS, Groups) + k * sizeof entry;
        std::memcpy(at, &entry, sizeof entry);
        std::memcpy(at, &offsets[k], sizeof(size_t));
      }
      return bytes;
    }
    case TokenSessionId:
      return scalar(id.session);
    case TokenUIAccess:
      return scalar(id.uiAccess ? 1 : 0);
    case TokenElevation:
      // LocalSystem counts as elevated even when its identity does not carry the flag, in line
      // with the groups it gets by default.
      return scalar(id.elevated || id.sid == "S-1-5-18" ? 1 : 0);
    case TokenType:
      return scalar(token.type);
    case TokenImpersonationLevel:
      return scalar(token.level);
    default:
      known = false;
      return {};
  }
}

// Turns the SID offsets QueryToken left in SID_AND_ATTRIBUTES entries into pointers.
void FixSidPointers(TOKEN_INFORMATION_CLASS cls, uint8_t* base) {
  // Offsets count from the start of the result, so `base` must be the caller's buffer. memcpy is
  // used because that buffer need not be aligned. Running this twice on one buffer would take
  // pointers for offsets.
  auto fix = [base](uint8_t* entry) {
    size_t offset;
    std::memcpy(&offset, entry, sizeof offset);
    PSID sid = base + offset;
    std::memcpy(entry, &sid, sizeof sid);
  };
  if (cls == TokenUser || cls == TokenIntegrityLevel) fix(base);
  if (cls == TokenGroups) {
    DWORD count;
    // The count is the first field of TOKEN_GROUPS, as QueryToken wrote it.
    std::memcpy(&count, base, 4);
    for (DWORD k = 0; k < count; ++k)
      fix(base + offsetof(TOKEN_GROUPS, Groups) + k * sizeof(SID_AND_ATTRIBUTES));
  }
}

}  // namespace

BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size,
                         DWORD* returned) {
  detail::ApiCall call("GetTokenInformation", {}, "class " + std::to_string(cls));
  // The token is looked up before the fault check so that its origin is known as the subject by
  // then; a bad handle is reported only after that check.
  auto token = Token(handle);
  if (token) call.SetSubject(token->origin);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!token) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!(token->access & TOKEN_QUERY)) return call.FailBool(ERROR_ACCESS_DENIED);
  if (!returned) return call.FailBool(ERROR_NOACCESS);
  if (cls == TokenImpersonationLevel && token->type != TokenImpersonation)
    return call.FailBool(ERROR_INVALID_PARAMETER);
  // Handled apart from QueryToken because the answer is a new handle, not a copy of stored data.
  // The caller has to close it.
  if (cls == TokenLinkedToken) {
    // Only a token that was filtered has an elevated counterpart.
    if (!token->identity.uacFiltered) return call.FailBool(ERROR_NO_SUCH_LOGON_SESSION);
    *returned = sizeof(TOKEN_LINKED_TOKEN);
    // Comes before the token is made, so a call that just asks for the size leaves no handle open.
    if (!info || size < sizeof(TOKEN_LINKED_TOKEN)) return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
    sim::Identity elevated = token->identity;
    elevated.uacFiltered = false;
    elevated.elevated = true;
    elevated.integrity = sim::kIntegrityHigh;
    // An empty list gains the administrators through the elevated flag in TokenGroupSids. Adding
    // the group to an empty list would turn it into an explicit one and drop the other defaults.
    if (!elevated.groups.empty()) elevated.groups.push_back("S-1-5-32-544");
    // A caller with the TCB privilege gets a primary token; others get an impersonation token,
    // limited below to the identification level.
    const bool tcb = detail::HoldsPrivilege(sim::CurrentIdentity(), "SeTcbPrivilege");
    TOKEN_LINKED_TOKEN linked{detail::NewToken(elevated, TOKEN_ALL_ACCESS,
                                               tcb ? TokenPrimary : TokenImpersonation,
                                               token->origin, "GetTokenInformation")};
    if (!tcb) Token(linked.LinkedToken)->level = SecurityIdentification;
    std::memcpy(info, &linked, sizeof linked);
    return call.Return(TRUE);
  }
  bool known = false;
  auto bytes = QueryToken(*token, cls, known);
  if (!known) {
    call.Unmodelled("class " + std::to_string(cls));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  *returned = static_cast<DWORD>(bytes.size());
  // The needed size has already been stored, so a first call with no buffer tells the caller how
  // much to allocate.
  if (!info || size < bytes.size()) return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(info, bytes.data(), bytes.size());
  // Must follow the copy: the pointers have to refer to the SIDs in the caller's buffer, not to
  // the local vector that is about to go.
  FixSidPointers(cls, static_cast<uint8_t*>(info));
  return call.Return(TRUE);
}

// Each class checks the buffer size, the token's access and, where needed, the caller's privilege
// before it writes, so a refused call leaves the token as it was.
BOOL SetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size) {
  detail::ApiCall call("SetTokenInformation", {}, "class " + std::to_string(cls));
  auto token = Token(handle);
  if (token) call.SetSubject(token->origin);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!token) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!info) return call.FailBool(ERROR_NOACCESS);
  switch (cls) {
    case TokenSessionId: {
      if (size < sizeof(DWORD)) return call.FailBool(ERROR_BAD_LENGTH);
      // Both rights are required, and the caller's process must hold the TCB privilege besides.
      if (!(token->access & TOKEN_ADJUST_SESSIONID) || !(token->access & TOKEN_ADJUST_DEFAULT))
        return call.FailBool(ERROR_ACCESS_DENIED);
      if (!detail::HoldsPrivilege(sim::CurrentIdentity(), "SeTcbPrivilege"))
        return call.FailBool(ERROR_PRIVILEGE_NOT_HELD);
      std::memcpy(&token->identity.session, info, sizeof(DWORD));
      return call.Return(TRUE);
    }
    case TokenUIAccess: {
      if (size < sizeof(DWORD)) return call.FailBool(ERROR_BAD_LENGTH);
      if (!(token->access & TOKEN_ADJUST_DEFAULT)) return call.FailBool(ERROR_ACCESS_DENIED);
      if (!detail::HoldsPrivilege(sim::CurrentIdentity(), "SeTcbPrivilege"))
        return call.FailBool(ERROR_PRIVILEGE_NOT_HELD);
      DWORD value;
      std::memcpy(&value, info, sizeof value);
      // Any nonzero value switches it on.
      token->identity.uiAccess = value != 0;
      return call.Return(TRUE);
    }
    case TokenIntegrityLevel: {
      if (!(token->access & TOKEN_ADJUST_DEFAULT)) return call.FailBool(ERROR_ACCESS_DENIED);
      TOKEN_MANDATORY_LABEL label;
      // The structure must fit before it is read; whether its SID is covered by the size too is
      // checked after.
      if (size < sizeof label) return call.FailBool(ERROR_BAD_LENGTH);
      std::memcpy(&label, info, sizeof label);
      const std::string sid = detail::SidToString(label.Label.Sid);
      // The order matters: an invalid SID gives an empty text and fails the first test, so its
      // length is not asked for. The size has to cover the label and the SID together.
      if (sid.rfind("S-1-16-", 0) != 0 || size < sizeof label + GetLengthSid(label.Label.Sid) ||
          !(label.Label.Attributes & SE_GROUP_INTEGRITY))
        return call.FailBool(ERROR_INVALID_PARAMETER);
      // Skips the seven characters of "S-1-16-": "S-1-16-8192" gives 8192. The prefix test above
      // ensures that a number follows.
      const DWORD level = static_cast<DWORD>(std::stoul(sid.substr(7)));
      // Raising the level needs TCB; lowering it does not.
      if (level > token->identity.integrity &&
          !detail::HoldsPrivilege(sim::CurrentIdentity(), "SeTcbPrivilege"))
        return call.FailBool(ERROR_PRIVILEGE_NOT_HELD);
      token->identity.integrity = level;
      return call.Return(TRUE);
    }
    default:
      call.Unmodelled("class " + std::to_string(cls));
      return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
}

namespace {

// A copy of the token; `access` 0 keeps the source's access.
BOOL Duplicate(const char* api, HANDLE handle, ACCESS_MASK access,
               SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* result) {
  // Both public forms end here and pass their own name for the log. The new token has its own copy
  // of the identity and keeps the origin, so a later change to one does not show in the other.
  detail::ApiCall call(api);
  auto token = Token(handle);
  if (token) call.SetSubject(token->origin);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!token) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!result) return call.FailBool(ERROR_INVALID_PARAMETER);
  if (!(token->access & TOKEN_DUPLICATE)) return call.FailBool(ERROR_ACCESS_DENIED);
  if (type != TokenPrimary && type != TokenImpersonation)
    return call.FailBool(ERROR_INVALID_PARAMETER);
  *result =
      detail::NewToken(token->identity, access ? access : token->access, type, token->origin, api);
  // NewToken takes no level, so it is set on the finished token. It is stored for a primary token
  // too, where GetTokenInformation refuses to report it.
  Token(*result)->level = level;
  return call.Return(TRUE);
}

}  // namespace

BOOL DuplicateTokenEx(HANDLE handle, ACCESS_MASK access, const SECURITY_ATTRIBUTES*,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* result) {
  return Duplicate("DuplicateTokenEx", handle, access, level, type, result);
}

BOOL DuplicateToken(HANDLE handle, SECURITY_IMPERSONATION_LEVEL level, HANDLE* result) {
  // This older form takes neither access nor type: the source's access is kept and the result is
  // an impersonation token.
  return Duplicate("DuplicateToken", handle, 0, level, TokenImpersonation, result);
}

BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, LUID* luid) {
  const std::string narrow = detail::ToUtf8(detail::FromWide(name));
  detail::ApiCall call("LookupPrivilegeValueW", narrow);
  if (auto code = call.Fault()) return call.FailBool(*code);
  // A null system name means the local machine, the one case modelled.
  if (system) {
    call.Unmodelled("remote system");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto& luids = detail::PrivilegeLuids();
  // The name must match exactly, case included.
  auto it = luids.find(narrow);
  if (it == luids.end()) return call.FailBool(ERROR_NO_SUCH_PRIVILEGE);
  if (!luid) return call.FailBool(ERROR_INVALID_PARAMETER);
  *luid = LUID{it->second, 0};
  return call.Return(TRUE);
}

BOOL AdjustTokenPrivileges(HANDLE handle, BOOL disableAll, const TOKEN_PRIVILEGES* newState, DWORD,
                           TOKEN_PRIVILEGES* previous, DWORD* returned) {
  detail::ApiCall call("AdjustTokenPrivileges");
  auto token = Token(handle);
  if (token) call.SetSubject(token->origin);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!token) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!(token->access & TOKEN_ADJUST_PRIVILEGES)) return call.FailBool(ERROR_ACCESS_DENIED);
  // Neither disabling nor reporting the former state is modelled, so a caller that passes either
  // output pointer is refused, even when it also passes a valid new state.
  if (disableAll || previous || returned) {
    call.Unmodelled("disabling or previous state");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!newState) return call.FailBool(ERROR_INVALID_PARAMETER);
  // As on the platform: success, with ERROR_NOT_ALL_ASSIGNED when the token lacks one.
  bool all = true;
  // Checks the request without changing the token, as holding a privilege is all that
  // HoldsPrivilege looks at. The requested attributes are not read.
  for (DWORD k = 0; k < newState->PrivilegeCount; ++k) {
    const DWORD luid = newState->Privileges[k].Luid.LowPart;
    std::string name;
    for (const auto& [n, v] : detail::PrivilegeLuids())
      if (v == luid) name = n;
    // A number outside the table ends the call, unlike a known privilege that the token lacks,
    // which merely clears `all`.
    if (name.empty()) return call.FailBool(ERROR_NO_SUCH_PRIVILEGE);
    if (!detail::HoldsPrivilege(token->identity, name)) all = false;
  }
  SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return call.Return(TRUE);
}

BOOL CheckTokenMembership(HANDLE handle, PSID sid, BOOL* isMember) {
  detail::ApiCall call("CheckTokenMembership", detail::SidToString(sid));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!isMember || !detail::SidValid(sid)) return call.FailBool(ERROR_INVALID_PARAMETER);
  sim::Identity id;
  // Without a handle the question is about the calling thread, so an impersonated identity counts
  // here. A given handle must be an impersonation token, even if a primary one would name the same
  // account.
  if (handle) {
    auto token = Token(handle);
    if (!token) return call.FailBool(ERROR_INVALID_HANDLE);
    if (token->type != TokenImpersonation) return call.FailBool(ERROR_NO_IMPERSONATION_TOKEN);
    id = token->identity;
  } else {
    id = detail::EffectiveIdentity();
  }
  // The account's own SID counts as a member as well as its groups. TokenGroupSids includes the
  // integrity label, so asking for that SID also answers TRUE.
  const std::string text = detail::SidToString(sid);
  const auto groups = detail::TokenGroupSids(id);
  *isMember = text == id.sid || std::find(groups.begin(), groups.end(), text) != groups.end();
  return call.Return(TRUE);
}

BOOL ImpersonateLoggedOnUser(HANDLE handle) {
  detail::ApiCall call("ImpersonateLoggedOnUser");
  auto token = Token(handle);
  if (token) call.SetSubject(token->origin);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!token) return call.FailBool(ERROR_INVALID_HANDLE);
  // Query access is needed in both cases. A primary token must also allow duplication, while an
  // impersonation token must allow impersonation.
  if (!(token->access & TOKEN_QUERY) ||
      !(token->access & (token->type == TokenPrimary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE)))
    return call.FailBool(ERROR_ACCESS_DENIED);
  // A copy, so closing the handle or changing the token later does not affect the thread. It
  // replaces an earlier impersonation; there is no stack to return to.
  detail::tImpersonated = token->identity;
  return call.Return(TRUE);
}

BOOL ImpersonateAnonymousToken(HANDLE thread) {
  detail::ApiCall call("ImpersonateAnonymousToken");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (thread != GetCurrentThread()) {
    call.Unmodelled("another thread");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  // Starts from the process's identity, so fields not set below, such as the session, carry over.
  sim::Identity anonymous = sim::CurrentIdentity();
  anonymous.sid = "S-1-5-7";
  anonymous.user = "ANONYMOUS LOGON";
  anonymous.domain = "NT AUTHORITY";
  anonymous.integrity = sim::kIntegrityUntrusted;
  anonymous.elevated = false;
  // The list is not empty, so TokenGroupSids adds none of its defaults, just the untrusted
  // integrity label.
  anonymous.groups = {"S-1-1-0"};
  anonymous.privileges = {};
  detail::tImpersonated = anonymous;
  return call.Return(TRUE);
}

BOOL RevertToSelf() {
  detail::ApiCall call("RevertToSelf");
  if (auto code = call.Fault()) return call.FailBool(*code);
  // Without an impersonation this changes nothing and the call still succeeds. After a fault
  // above, the thread keeps the identity it had taken on.
  detail::tImpersonated.reset();
  return call.Return(TRUE);
}

}  // namespace win32
