/*
 * Starts, checks and ends processes through Win32 calls and answers a few questions about the
 * system around them. The three ways to start one build their text with BuildCommandLine and
 * differ in the token the child gets: RunProcess passes on the caller's, RunProcessAsShellUser a
 * copy of the desktop shell's, and the session functions hand a token to
 * CreateProcessWithTokenInSession, which adapts a copy of it. Failures come back as false, empty
 * or null. ScopedHandle and the deleters below own what the longer functions acquire, so an early
 * return releases it. The state kept between calls is two log components and one looked-up
 * function pointer, each set on first use.
 */
#include "zarn/base/ProcessHelpers.h"

#include <malloc.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "win32/Windows.h"
#include "zarn/base/ScopedHandle.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/Uuid.h"

namespace zarn {
namespace {

// C++ runs the initialiser once even when several threads get here together. The static is a raw
// pointer to a heap object, so no destructor runs for it at exit.
Logger::LogComponent& TempLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const log =
      new LogComponentPtr(Logger::Instance()->CreateComponent("fstmp", {}));
  return **log;
}

Logger::LogComponent& ProcessLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const log =
      new LogComponentPtr(Logger::Instance()->CreateComponent("ps", {}));
  return **log;
}

// The deleters differ because each kind of memory must go back to the call family it came from:
// SIDs from AllocateAndInitializeSid go to FreeSid.
struct SidFreer {
  void operator()(void* sid) const { win32::FreeSid(sid); }
};
// ConvertStringSidToSidW allocates its SID with LocalAlloc, so FreeSid would be the wrong call for
// it.
struct LocalFreer {
  void operator()(void* memory) const { win32::LocalFree(static_cast<win32::HLOCAL>(memory)); }
};
struct EnvironmentFreer {
  void operator()(void* block) const { win32::DestroyEnvironmentBlock(block); }
};

// Hands the started process's handle to the caller that asked for it, else closes it.
void HandOverProcess(win32::HANDLE started, win32::HANDLE* process) {
  if (process) {
    *process = started;
  } else {
    // Closing the handle does not end the process, it only gives up this reference to it.
    win32::CloseHandle(started);
  }
}

// Closes the handles a successful process start returned, but for the process handle when the
// caller asked for it.
void CloseProcessInformation(const win32::PROCESS_INFORMATION& info,
                             win32::HANDLE* process = nullptr) {
  // The thread handle is a reference of its own that no caller gets, so it is closed in either
  // case.
  win32::CloseHandle(info.hThread);
  HandOverProcess(info.hProcess, process);
}

// Indexed by IntegrityIndex 0 to 3, so the order must follow the enum: kIntegrityMedium is 2 and
// gives S-1-16-8192. kIntegrityKeep (4) has no entry and must be sorted out before the lookup.
const char* const kIntegritySids[] = {"S-1-16-16384", "S-1-16-12288", "S-1-16-8192", "S-1-16-4096"};

}  // namespace

std::string GetTempDirectory() {
  win32::WCHAR buffer[1040];
  const win32::DWORD n = win32::GetTempPathW(1040, buffer);
  // Zero means failure, and for a buffer that is too small the call returns the size it needs.
  // Both end here, and so does a path longer than MAX_PATH, although the buffer could hold it.
  if (n == 0 || n > win32::MAX_PATH) {
    TempLog().Log(Logger::Error, "GetTempPath failed: {}", win32::GetLastError());
    return {};
  }
  return WideToUtf8({buffer, n});
}

// The caller's path is changed only on success.
bool CreateTempFile(std::string& path) {
  const std::string dir = GetTempDirectory();
  if (dir.empty()) return false;
  // The directory already ends with its separator.
  const std::string file = fmt::format("{}zarn-{}.tmp", dir, CreateUuidString());
  // Share mode 0 lets nobody else open the file while this handle is open. CREATE_ALWAYS would
  // empty an existing file, so it is the UUID in the name that keeps two temporary files apart.
  const win32::HANDLE handle =
      win32::CreateFileW(Utf8ToWide(file).c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                         nullptr, win32::CREATE_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == win32::INVALID_HANDLE_VALUE) {
    TempLog().Log(Logger::Error, "CreateFile failed for temp file: path:{}, error:{}", file,
                  win32::GetLastError());
    return false;
  }
  // Must be closed before the path is handed out, as the share mode would make the caller's own
  // open fail.
  win32::CloseHandle(handle);
  path = file;
  return true;
}

