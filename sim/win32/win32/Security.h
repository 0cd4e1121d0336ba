#pragma once

// Tokens and SIDs. A token carries the identity of the process or session it came from; calls
// that need a privilege the caller's token lacks fail with ERROR_PRIVILEGE_NOT_HELD, and calls
// on a token opened without the access they need fail with ERROR_ACCESS_DENIED.
// TokenImpersonationLevel answers for impersonation tokens only (a primary token fails with
// ERROR_INVALID_PARAMETER). TokenLinkedToken answers for a token filtered by user account
// control (others fail with ERROR_NO_SUCH_LOGON_SESSION) with the elevated token: a primary
// token for a caller holding SeTcbPrivilege, else an identification-level impersonation token.

#include "win32/Types.h"

namespace win32 {

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_MANDATORY_LABEL_AUTHORITY = {{0, 0, 0, 0, 0, 16}};
constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
constexpr DWORD SECURITY_SERVICE_RID = 6;
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
constexpr DWORD SE_GROUP_MANDATORY = 0x1;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x2;
constexpr DWORD SE_GROUP_ENABLED = 0x4;
constexpr DWORD SE_GROUP_INTEGRITY = 0x20;

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
struct TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
struct TOKEN_LINKED_TOKEN {
  HANDLE LinkedToken;
};
struct LUID {
  DWORD LowPart;
  LONG HighPart;
  friend bool operator==(const LUID&, const LUID&) = default;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenType = 8,
  TokenImpersonationLevel = 9,
  TokenSessionId = 12,
  TokenElevationType = 18,
  TokenLinkedToken = 19,
  TokenElevation = 20,
  TokenIntegrityLevel = 25,
  TokenUIAccess = 26,
};
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };
enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};
enum WELL_KNOWN_SID_TYPE {
  WinWorldSid = 1,
  WinInteractiveSid = 11,
  WinServiceSid = 12,
  WinAuthenticatedUserSid = 17,
  WinLocalSystemSid = 22,
  WinBuiltinDomainSid = 25,
  WinBuiltinAdministratorsSid = 26,
  WinBuiltinUsersSid = 27,
};

constexpr ACCESS_MASK TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr ACCESS_MASK TOKEN_DUPLICATE = 0x0002;
constexpr ACCESS_MASK TOKEN_IMPERSONATE = 0x0004;
constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
constexpr ACCESS_MASK TOKEN_QUERY_SOURCE = 0x0010;
constexpr ACCESS_MASK TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr ACCESS_MASK TOKEN_ADJUST_GROUPS = 0x0040;
constexpr ACCESS_MASK TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr ACCESS_MASK TOKEN_ADJUST_SESSIONID = 0x0100;
constexpr ACCESS_MASK TOKEN_ALL_ACCESS = 0x000F01FF;

// Privilege names.
inline constexpr WCHAR SE_TCB_NAME[] = u"SeTcbPrivilege";
inline constexpr WCHAR SE_INCREASE_QUOTA_NAME[] = u"SeIncreaseQuotaPrivilege";
inline constexpr WCHAR SE_ASSIGNPRIMARYTOKEN_NAME[] = u"SeAssignPrimaryTokenPrivilege";
inline constexpr WCHAR SE_IMPERSONATE_NAME[] = u"SeImpersonatePrivilege";
inline constexpr WCHAR SE_SHUTDOWN_NAME[] = u"SeShutdownPrivilege";
inline constexpr WCHAR SE_DEBUG_NAME[] = u"SeDebugPrivilege";
inline constexpr WCHAR SE_CHANGE_NOTIFY_NAME[] = u"SeChangeNotifyPrivilege";

// SIDs.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid);
PVOID FreeSid(PSID sid);
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size);
BOOL EqualSid(PSID a, PSID b);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
// The SID is released with LocalFree.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);
// The text is released with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid);
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
// Fails with ERROR_INSUFFICIENT_BUFFER when `size` bytes cannot hold the SID.
BOOL CopySid(DWORD size, PSID destination, PSID source);

// Tokens.
BOOL OpenProcessToken(HANDLE process, ACCESS_MASK access, HANDLE* token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD size,
                         DWORD* returned);
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD size);
BOOL DuplicateTokenEx(HANDLE token, ACCESS_MASK access, const SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* result);
// An impersonation token with the source token's access.
BOOL DuplicateToken(HANDLE token, SECURITY_IMPERSONATION_LEVEL level, HANDLE* result);
BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, LUID* luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* newState,
                           DWORD size, TOKEN_PRIVILEGES* previous, DWORD* returned);
// A null token checks the calling thread's impersonation token, else the process token.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember);

// The calling thread acts as the token's user (GetUserNameW, CheckTokenMembership with a null
// token, the account look-ups) until RevertToSelf.
BOOL ImpersonateLoggedOnUser(HANDLE token);
// The calling thread (only GetCurrentThread() is modelled) acts as ANONYMOUS LOGON until
// RevertToSelf.
BOOL ImpersonateAnonymousToken(HANDLE thread);
BOOL RevertToSelf();

}  // namespace win32
