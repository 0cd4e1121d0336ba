// A program the stand-in's tests start as a child process:
//   exit <code>              ends with that exit code
//   report <file> [args...]  writes what the child finds out about itself, as JSON
//   wait                     waits until it is killed
//   set-event <name>         sets an existing named event (exit 1 when there is none)
//   hold-event <name> <ready>  creates the named event, sets the named event <ready>, waits
//   set-monitors <n>         sets n monitors of 64 x 32, side by side
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "win32/DisplaySim.h"
#include "win32/SimCore.h"
#include "win32/SyncSim.h"
#include "win32/Windows.h"
#include "win32/internal/Text.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "exit" && argc > 2) return std::atoi(argv[2]);
  if (command == "wait") {
    while (true) ::pause();
  }
  if (command == "set-event" && argc > 2) {
    const std::u16string name = win32::detail::ToUtf16(argv[2]);
    const win32::HANDLE event =
        win32::OpenEventW(win32::EVENT_MODIFY_STATE, win32::FALSE, name.c_str());
    if (!event) return 1;
    const bool set = win32::SetEvent(event);
    win32::CloseHandle(event);
    return set ? 0 : 2;
  }
  if (command == "take-event" && argc > 2) {
    const std::u16string name = win32::detail::ToUtf16(argv[2]);
    const win32::HANDLE event = win32::OpenEventW(win32::SYNCHRONIZE, win32::FALSE, name.c_str());
    if (!event) return 1;
    const bool taken = win32::WaitForSingleObject(event, 30000) == win32::WAIT_OBJECT_0;
    win32::CloseHandle(event);
    return taken ? 0 : 2;
  }
  if (command == "set-monitors" && argc > 2) {
    std::vector<win32::sim::MonitorSetup> monitors(std::atoi(argv[2]));
    for (size_t i = 0; i < monitors.size(); ++i) {
      monitors[i].x = static_cast<win32::LONG>(64 * i);
      monitors[i].width = 64;
      monitors[i].height = 32;
    }
    win32::sim::SetMonitors(monitors);
    return 0;
  }
  if (command == "hold-event" && argc > 3) {
    const std::u16string name = win32::detail::ToUtf16(argv[2]);
    if (!win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, name.c_str())) return 1;
    if (!win32::sim::SignalNamed(win32::detail::ToUtf16(argv[3]))) return 2;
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
    for (const char* name : {"ZARN_SIM_DISPLAY", "DISPLAY", "XAUTHORITY", "ZARN_SIM_GPU"})
      if (const char* value = std::getenv(name)) j["env"][name] = value;
    std::ofstream(argv[2]) << j.dump();
    return 0;
  }
  return 100;
}