// Follows the splitting rule of the Microsoft C runtime: backslashes are plain characters unless a
// double quote comes after them.
std::string QuoteCommandLineArgument(const std::string& argument) {
  // Empty text may not take this shortcut: unquoted it would vanish from the line and move the
  // later arguments up. A backslash at the end needs no care here, since no closing quote follows
  // it.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
    return argument;
  std::string out = "\"";
  // Each round takes a run of backslashes and the one character after it. The end is tested
  // inside, after the run is counted, because a run at the very end needs its own treatment.
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      // Doubled, so the closing quote stays a quote.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (argument[i] == '"') {
      // Doubling keeps the run itself and the extra backslash makes the quote a literal one: one
      // backslash before a quote becomes 1 * 2 + 1 = 3.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      // No quote follows, so the run stays as it is and a path such as c:\x y keeps its single
      // backslash.
      out.append(backslashes, '\\');
      out += argument[i];
    }
  }
  out += '"';
  return out;
}

CommandLine BuildCommandLine(const std::string& program, const std::vector<std::string>& arguments,
                             char16_t separator) {
  CommandLine result;
  result.applicationName = Utf8ToWide(program);
  // Only the program path is converted. Arguments keep their slashes, since options such as /x
  // begin with one. With the default separator the loop changes nothing.
  for (auto& c : result.applicationName)
    if (c == u'/') c = separator;
  std::string line;
  for (const auto& argument : arguments) line += " " + QuoteCommandLineArgument(argument);
  // The path is quoted even without spaces, so that it always arrives as the child's first word.
  // With a backslash as separator, C:/x/y.exe and the argument a b give "C:\x\y.exe" "a b".
  result.commandLine = u"\"" + result.applicationName + u"\"" + Utf8ToWide(line);
  return result;
}

// True means that the program started, whatever exit code it returned; the outputs stay untouched
// when the start fails.
bool RunProcess(const std::string& program, const std::vector<std::string>& arguments, bool wait,
                uint32_t* exitCode, bool showWindow, uint32_t* processId,
                win32::HANDLE* process) {
  CommandLine command = BuildCommandLine(program, arguments);
  win32::STARTUPINFOW startup{};
  // The system reads the structure by this size; the zeroed rest asks for default settings.
  startup.cb = sizeof startup;
  win32::PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, hence data() of a local string instead of a
  // constant. FALSE keeps this process's inheritable handles from the child.
  if (!win32::CreateProcessW(command.applicationName.c_str(), command.commandLine.data(), nullptr,
                             nullptr, win32::FALSE, showWindow ? 0 : win32::CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &info)) {
    ProcessLog().Log(Logger::Trace, "Could not create process: 0x{:x}", win32::GetLastError());
    return false;
  }
  win32::CloseHandle(info.hThread);
  if (processId) *processId = info.dwProcessId;
  if (wait) {
    // There is no time limit, so the calling thread is blocked for as long as the child runs.
    win32::WaitForSingleObject(info.hProcess, win32::INFINITE);
    if (exitCode) {
      win32::DWORD code = 0;
      // When the query fails, and also without wait, the caller's variable keeps its old value, so
      // it should be set to something telling before the call.
      if (win32::GetExitCodeProcess(info.hProcess, &code)) *exitCode = code;
    }
  }
  // Comes last because the wait and the exit code query need the handle that this may close.
  HandOverProcess(info.hProcess, process);
  return true;
}

