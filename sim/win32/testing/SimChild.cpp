// A program the stand-in's tests start as a child process:
//   exit <code>              ends with that exit code
//   report <file> [args...]  writes what the child finds out about itself, as JSON
//   wait                     waits until it is killed
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "win32/SimCore.h"
#include "win32/Windows.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "exit" && argc > 2) return std::atoi(argv[2]);
  if (command == "wait") {
    while (true) ::pause();
  }
  if (command == "report" && argc > 2) {
    win32::DWORD session = 0;
    win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &session);
    const auto id = win32::sim::CurrentIdentity();
    nlohmann::json j = {{"session", session},      {"sid", id.sid},
                        {"user", id.user},         {"integrity", id.integrity},
                        {"uiAccess", id.uiAccess}, {"args", nlohmann::json::array()}};
    for (int k = 3; k < argc; ++k) j["args"].push_back(argv[k]);
    std::ofstream(argv[2]) << j.dump();
    return 0;
  }
  return 100;
}
