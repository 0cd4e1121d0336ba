/*
 * Starts and stops the program named by ZARN_SIM_WDK_HOST, which is given a driver module found by
 * hardware id. StartDriverHost ties the host to its caller through a pipe on standard input, and
 * StopDriverHost ends it by closing that pipe. StartRootDeviceHost instead starts a detached host
 * for a root device, unless the device's lock file shows that one is already serving it. If the
 * program or module is not found, nothing is started and no error is reported.
 */
#include "win32/internal/DriverHosts.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "win32/internal/Devices.h"
#include "win32/SimCore.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

extern char** environ;

namespace win32::detail {

// On success the caller owns both the process and the pipe's write end, and gives them back
// through StopDriverHost. The module is looked up with all the ids, but the host is told the first
// one alone.
DriverHostProcess StartDriverHost(const std::vector<std::u16string>& hardwareIds) {
  DriverHostProcess host;
  const char* program = std::getenv("ZARN_SIM_WDK_HOST");
  if (!program || !*program || hardwareIds.empty()) return host;
  std::vector<std::string> ids;
  for (const auto& id : hardwareIds) ids.push_back(ToUtf8(id));
  const std::string module = FindDriverModule(ids);
  if (module.empty()) return host;
  int in[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy, closing the
  // caller's end would not give it end of file. The duplicate on standard input stays open.
  if (::pipe2(in, O_CLOEXEC) != 0) return host;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>(module.c_str()),
                          const_cast<char*>(ids[0].c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (pid <= 0) {
    ::close(in[1]);
    return host;
  }
  host.pid = pid;
  host.input = in[1];
  return host;
}

// Closing the pipe asks the host to finish. It then gets 1000 waits of 10 ms, about 10 s, before
// it is killed and reaped. Resetting both members makes a second call do nothing.
void StopDriverHost(DriverHostProcess& host) {
  if (host.input >= 0) ::close(host.input);
  host.input = -1;
  if (host.pid <= 0) return;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(host.pid, nullptr, WNOHANG) == host.pid) {
      host.pid = -1;
      return;
    }
    ::usleep(10'000);
  }
  ::kill(host.pid, SIGKILL);
  ::waitpid(host.pid, nullptr, 0);
  host.pid = -1;
}

std::string RootDeviceHostLock(const std::string& instanceId) {
  std::string name;
  // Separators become underscores so that the id is one file name: ROOT\A\0001 gives ROOT_A_0001.
  for (char c : instanceId) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return (sim::Root() / "devices" / "hosts" / (name + ".lock")).string();
}

void StartRootDeviceHost(const std::string& instanceId, const std::string& hardwareId) {
  const char* program = std::getenv("ZARN_SIM_WDK_HOST");
  if (!program || !*program) return;
  const std::string module = FindDriverModule({hardwareId});
  if (module.empty()) return;
  const std::string lock = RootDeviceHostLock(instanceId);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(lock).parent_path(), ec);
  // A host that already serves the device keeps it.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // This is a probe: closing the descriptor releases the lock again, so the new host can take it.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  if (!free) return;
  // Detached: in a session of its own, so that it outlives the installer, which never waits
  // for it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The new session also keeps terminal signals sent to the installer's group away from the host.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>("--root-device"),
                          const_cast<char*>(module.c_str()), const_cast<char*>(hardwareId.c_str()),
                          const_cast<char*>(instanceId.c_str()), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, program, &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace win32::detail