std::string GetModuleFilePath() {
  win32::WCHAR buffer[win32::MAX_PATH];
  // A null module stands for the executable of the process, which differs from what GetCoreFolder
  // reports when this code is in a library.
  const win32::DWORD n = win32::GetModuleFileNameW(nullptr, buffer, win32::MAX_PATH);
  return WideToUtf8({buffer, n});
}

std::u16string GetCoreFolder() {
  win32::HMODULE module = nullptr;
  // With the first flag the name argument is read as an address, and the address of this function
  // lies in the module wanted. The second flag leaves the reference count alone, so no FreeLibrary
  // is owed.
  if (!win32::GetModuleHandleExW(win32::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     win32::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<win32::LPCWSTR>(&GetCoreFolder), &module))
    return {};
  win32::WCHAR buffer[win32::MAX_PATH];
  const win32::DWORD n = win32::GetModuleFileNameW(module, buffer, win32::MAX_PATH);
  // A result equal to the buffer size means that the path was cut off, and its last separator
  // could then name the wrong folder.
  if (n == 0 || n >= win32::MAX_PATH) return {};
  const std::u16string path(buffer, n);
  const size_t separator = path.rfind(kPathSeparator);
  // For a library directly under the root the separator is at 0 and the folder text would be
  // empty, which callers read as unknown anyway.
  if (separator == std::u16string::npos || separator == 0) return {};
  return path.substr(0, separator);
}

