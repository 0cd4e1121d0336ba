#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/Types.h"
#include "zarn/base/Logger.h"

namespace zarn {

// The separator of file paths on this system.
inline constexpr char16_t kPathSeparator = u'/';

// The user's temporary directory with its trailing separator, or empty text (logged).
std::string GetTempDirectory();
// Creates an empty file "zarn-<uuid>.tmp" in the temporary directory and stores its path;
// the caller deletes it.
bool CreateTempFile(std::string& path);

// Quotes one argument so that the platform's command-line splitting gives it back unchanged.
std::string QuoteCommandLineArgument(const std::string& argument);

struct CommandLine {
  std::u16string applicationName;
  std::u16string commandLine;
};
// The program path with each "/" replaced by `separator` is the application name; the command
// line is that path in double quotes followed by the quoted arguments, each after one space.
CommandLine BuildCommandLine(const std::string& program, const std::vector<std::string>& arguments,
                             char16_t separator = kPathSeparator);

// Starts the program; with `wait`, returns once it ended and stores its exit code. The child's
// process id goes to `processId`; with `process`, the caller gets the process handle and closes
// it (else it is closed here).
bool RunProcess(const std::string& program, const std::vector<std::string>& arguments, bool wait,
                uint32_t* exitCode = nullptr, bool showWindow = false,
                uint32_t* processId = nullptr, win32::HANDLE* process = nullptr);
// The command line the process was started with, from the process table; nothing when it
// cannot be read (also once the process ended).
std::optional<std::u16string> ProcessCommandLine(uint32_t processId);
// Ends the process `processId` only while its command line is still `commandLine` (not a later
// process that got the same id). True when it ended it.
bool TerminateProcessWithCommandLine(uint32_t processId, const std::u16string& commandLine,
                                     uint32_t exitCode);

// The executable's full path.
std::string GetModuleFilePath();
// The folder of the library that holds this code (the core), without a trailing separator;
// empty when the system cannot tell. Libraries shipped beside the core are loaded from here by
// full path, never found through the search path.
std::u16string GetCoreFolder();

// Starts the program with the token of the desktop shell's process.
bool RunProcessAsShellUser(const std::string& program, const std::vector<std::string>& arguments);

// Integrity levels for the processes started in a session: indices into the level table.
enum IntegrityIndex : int {
  kIntegritySystem = 0,
  kIntegrityHigh = 1,
  kIntegrityMedium = 2,
  kIntegrityLow = 3,
  kIntegrityKeep = 4,
};
// Starts the program with a primary copy of `token` moved to the session, at the integrity
// level (kIntegrityKeep: the token's own), optionally with UI access, on "winsta0\default".
// The child's process id goes to `processId`, its handle (the caller closes it) to `process`.
bool CreateProcessWithTokenInSession(const std::string& program,
                                     const std::vector<std::string>& arguments, win32::HANDLE token,
                                     uint32_t sessionId, int integrityIndex, bool uiAccess,
                                     uint32_t* processId = nullptr,
                                     win32::HANDLE* process = nullptr);
// Starts the program as the user signed in to the session.
bool RunProcessAsSessionUser(const std::string& program, const std::vector<std::string>& arguments,
                             uint32_t sessionId);
// Starts the program in the session under this process's own account; the child's process id
// goes to `processId`, its handle (the caller closes it) to `process`.
bool CreateProcessAsUserInSession(uint32_t sessionId, const std::string& program,
                                  const std::vector<std::string>& arguments, int integrityIndex,
                                  bool uiAccess, uint32_t* processId = nullptr,
                                  win32::HANDLE* process = nullptr);

// Whether the process token's groups say service (SERVICE before INTERACTIVE, or neither).
bool IsRunningAsService();
// An export of a DLL loaded by full path from the system directory; null when any step fails.
win32::FARPROC LoadSystemLibraryProc(const char* functionName, const std::u16string& dllName);
bool RaiseProcessPriority();
// Hands the heap's free pages back to the system. The allocator keeps what a burst freed for
// reuse; after a burst that one peer caused has ended, the process shrinks back with this.
void ReleaseFreedMemory();
// Whether the input desktop is the logon desktop ("winlogon"); an input desktop that cannot
// be opened for lack of access counts as the logon desktop.
bool IsInputDesktopLogon(Logger::LogComponent& log);

}  // namespace zarn
