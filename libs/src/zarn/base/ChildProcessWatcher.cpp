#include "zarn/base/ChildProcessWatcher.h"

#include <signal.h>
#include <string.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "win32/Windows.h"

namespace zarn {
namespace {

// With more children than one wait takes, the rest are looked at this often.
constexpr win32::DWORD kOverflowPollMs = 1000;

}  // namespace

std::string DescribeProcessExit(uint32_t exitCode) {
  if (exitCode > 128 && exitCode < 128 + NSIG) {
    const int signal = static_cast<int>(exitCode - 128);
    if (const char* name = ::sigabbrev_np(signal))
      return fmt::format("signal {} (SIG{})", signal, name);
    return fmt::format("signal {}", signal);
  }
  // Status codes (an unhandled exception, a fast fail) read as what they are in hex.
  if (exitCode >= 0x80000000u) return fmt::format("exit code {:#x}", exitCode);
  return fmt::format("exit code {}", exitCode);
}

ChildProcessWatcher::ChildProcessWatcher(LogComponentPtr log)
    : log_(std::move(log)), wake_(win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr)) {}

ChildProcessWatcher::~ChildProcessWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_) win32::SetEvent(wake_);
  if (thread_.joinable()) thread_.join();
  for (const Child& child : children_) win32::CloseHandle(child.process);
  if (wake_) win32::CloseHandle(wake_);
}

void ChildProcessWatcher::Watch(win32::HANDLE process, uint32_t processId, std::string name) {
  if (!process) return;
  std::lock_guard lock(mutex_);
  if (stopping_ || !wake_) {
    win32::CloseHandle(process);
    return;
  }
  children_.push_back({process, processId, std::move(name)});
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Run(); });
  } else {
    win32::SetEvent(wake_);
  }
}

void ChildProcessWatcher::ExpectEnd(uint32_t processId) {
  std::lock_guard lock(mutex_);
  for (Child& child : children_)
    if (child.processId == processId) child.expected = true;
}

void ChildProcessWatcher::Run() {
  while (true) {
    std::vector<win32::HANDLE> handles{wake_};
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const Child& child : children_) {
        if (handles.size() == win32::MAXIMUM_WAIT_OBJECTS) {
          more = true;
          break;
        }
        handles.push_back(child.process);
      }
    }
    // Only this thread closes the watched handles, so they stay valid through the wait.
    const win32::DWORD result =
        win32::WaitForMultipleObjects(static_cast<win32::DWORD>(handles.size()), handles.data(),
                                      win32::FALSE, more ? kOverflowPollMs : win32::INFINITE);
    // A wait that fails (a handle the system no longer accepts) must not spin: the list is
    // looked at again after a pause or a wake.
    if (result == win32::WAIT_FAILED) win32::WaitForSingleObject(wake_, kOverflowPollMs);
    Reap();
  }
}

void ChildProcessWatcher::Reap() {
  std::vector<std::pair<Child, win32::DWORD>> ended;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(children_, [&](const Child& child) {
      if (win32::WaitForSingleObject(child.process, 0) != win32::WAIT_OBJECT_0) return false;
      win32::DWORD code = 0;
      if (!win32::GetExitCodeProcess(child.process, &code)) code = 0;
      win32::CloseHandle(child.process);
      ended.emplace_back(child, code);
      return true;
    });
  }
  if (!log_) return;
  for (const auto& [child, code] : ended) {
    const bool clean = code == 0 || child.expected;
    log_->Log(clean ? Logger::Info : Logger::Warn, "{} process {} ended with {}", child.name,
              child.processId, DescribeProcessExit(code));
  }
}

}  // namespace zarn
