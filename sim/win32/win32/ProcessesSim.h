#pragma once

// Control side of processes: the starts the stand-in made in this process (the latest
// kKeptLaunches: a host that serves connection after connection starts processes for as long as it
// runs, and must not keep a record of each).

#include <functional>
#include <string>
#include <vector>

#include "win32/Processes.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct LaunchRecord {
  // "CreateProcessW", "CreateProcessAsUserW", "CreateProcessWithTokenW", "ShellExecuteExW"
  std::string api = {};
  std::string program = {};
  std::string commandLine = {};
  std::vector<std::string> arguments = {};  // as the child received them
  DWORD flags = 0;
  std::string desktop = {};  // STARTUPINFOW::lpDesktop
  DWORD session = 0;
  DWORD integrity = 0;
  bool uiAccess = false;
  std::string user = {};   // account SID the child runs as
  std::string token = {};  // where the token came from ("process:<pid>", "session:<id>"), or empty
  DWORD pid = 0;
};

inline constexpr size_t kKeptLaunches = 64;
std::vector<LaunchRecord> LaunchedProcesses();

// System programs the stand-in runs in-process instead of starting them, by file name (any
// folder, ignoring case): the handler gets the arguments after the program name and returns the
// exit code; the process it stands for has ended when the start call returns. "pnputil.exe" is
// emulated from the start (see Devices.h); "msiexec.exe", "taskkill.exe", "ZarnUpdater.exe",
// "explorer.exe" and "sc.exe" likewise, doing nothing and ending with exit code 0. A null handler
// ends the emulation: starting the program then fails as a missing file does. Reset() restores the
// emulations.
using SystemProgram = std::function<DWORD(const std::vector<std::string>& arguments)>;
void SetSystemProgram(const std::string& name, SystemProgram handler);

// IsDebuggerPresent answers TRUE while set, as if a debugger were attached; Reset() clears it.
void SetDebuggerAttached(bool attached);

// Splits a command line into arguments as the platform's programs do.
std::vector<std::string> SplitCommandLine(std::u16string_view commandLine);

}  // namespace win32::sim
