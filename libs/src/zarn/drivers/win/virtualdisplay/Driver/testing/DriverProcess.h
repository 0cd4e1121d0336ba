#pragma once

// For tests and benchmarks: the driver-host program with the driver module loaded, in a process
// of its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace vdtest {

// The driver-host program with the module loaded: the test holds its standard input (closing it
// is the device going away) and reads its standard output, where the driver's log is echoed.
class DriverProcess {
 public:
  DriverProcess(const char* hostProgram, const char* module) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(hostProgram), const_cast<char*>(module),
                            const_cast<char*>("ZarnVirtualMonitors"), nullptr};
    if (posix_spawn(&pid_, hostProgram, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~DriverProcess() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool Started() const { return pid_ > 0; }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Reads output until a line holds `text` (counting from the last line matched); false after
  // 20 s or at the end of the output.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      for (; next_ < lines_.size(); ++next_)
        if (lines_[next_].find(text) != std::string::npos) {
          ++next_;
          return true;
        }
      if (!ReadMore(deadline)) return false;
    }
  }
  // Reads output until `count` lines in all hold `text`, in any order with other lines; false
  // after 20 s or at the end of the output.
  bool WaitForCount(const std::string& text, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count(text) < count)
      if (!ReadMore(deadline)) return false;
    return true;
  }
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Output() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  // The exit status once the program has ended by itself; -1 after 20 s.
  int Wait() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      usleep(10'000);
    }
    return -1;
  }

 private:
  // Reads what is there (waiting for it until `deadline`) into whole lines.
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<size_t>(n));
    for (size_t at; (at = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, at));
      partial_.erase(0, at + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::string partial_;
};

}  // namespace vdtest
