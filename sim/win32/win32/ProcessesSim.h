#pragma once

// Control side of processes: every start the stand-in made, in this process.

#include <string>
#include <vector>

#include "win32/Processes.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct LaunchRecord {
  std::string api = {};  // "CreateProcessW", "CreateProcessAsUserW", "CreateProcessWithTokenW"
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

std::vector<LaunchRecord> LaunchedProcesses();

// Splits a command line into arguments as the platform's programs do.
std::vector<std::string> SplitCommandLine(std::u16string_view commandLine);

}  // namespace win32::sim
