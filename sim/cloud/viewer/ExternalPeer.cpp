/*
 * Runs a Python script as a child process and talks to it in lines of JSON over two pipes. Start
 * spawns it and a reader thread, which passes each parsed object to the handler; Write sends from
 * the callers' threads. Stop closes the child's input first, as the request to end, and cleans up
 * after that.
 */
#include "viewer/ExternalPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern "C" char** environ;

namespace cloud::viewer {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Waits up to `ms` for the child to end; true when it did.
bool Reap(pid_t pid, int ms) {
  // Polls every 10 ms, so 2000 gives 201 checks and 0 still gives one.
  for (int waited = 0; waited <= ms; waited += 10) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

bool ExternalPeer::Installed() {
  return std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") == 0;
}

std::string ExternalPeer::Script() {
  if (const char* chosen = std::getenv("ZARN_SIM_AIORTC_PEER"); chosen && *chosen) return chosen;
  return ZARN_SIM_AIORTC_PEER_SCRIPT;
}

ExternalPeer::~ExternalPeer() { Stop(); }

bool ExternalPeer::Start(const std::vector<std::string>& arguments,
                         std::function<void(const nlohmann::json&)> onLine) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open and never see its end. The dup2 copies on 0 and 1 do survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string script = Script();
  std::vector<const char*> argv = {kPython, script.c_str()};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  const int rc =
      posix_spawn(&pid_, kPython, &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // The parent must drop its copy of the write end, or the reader would never reach end of file.
  close(out[1]);
  toPeer_ = in[1];
  fromPeer_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  reader_ = std::thread([fd = fromPeer_, onLine = std::move(onLine)] {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, size_t(n));
      // A read may end in mid-line; the rest stays in the buffer until its newline comes.
      for (size_t newline; (newline = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        // With exceptions off, bad JSON gives a discarded value, which is no object and is dropped
        // here.
        if (message.is_object()) onLine(message);
      }
    }
    onLine(nullptr);
  });
  return true;
}

bool ExternalPeer::Write(const nlohmann::json& message) {
  std::lock_guard lock(writeMutex_);
  if (toPeer_ < 0) return false;
  const std::string line = message.dump() + "\n";
  size_t written = 0;
  // A pipe may take only part of a line. The lock spans the loop, so lines from two threads do not
  // mix.
  while (written < line.size()) {
    const ssize_t n = write(toPeer_, line.data() + written, line.size() - written);
    if (n <= 0) return false;
    written += size_t(n);
  }
  return true;
}

void ExternalPeer::Stop() {
  {
    std::lock_guard lock(writeMutex_);
    if (toPeer_ >= 0) close(toPeer_);
    toPeer_ = -1;
  }
  if (pid_ > 0) {
    if (!Reap(pid_, 2000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, so the reader never reads from a descriptor number that has been
  // reused.
  if (fromPeer_ >= 0) close(fromPeer_);
  fromPeer_ = -1;
}

}  // namespace cloud::viewer
