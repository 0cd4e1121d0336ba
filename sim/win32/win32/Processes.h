#pragma once

// Processes. A started process is a real child (posix_spawn of the program with the command
// line split into arguments by the platform's rules); the identity it was started with (user,
// session, integrity level, UI access) reaches it in ZARN_SIM_IDENTITY, and peers find it in
// processes/<pid>.json under the root.

#include "win32/Types.h"

namespace win32 {

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Creation flags.
constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

// CreateProcessWithTokenW logon flags.
constexpr DWORD LOGON_WITH_PROFILE = 0x1;
constexpr DWORD LOGON_NETCREDENTIALS_ONLY = 0x2;

// Process access rights.
constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
constexpr ACCESS_MASK PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x001FFFFF;

constexpr DWORD STILL_ACTIVE = 259;

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD flags, LPVOID environment, LPCWSTR currentDirectory,
                    STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInformation);
// Needs SeAssignPrimaryTokenPrivilege (LocalSystem) unless the token is the caller's own user.
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                          LPVOID environment, LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                          PROCESS_INFORMATION* processInformation);
// Needs SeImpersonatePrivilege. Also exported by "advapi32.dll" through the loader.
BOOL CreateProcessWithTokenW(HANDLE token, DWORD logonFlags, LPCWSTR applicationName,
                             LPWSTR commandLine, DWORD flags, LPVOID environment,
                             LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                             PROCESS_INFORMATION* processInformation);

// ShellExecuteExW (shellapi.h): starts a program through the shell. Only the verb "open" (or
// none) on a program file is modelled: the start goes the way CreateProcessW goes (emulated
// programs included) and is recorded with the api "ShellExecuteExW". The file may use either
// path separator. A failure returns FALSE with the error in GetLastError.
struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIconOrMonitor;
  HANDLE hProcess;
};
constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr int SW_SHOW = 5;
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

HANDLE OpenProcess(ACCESS_MASK access, BOOL inheritHandle, DWORD processId);
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
// TRUE while a debugger (a tracer) is attached to this process.
BOOL IsDebuggerPresent();

// NtQueryInformationProcess, for ProcessCommandLineInformation only: the command line the
// process was started with, as a UNICODE_STRING whose characters follow it in `information`.
// The stand-in knows the command lines of the processes it started (the process table); any
// other process answers STATUS_ACCESS_DENIED. A short buffer gives STATUS_INFO_LENGTH_MISMATCH
// and the size needed in `returnLength`.
constexpr ULONG ProcessCommandLineInformation = 60;
struct UNICODE_STRING {
  uint16_t Length;  // bytes, without a terminator
  uint16_t MaximumLength;
  LPWSTR Buffer;
};
NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG informationClass, PVOID information,
                                   ULONG length, ULONG* returnLength);

// Null module: the executable; also a shared object's module from GetModuleHandleExW. Returns the
// characters copied without the terminator; when the buffer is too small, the truncated path,
// `size`, and ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// Null name: the executable's module.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;
// Only both flags together are modelled: the module holding the address `moduleName`.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

// The environment of the token's user (UTF-16, double-null terminated), freed with
// DestroyEnvironmentBlock.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(LPVOID environment);

}  // namespace win32