// Goes from the shell's window to its process, then to that process's token, and starts the
// program with a primary copy of it. Each failed step returns before anything is started.
bool RunProcessAsShellUser(const std::string& program, const std::vector<std::string>& arguments) {
  using CreateWithToken = decltype(&win32::CreateProcessWithTokenW);
  // Looked up at run time, so a system without this export gives a logged failure here instead of
  // keeping the whole module from loading.
  const auto createWithToken = reinterpret_cast<CreateWithToken>(
      LoadSystemLibraryProc("CreateProcessWithTokenW", u"advapi32.dll"));
  if (!createWithToken) {
    // Starting the program plainly would give it the caller's (the service's) rights.
    ProcessLog().Log(Logger::Error, "CreateProcessWithTokenW not available: 0x{:x}",
                     win32::GetLastError());
    return false;
  }

  ScopedHandle processToken;
  if (!win32::OpenProcessToken(win32::GetCurrentProcess(), win32::TOKEN_ADJUST_PRIVILEGES,
                               processToken.receive())) {
    ProcessLog().Log(Logger::Error, "OpenProcessToken failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  win32::TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = win32::SE_PRIVILEGE_ENABLED;
  // The lookup has to come first, as it fills in the LUID that the second call uses; that number
  // is only fixed until the system restarts, so it cannot be a constant. The privilege is enabled
  // for the whole process and stays so after this function returns.
  if (!win32::LookupPrivilegeValueW(nullptr, win32::SE_INCREASE_QUOTA_NAME,
                                    &privileges.Privileges[0].Luid) ||
      !win32::AdjustTokenPrivileges(processToken.get(), win32::FALSE, &privileges, 0, nullptr,
                                    nullptr)) {
    ProcessLog().Log(Logger::Error, "AdjustTokenPrivileges failed: 0x{:x}", win32::GetLastError());
    return false;
  }

  const win32::HWND shell = win32::GetShellWindow();
  if (!shell) {
    ProcessLog().Log(Logger::Error, "Could not get shell hwnd");
    return false;
  }
  // The call leaves the variable alone when the window has gone in the meantime, so the 0 set here
  // is what shows the failure.
  win32::DWORD shellPid = 0;
  win32::GetWindowThreadProcessId(shell, &shellPid);
  if (shellPid == 0) {
    ProcessLog().Log(Logger::Error, "Could not get pid of desktop shell");
    return false;
  }
  ScopedHandle shellProcess(
      win32::OpenProcess(win32::PROCESS_QUERY_INFORMATION, win32::FALSE, shellPid));
  if (!shellProcess.get()) {
    ProcessLog().Log(Logger::Error, "Can't open desktop shell process: 0x{:x}",
                     win32::GetLastError());
    return false;
  }
  ScopedHandle shellToken;
  if (!win32::OpenProcessToken(shellProcess.get(), win32::TOKEN_DUPLICATE, shellToken.receive())) {
    ProcessLog().Log(Logger::Error, "Can't get process token of desktop shell: 0x{:x}",
                     win32::GetLastError());
    return false;
  }
  ScopedHandle primaryToken;
  // A process can only be started with a primary token, and CreateProcessWithTokenW wants at least
  // the query, duplicate and assign-primary rights on it. The handle to the shell's own token
  // needs no more than TOKEN_DUPLICATE.
  constexpr win32::ACCESS_MASK access = win32::TOKEN_ADJUST_SESSIONID |
                                        win32::TOKEN_ADJUST_DEFAULT | win32::TOKEN_QUERY |
                                        win32::TOKEN_DUPLICATE | win32::TOKEN_ASSIGN_PRIMARY;
  if (!win32::DuplicateTokenEx(shellToken.get(), access, nullptr, win32::SecurityImpersonation,
                               win32::TokenPrimary, primaryToken.receive())) {
    ProcessLog().Log(Logger::Error, "Could not get primary token: 0x{:x}", win32::GetLastError());
    return false;
  }

  CommandLine command = BuildCommandLine(program, arguments);
  win32::STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  win32::PROCESS_INFORMATION info{};
  if (!createWithToken(primaryToken.get(), 0, command.applicationName.c_str(),
                       command.commandLine.data(), 0, nullptr, nullptr, &startup, &info)) {
    ProcessLog().Log(Logger::Error, "CreateProcessWithTokenW failed: 0x{:x}",
                     win32::GetLastError());
    return false;
  }
  // No process pointer is passed, so both handles are closed and the child runs on unobserved.
  CloseProcessInformation(info);
  return true;
}

// All changes are made to a duplicate, so the caller's token keeps its session, level and UI
// access. The two outputs are written only after the child has started.
bool CreateProcessWithTokenInSession(const std::string& program,
                                     const std::vector<std::string>& arguments, win32::HANDLE token,
                                     uint32_t sessionId, int integrityIndex, bool uiAccess,
                                     uint32_t* processId, win32::HANDLE* process) {
  // Protects the table lookup below: 0 to 3 are entries, 4 skips the lookup, and a value such as 9
  // stops here before any handle is opened.
  if (integrityIndex < kIntegritySystem || integrityIndex > kIntegrityKeep) {
    ProcessLog().Log(Logger::Error, "Invalid integrity level index: {}", integrityIndex);
    return false;
  }
  ScopedHandle newToken;
  if (!win32::DuplicateTokenEx(token, win32::MAXIMUM_ALLOWED, nullptr,
                               win32::SecurityIdentification, win32::TokenPrimary,
                               newToken.receive())) {
    ProcessLog().Log(Logger::Error, "DuplicateTokenEx failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  void* rawEnvironment = nullptr;
  // Built from the token, so the child sees the variables of that token's user; FALSE leaves this
  // process's own variables out.
  if (!win32::CreateEnvironmentBlock(&rawEnvironment, newToken.get(), win32::FALSE)) {
    ProcessLog().Log(Logger::Error, "CreateEnvironmentBlock failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  // Takes ownership before the next step that can fail. It has to live until CreateProcessAsUserW
  // below has read the block.
  const std::unique_ptr<void, EnvironmentFreer> environment(rawEnvironment);

  win32::DWORD session = sessionId;
  // Changing a token's session takes a privilege that the system account has and ordinary users
  // lack, so for them the launch ends here.
  if (!win32::SetTokenInformation(newToken.get(), win32::TokenSessionId, &session,
                                  sizeof session)) {
    ProcessLog().Log(Logger::Error, "SetTokenInformation failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  std::unique_ptr<void, LocalFreer> integritySid;
  if (integrityIndex != kIntegrityKeep) {
    win32::PSID sid = nullptr;
    if (!win32::ConvertStringSidToSidW(Utf8ToWide(kIntegritySids[integrityIndex]).c_str(), &sid)) {
      ProcessLog().Log(Logger::Error, "ConvertStringSidToSid failed: 0x{:x}",
                       win32::GetLastError());
      return false;
    }
    // The label below only points at the SID, so its owner is declared outside this block and
    // outlives the call that reads it.
    integritySid.reset(sid);
    win32::TOKEN_MANDATORY_LABEL label{};
    label.Label.Sid = sid;
    label.Label.Attributes = win32::SE_GROUP_INTEGRITY;
    // The length covers the label and the SID it points to, not the structure alone.
    if (!win32::SetTokenInformation(newToken.get(), win32::TokenIntegrityLevel, &label,
                                    sizeof label + win32::GetLengthSid(sid))) {
      ProcessLog().Log(Logger::Error, "SetTokeInformation TIL failed: 0x{:x}",
                       win32::GetLastError());
      return false;
    }
  }
  // False does not clear the flag, it leaves the copy as it was duplicated.
  if (uiAccess) {
    win32::DWORD one = 1;
    if (!win32::SetTokenInformation(newToken.get(), win32::TokenUIAccess, &one, sizeof one)) {
      ProcessLog().Log(Logger::Error, "SetTokenInformation failed: 0x{:x}", win32::GetLastError());
      return false;
    }
  }

  CommandLine command = BuildCommandLine(program, arguments);
  // Names the interactive desktop of the session; a service's child would otherwise land on the
  // service's own desktop, where no user sees its windows. The string must live until the start
  // call returns.
  std::u16string desktop = u"winsta0\\default";
  win32::STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  win32::PROCESS_INFORMATION info{};
  // CREATE_UNICODE_ENVIRONMENT is required because CreateEnvironmentBlock returns wide text, which
  // would otherwise be read as ANSI.
  if (!win32::CreateProcessAsUserW(newToken.get(), command.applicationName.c_str(),
                                   command.commandLine.data(), nullptr, nullptr, win32::FALSE,
                                   win32::CREATE_UNICODE_ENVIRONMENT | win32::NORMAL_PRIORITY_CLASS,
                                   environment.get(), nullptr, &startup, &info)) {
    ProcessLog().Log(Logger::Error, "CreateProcessAsUser failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  if (processId) *processId = info.dwProcessId;
  CloseProcessInformation(info, process);
  return true;
}

bool RunProcessAsSessionUser(const std::string& program, const std::vector<std::string>& arguments,
                             uint32_t sessionId) {
  using QueryUserToken = decltype(&win32::WTSQueryUserToken);
  // Looked up once per process. A failed lookup is kept as well, so later calls then take the null
  // branch without trying again.
  static const QueryUserToken queryUserToken =
      reinterpret_cast<QueryUserToken>(LoadSystemLibraryProc("WTSQueryUserToken", u"Wtsapi32.dll"));
  ScopedHandle userToken;
  bool queried = false;
  if (queryUserToken) {
    queried = queryUserToken(sessionId, userToken.receive());
  } else {
    // Sets a definite error, so that the log line below does not show a code left over from some
    // earlier call.
    win32::SetLastError(win32::ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!queried) {
    ProcessLog().Log(Logger::Error, "WTSQueryUserToken failed: id:{} 0x{:x}", sessionId,
                     win32::GetLastError());
    return false;
  }
  // The user's token is taken as it is: its own integrity level and no added UI access.
  if (!CreateProcessWithTokenInSession(program, arguments, userToken.get(), sessionId,
                                       kIntegrityKeep, false)) {
    ProcessLog().Log(Logger::Error, "CPAUIS failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  return true;
}

// Only the session changes, not the account: a service running as the system account gets a child
// that is the system account too, but on the user's desktop.
bool CreateProcessAsUserInSession(uint32_t sessionId, const std::string& program,
                                  const std::vector<std::string>& arguments, int integrityIndex,
                                  bool uiAccess, uint32_t* processId, win32::HANDLE* process) {
  ScopedHandle token;
  // The right to duplicate is enough, as the changes are made through the copy's own handle.
  if (!win32::OpenProcessToken(win32::GetCurrentProcess(), win32::TOKEN_DUPLICATE,
                               token.receive())) {
    ProcessLog().Log(Logger::Error, "OpenProcessToken failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  if (!CreateProcessWithTokenInSession(program, arguments, token.get(), sessionId, integrityIndex,
                                       uiAccess, processId, process)) {
    ProcessLog().Log(Logger::Error, "CPAUIS failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  return true;
}

namespace {

std::optional<std::u16string> CommandLineOf(win32::HANDLE process) {
  // The first call passes no buffer and is made only for the size; when it yields none, the 0 set
  // here fails the check below.
  win32::ULONG needed = 0;
  win32::NtQueryInformationProcess(process, win32::ProcessCommandLineInformation, nullptr, 0,
                                   &needed);
  if (needed < sizeof(win32::UNICODE_STRING)) return std::nullopt;
  std::vector<uint8_t> buffer(needed);
  if (win32::NtQueryInformationProcess(process, win32::ProcessCommandLineInformation, buffer.data(),
                                       needed, &needed) != win32::STATUS_SUCCESS)
    return std::nullopt;
  // The block starts with a UNICODE_STRING whose Buffer points to the characters behind it, so the
  // text is copied out before the vector is freed. Length counts bytes without a terminator: 20
  // bytes are 10 characters.
  const auto* text = reinterpret_cast<const win32::UNICODE_STRING*>(buffer.data());
  return std::u16string(text->Buffer, text->Length / sizeof(win32::WCHAR));
}

}  // namespace

std::optional<std::u16string> ProcessCommandLine(uint32_t processId) {
  // The limited right is enough for this query and is granted for more processes than the full
  // one.
  ScopedHandle process(
      win32::OpenProcess(win32::PROCESS_QUERY_LIMITED_INFORMATION, win32::FALSE, processId));
  if (!process.get()) return std::nullopt;
  return CommandLineOf(process.get());
}

bool TerminateProcessWithCommandLine(uint32_t processId, const std::u16string& commandLine,
                                     uint32_t exitCode) {
  // One handle for the check and the end: the process it names cannot change in between.
  ScopedHandle process(
      win32::OpenProcess(win32::PROCESS_TERMINATE | win32::PROCESS_QUERY_LIMITED_INFORMATION,
                         win32::FALSE, processId));
  if (!process.get()) return false;
  // An unreadable command line is nullopt, which equals no text, not even an empty one, so such a
  // process is left running.
  if (CommandLineOf(process.get()) != commandLine) return false;
  // TerminateProcess does not wait: true means that the end was set going, and the process may
  // exist a moment longer.
  return win32::TerminateProcess(process.get(), exitCode) != win32::FALSE;
}

// The groups are checked in token order and the first match decides. A failed system call answers
// false.
bool IsRunningAsService() {
  ScopedHandle token;
  if (!win32::OpenProcessToken(win32::GetCurrentProcess(), win32::TOKEN_QUERY, token.receive()))
    return false;
  std::vector<uint64_t> buffer(7);  // 50 bytes at first, aligned for the structure
  win32::DWORD needed = 0;
  // Succeeds at once for a token with few groups; otherwise the call reports the needed size, and
  // any other error gives up.
  if (!win32::GetTokenInformation(token.get(), win32::TokenGroups, buffer.data(), 50, &needed)) {
    if (win32::GetLastError() != win32::ERROR_INSUFFICIENT_BUFFER) return false;
    // Rounds the bytes up to whole 8-byte elements: 61 bytes give (61 + 7) / 8 = 8 elements, which
    // is 64 bytes.
    buffer.assign((needed + 7) / 8, 0);
    if (!win32::GetTokenInformation(token.get(), win32::TokenGroups, buffer.data(), needed,
                                    &needed))
      return false;
  }
  win32::PSID rawInteractive = nullptr, rawService = nullptr;
  // Builds S-1-5-4, and the next call S-1-5-6: one sub-authority each, so the other seven numbers
  // are ignored.
  if (!win32::AllocateAndInitializeSid(&win32::SECURITY_NT_AUTHORITY, 1,
                                       win32::SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &rawInteractive))
    return false;
  const std::unique_ptr<void, SidFreer> interactive(rawInteractive);
  if (!win32::AllocateAndInitializeSid(&win32::SECURITY_NT_AUTHORITY, 1,
                                       win32::SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &rawService))
    return false;
  const std::unique_ptr<void, SidFreer> service(rawService);

  const auto* groups = reinterpret_cast<const win32::TOKEN_GROUPS*>(buffer.data());
  for (win32::DWORD k = 0; k < groups->GroupCount; ++k) {
    if (win32::EqualSid(groups->Groups[k].Sid, interactive.get())) return false;
    if (win32::EqualSid(groups->Groups[k].Sid, service.get())) return true;
  }
  return true;
}

// On failure the system's last error is left in place, and RunProcessAsShellUser logs it.
win32::FARPROC LoadSystemLibraryProc(const char* functionName, const std::u16string& dllName) {
  win32::WCHAR directory[520];
  const win32::UINT n = win32::GetSystemDirectoryW(directory, 520);
  // A result of 520 or more is the size needed, and the buffer then holds no usable path.
  if (n == 0 || n >= 520) return nullptr;
  const std::u16string path = std::u16string(directory, n) + kPathSeparator + dllName;
  // The full path keeps the loader from searching other folders for a library of that name. The
  // module is not freed again, because the returned pointer would then lead into unloaded code.
  const win32::HMODULE module = win32::LoadLibraryW(path.c_str());
  if (!module) return nullptr;
  return win32::GetProcAddress(module, functionName);
}

bool RaiseProcessPriority() {
  if (!win32::SetPriorityClass(win32::GetCurrentProcess(), win32::ABOVE_NORMAL_PRIORITY_CLASS)) {
    ProcessLog().Log(Logger::Error, "SetPriorityClass failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  return true;
}

// The 0 asks glibc to leave no spare room at the top of the heap.
void ReleaseFreedMemory() { ::malloc_trim(0); }

bool IsInputDesktopLogon(Logger::LogComponent& log) {
  const win32::HDESK desktop = win32::OpenInputDesktop(0, win32::FALSE, win32::GENERIC_ALL);
  // Tested before the general failure below, since being refused is itself the answer here.
  if (!desktop && win32::GetLastError() == win32::ERROR_ACCESS_DENIED) {
    log.Log(Logger::Warn,
            "Could not open current input desktop - access denied, assuming it's logon");
    return true;
  }
  win32::WCHAR name[64] = {};
  win32::DWORD needed = 0;
  if (!desktop ||
      !win32::GetUserObjectInformationW(desktop, win32::UOI_NAME, name, sizeof name, &needed)) {
    log.Log(Logger::Error, "GetUserObjectInformation failed: {}", win32::GetLastError());
    // This branch is also reached without a desktop, when opening it failed for a reason other
    // than access.
    if (desktop) win32::CloseDesktop(desktop);
    return false;
  }
  win32::CloseDesktop(desktop);
  const std::u16string text(name, std::char_traits<char16_t>::length(name));
  log.Log(Logger::Debug, "Input desktop is: {}", WideToUtf8(text));
  // The length check keeps the loop inside the text and rejects longer names that merely begin
  // alike, such as winlogon2.
  if (text.size() != 8) return false;
  for (size_t k = 0; k < 8; ++k) {
    char16_t c = text[k];
    // Lowers ASCII capitals only, whatever the locale: W is 0x57, and 0x57 - 0x41 + 0x61 = 0x77 is
    // w.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != u"winlogon"[k]) return false;
  }
  return true;
}

}  // namespace zarn
