#pragma once

// Accounts and logon. The machine's accounts live in accounts.json under the root: local users
// and groups of this computer and, once the machine is joined to a domain, users of that domain.
// Passwords are kept only as salted PBKDF2 hashes. The built-in groups (Administrators, Users,
// Guests, Remote Desktop Users), the well-known principals (Everyone, NT AUTHORITY\...) and the
// signed-in users of the session table are always known. Until tests add accounts the machine
// has the console session's "User" (member of Administrators and Users, no password).

#include "win32/Security.h"
#include "win32/Types.h"

namespace win32 {

constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

struct QUOTA_LIMITS;

// A logon with the user's password: the new primary token, or FALSE with ERROR_LOGON_FAILURE
// (unknown account or wrong password), ERROR_ACCOUNT_LOCKED_OUT, ERROR_ACCOUNT_DISABLED,
// ERROR_PASSWORD_EXPIRED or ERROR_PASSWORD_MUST_CHANGE. The domain "." or the computer's name
// means the local accounts; an empty domain with a name holding "@" is a user principal name; an
// empty domain otherwise tries the local accounts, then the joined domain. An administrator's
// token is filtered by user account control and linked to the elevated one. Only interactive and
// network logons with the default provider are modelled, and LogonUserExExW only without the
// optional group, logon SID, profile and quota arguments. LogonUserExExW is also exported by
// "advapi32.dll" through the loader.
BOOL LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonType,
                DWORD logonProvider, HANDLE* token);
BOOL LogonUserExExW(LPWSTR user, LPWSTR domain, LPWSTR password, DWORD logonType,
                    DWORD logonProvider, TOKEN_GROUPS* tokenGroups, HANDLE* token, PSID* logonSid,
                    PVOID* profileBuffer, DWORD* profileLength, QUOTA_LIMITS* quotaLimits);

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
};

// Only the local system (a null system name) is modelled. `sidSize` counts bytes,
// `domainSize` characters; with a buffer too small both receive what is needed (the domain with
// its terminator) and the call fails with ERROR_INSUFFICIENT_BUFFER. An unknown name fails with
// ERROR_NONE_MAPPED. The empty name is the built-in domain (S-1-5-32).
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, DWORD* sidSize,
                        LPWSTR domain, DWORD* domainSize, SID_NAME_USE* use);
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, DWORD* nameSize, LPWSTR domain,
                       DWORD* domainSize, SID_NAME_USE* use);

// The calling thread's user (the impersonated one while impersonating). `size` counts
// characters with the terminator, in and out.
BOOL GetUserNameW(LPWSTR buffer, DWORD* size);

enum EXTENDED_NAME_FORMAT {
  NameUnknown = 0,
  NameSamCompatible = 2,
  NameDisplay = 3,
};
// NameDisplay (ERROR_NONE_MAPPED for an account without a display name) and NameSamCompatible;
// `size` counts characters: out, the length without the terminator, or the size needed with it
// and ERROR_MORE_DATA.
BOOLEAN GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, ULONG* size);

// Network management.
using NET_API_STATUS = DWORD;
constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS NERR_UserNotFound = 2221;
constexpr DWORD LG_INCLUDE_INDIRECT = 0x1;
constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;

struct LOCALGROUP_USERS_INFO_0 {
  LPWSTR lgrui0_name;
};

// The local groups of "name" or "domain\name" on the local computer (a null server), level 0.
// A domain that is neither this computer nor the joined domain fails with ERROR_NO_SUCH_DOMAIN.
// The buffer is released with NetApiBufferFree.
NET_API_STATUS NetUserGetLocalGroups(LPCWSTR serverName, LPCWSTR userName, DWORD level, DWORD flags,
                                     LPBYTE* buffer, DWORD preferredMaxLength, DWORD* entriesRead,
                                     DWORD* totalEntries);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

}  // namespace win32
