#pragma once

// Test support for the host program's tests: its child processes, their environment and the
// log files they write.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zarn/config/testing/FileScan.h"

extern char** environ;

namespace zarn::host_test {

namespace fs = std::filesystem;

// A child process whose standard output (with `withErrors` also its standard error) the test
// reads, and with `withInput` whose standard input it writes (Write).
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment, bool withErrors = false,
        bool withInput = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int input[2] = {-1, -1};
    if (withInput && pipe2(input, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (withErrors) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (withInput) posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (withInput) {
      close(input[0]);
      in_ = input[1];
    }
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Writes `text` to the child's standard input; false without one or when it is closed.
  bool Write(const std::string& text) {
    size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return in_ >= 0;
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads standard output until it holds `text` or ends; false after `limit` without it.
  bool ReadUntil(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit code once the process has ended within `limit` (128 + signal when killed); -1
  // when it still runs then (it is left running). Does not read its output.
  int WaitWithin(std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, static_cast<int>(limit.count())) > 0;
    close(fd);
    if (!ended) return -1;
    return Wait();
  }

  // Reads the rest of the output and returns the exit code (128 + signal when killed).
  int Wait() {
    ReadUntil(std::string(1, '\0'));  // to the end
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string output_;
};

// This process's environment without a display, with the given additions, which replace this
// process's values of the same variables (a child's getenv would find the first). The virtual
// monitor driver's software device starts the built driver in its own process, so the host's
// virtual monitors come from the driver itself.
inline std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  const auto dropped = [&extra](const std::string& entry) {
    for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "ZARN_LOG_DIR=",
                             "ZARN_SIM_ROOT=", "ZARN_SIM_WDK_HOST="})
      if (entry.rfind(name, 0) == 0) return true;
    for (const std::string& added : extra) {
      const size_t named = added.find('=');
      if (named != std::string::npos && entry.compare(0, named + 1, added, 0, named + 1) == 0)
        return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!dropped(*e)) result.push_back(*e);
#ifdef ZARN_SIM_WDK_HOST
  result.push_back("ZARN_SIM_WDK_HOST=" ZARN_SIM_WDK_HOST);
#endif
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// The text with every run of white space made one space.
inline std::string Simplified(const std::string& text) {
  std::string result;
  for (const char c : text) {
    const bool space = std::isspace(static_cast<unsigned char>(c));
    if (space && (result.empty() || result.back() == ' ')) continue;
    result += space ? ' ' : c;
  }
  return result;
}

// The processes of this user whose environment names `simRoot` as its ZARN_SIM_ROOT (the
// children a host launched through the process stand-in: its agent, its desktop proxies) and,
// when `argument` is given, whose command line holds it.
inline std::vector<pid_t> ProcessesOfSimRoot(const fs::path& simRoot,
                                             const std::string& argument = {}) {
  const std::string wanted = "ZARN_SIM_ROOT=" + simRoot.string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid()) continue;
    const auto has = [](const std::string& list, const std::string& item) {
      size_t at = 0;
      while (at < list.size()) {
        const size_t end = list.find('\0', at);
        if (list.compare(at, end == std::string::npos ? std::string::npos : end - at, item) == 0)
          return true;
        if (end == std::string::npos) break;
        at = end + 1;
      }
      return false;
    };
    if (!has(zarn::test::ReadWholeFile((entry.path() / "environ").string()), wanted)) continue;
    if (!argument.empty() &&
        !has(zarn::test::ReadWholeFile((entry.path() / "cmdline").string()), argument))
      continue;
    found.push_back(pid);
  }
  return found;
}

// Kills them all: they outlive a host that was killed and would keep the test's output open.
inline void KillProcessesOfSimRoot(const fs::path& simRoot) {
  for (const pid_t pid : ProcessesOfSimRoot(simRoot)) kill(pid, SIGKILL);
}

// The contents of the log files whose names begin with `kind`, and which kinds wrote any.
inline std::string Logs(const fs::path& dir, const std::string& kind,
                        std::vector<std::string>* kinds) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".log") continue;
    if (kinds) kinds->push_back(name.substr(0, name.find('_')));
    if (name.rfind(kind + "_", 0) == 0) text += zarn::test::ReadWholeFile(entry.path().string());
  }
  return text;
}

// Waits until `done` holds, checking again at every change in `dir` (created owner-only when
// missing); false after a minute.
inline bool WaitForChange(const fs::path& dir, const std::function<bool()>& done) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool result = false;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (read(fd, events, sizeof events) > 0) {
      }
    }
  }
  close(fd);
  return result;
}

// For what reports no change to wait on (an X server's windows): looks again every 50 ms until
// `done` or `limit`.
inline bool Poll(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (done()) return true;
  return done();
}

// The positions of `lines` in `text`, in order; false when one is missing or out of order.
inline bool InOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    const size_t found = text.find(line, at);
    if (found == std::string::npos) return false;
    at = found + line.size();
  }
  return true;
}

}  // namespace zarn::host_test
