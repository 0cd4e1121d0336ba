#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/Types.h"
#include "zarn/base/Logger.h"

namespace zarn {

// How a process ended, from its exit code: "exit code 3", "exit code 0xc0000005" for a status
// code, or "signal 9 (SIGKILL)" for a process the system ended with a signal, which the process
// layer reports as 128 + the signal's number (as a shell does; the children this system starts
// never exit with such a code themselves).
std::string DescribeProcessExit(uint32_t exitCode);

// Tells, on its log, how each child process it watches ends: "<name> process <pid> ended with
// <DescribeProcessExit>", at INFO for exit code 0 or an end this process asked for (see
// ExpectEnd), at WARN otherwise. One thread waits on every watched child; it starts with the
// first and stops with the watcher, which then closes the handles of children still running
// (without ending them).
class ChildProcessWatcher {
 public:
  // Without a log the ends are not told.
  explicit ChildProcessWatcher(LogComponentPtr log);
  ~ChildProcessWatcher();
  ChildProcessWatcher(const ChildProcessWatcher&) = delete;
  ChildProcessWatcher& operator=(const ChildProcessWatcher&) = delete;

  // Takes the process handle (it needs SYNCHRONIZE and the right to query the exit code).
  void Watch(win32::HANDLE process, uint32_t processId, std::string name);
  // The child's end is one this process is asking for (it is ending it): logged at INFO.
  void ExpectEnd(uint32_t processId);

 private:
  struct Child {
    win32::HANDLE process;
    uint32_t processId;
    std::string name;
    bool expected = false;
  };
  void Run();
  // Logs and forgets the children that ended, closing their handles.
  void Reap();

  const LogComponentPtr log_;
  std::mutex mutex_;
  std::vector<Child> children_;
  bool stopping_ = false;
  // Set to make the thread look at the list again (a new child, or the watcher stopping).
  win32::HANDLE wake_ = nullptr;
  std::thread thread_;
};

}  // namespace zarn
