#pragma once

// Runs work in a forked child process and waits for it: for tests of what one process sees of
// another's changes to the stand-in's shared files.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace win32::sim {

inline void InChildProcess(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

}  // namespace win32::sim
