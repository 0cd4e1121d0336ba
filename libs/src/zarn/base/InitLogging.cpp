/*
 * Chooses the log directory from the environment, the executable's path and the recorded
 * application name, and installs the file and rules sinks there. InitLogging stores the process
 * kind and name in one mutex-guarded record, which the directory functions read later. The
 * user-side path depends on that record, so it lacks the application name until InitLogging has
 * run.
 */
#include "zarn/base/InitLogging.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "zarn/base/DailyFileSink.h"
#include "zarn/base/FileSystem.h"
#include "zarn/base/JSONConfigSink.h"
#include "zarn/base/Logger.h"

namespace zarn {
namespace {

struct LogKind {
  int32_t directoryMode;
  int32_t fileMode;
};
// Logs carry user names, addresses and session details: owner-only for both kinds, and never
// writable by others.
constexpr LogKind kServiceKind{0700, 0600};
constexpr LogKind kAgentKind{0700, 0600};

struct Recorded {
  std::mutex mutex;
  bool service = false;
  std::string applicationName;
};

// Allocated once and not destroyed, so it stays usable while static objects are torn down at exit.
Recorded& recorded() {
  static Recorded* r = new Recorded();
  return *r;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string TempFolderPath() {
  std::string dir = Environment("TMPDIR");
  if (dir.empty() || dir[0] != '/') dir = "/tmp";
  return dir;
}

std::string ExecutablePath() {
  std::string buffer(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path silently, so a result that fills the buffer counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string UserDataDirectory() {
  // Relative values are to be ignored by the XDG rules.
  const std::string xdg = Environment("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  const std::string home = Environment("HOME");
  if (!home.empty()) return home + "/.local/share";
  return {};
}

}  // namespace

void InitLogging(bool service, const std::string& applicationName, const std::string& kind) {
  {
    // Recorded before GetLogDirectory, which reads the name for the user side. The lock must end
    // with this block: GetLogDirectory takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(recorded().mutex);
    recorded().service = service;
    recorded().applicationName = applicationName;
  }
  const LogKind& modes = service ? kServiceKind : kAgentKind;
  const std::string directory = GetLogDirectory(service);
  const std::string rulesPath = PathJoin(directory, kind + "Logger.cfg");
  auto files = std::make_shared<DailyFileSink>(directory, kind, "log", kLogFilesKept,
                                               modes.directoryMode, modes.fileMode);
  auto rules = std::make_shared<JSONConfigSink>(Logger::Instance(), rulesPath);
  Logger::Instance()->SetSinks({std::move(files), std::move(rules)});
}

std::string GetLogDirectory(bool service) {
  const std::string overridden = Environment("ZARN_LOG_DIR");
  if (!overridden.empty()) return overridden;
  if (service) {
    std::string path = ExecutablePath();
    // Without the executable's path the temporary directory stands in for its folder.
    if (path.empty()) path = TempFolderPath() + "/";
    // Drops the file name: "/opt/z/bin/app" becomes "/opt/z/bin" and gives "/opt/z/bin/../Logs".
    // The slash added to the temporary directory above keeps its last folder from being cut off
    // here.
    const size_t cut = path.rfind('/');
    if (cut != std::string::npos) path.resize(cut);
    return path + "/../Logs";
  }
  std::string base = UserDataDirectory();
  if (base.empty()) base = TempFolderPath();
  std::string applicationName;
  {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    applicationName = recorded().applicationName;
  }
  return base + "/Zarn Desktop/" + applicationName + "/Logs";
}

std::string GetCurrentLogDirectory() {
  bool service;
  {
    // Copied out under the lock, which is released before GetLogDirectory may take it again.
    std::lock_guard<std::mutex> lock(recorded().mutex);
    service = recorded().service;
  }
  return GetLogDirectory(service);
}

}  // namespace zarn
