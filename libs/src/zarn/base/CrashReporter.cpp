#include "zarn/base/CrashReporter.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "zarn/base/FileSystem.h"
#include "zarn/base/InitLogging.h"
#include "zarn/base/Logger.h"

namespace zarn {
namespace {

Logger::LogComponent& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const component =
      new LogComponentPtr(Logger::Instance()->CreateComponent("cr_sentry", {}));
  return **component;
}

struct FatalSignal {
  int number;
  const char* name;
};
constexpr std::array<FatalSignal, 5> kFatalSignals = {{
    {SIGSEGV, "SIGSEGV"},
    {SIGBUS, "SIGBUS"},
    {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},
    {SIGABRT, "SIGABRT"},
}};

// What the signal handler needs, prepared by Init so that the handler only makes
// async-signal-safe calls. Written on the start-up thread before other threads exist.
struct HandlerState {
  bool installed = false;
  int databaseFd = -1;
  char release[256] = {};
  struct sigaction previous[kFatalSignals.size()] = {};
  std::atomic<long> crashingThread{0};
};
HandlerState state;

// Room for the handler when the crashing thread ran out of stack.
alignas(16) char alternateStack[64 * 1024];

// Text built in a fixed buffer without allocation (a report is written from a signal
// handler); what does not fit is cut off.
template <size_t N>
class FixedText {
 public:
  FixedText& Text(const char* text) {
    while (*text != '\0') Put(*text++);
    return *this;
  }
  FixedText& Number(unsigned long long value, unsigned base = 10) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    while (count > 0) Put(digits[--count]);
    return *this;
  }
  FixedText& Signed(long long value) {
    if (value >= 0) return Number(static_cast<unsigned long long>(value));
    Put('-');
    return Number(0ull - static_cast<unsigned long long>(value));
  }
  const char* c_str() const { return data_; }
  size_t size() const { return used_; }

 private:
  void Put(char c) {
    if (used_ + 1 < N) data_[used_++] = c;
  }

  char data_[N] = {};
  size_t used_ = 0;
};

void WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t written = write(fd, data + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

void RestorePreviousHandlers() {
  if (!state.installed) return;
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i].number, &state.previous[i], nullptr);
  }
  state.installed = false;
}

void WriteReport(int signal, const siginfo_t* info, long thread) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  FixedText<64> fileName;
  fileName.Text("crash-").Signed(now.tv_sec).Text("-").Signed(getpid()).Text(".txt");
  const int fd =
      openat(state.databaseFd, fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;

  const char* signalName = "unknown";
  for (const FatalSignal& fatal : kFatalSignals) {
    if (fatal.number == signal) signalName = fatal.name;
  }
  char threadName[17] = {};
  prctl(PR_GET_NAME, threadName, 0, 0, 0);
  FixedText<1024> report;
  report.Text("release: ").Text(state.release).Text("\n");
  report.Text("time: ").Signed(now.tv_sec).Text("\n");
  report.Text("signal: ").Signed(signal).Text(" ").Text(signalName).Text("\n");
  report.Text("code: ").Signed(info != nullptr ? info->si_code : 0).Text("\n");
  if (info != nullptr && info->si_code > 0) {
    report.Text("address: 0x").Number(reinterpret_cast<uintptr_t>(info->si_addr), 16).Text("\n");
  }
  report.Text("pid: ").Signed(getpid()).Text("\n");
  report.Text("thread: ").Signed(thread).Text(" ").Text(threadName).Text("\n");
  report.Text("backtrace:\n");
  WriteAll(fd, report.c_str(), report.size());
  void* frames[128];
  const int count = backtrace(frames, 128);
  backtrace_symbols_fd(frames, count, fd);
  fsync(fd);
  close(fd);
}

void OnFatalSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const long thread = syscall(SYS_gettid);
  long expected = 0;
  if (!state.crashingThread.compare_exchange_strong(expected, thread)) {
    if (expected != thread) {
      // Another thread is writing its report and then ends the process.
      while (true) pause();
    }
    // A fault while reporting: let the earlier handlers have it.
    RestorePreviousHandlers();
    return;
  }
  WriteReport(signal, info, thread);
  RestorePreviousHandlers();
  errno = savedErrno;
  // A fault recurs when the handler returns; a signal sent by a call (abort, raise, kill) is
  // sent again so that it reaches the earlier handler.
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

}  // namespace

CrashReporter& CrashReporter::Instance() {
  static CrashReporter instance;
  return instance;
}

void CrashReporter::Init(const CrashReportOptions& options) {
  Close();
  const int fd = open(options.databasePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || faccessat(fd, ".", W_OK, AT_EACCESS) != 0) {
    if (fd >= 0) close(fd);
    Log().Log(Logger::Error, "Could not initialize crash reporting");
    return;
  }
  state.databaseFd = fd;
  const size_t length = std::min(options.release.size(), sizeof(state.release) - 1);
  std::memcpy(state.release, options.release.data(), length);
  state.release[length] = '\0';
  state.crashingThread.store(0);

  // The first backtrace loads the unwinder, which allocates; do it now rather than in a crash.
  void* frame[1];
  backtrace(frame, 1);

  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof(alternateStack);
    sigaltstack(&stack, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = &OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i].number, &action, &state.previous[i]);
  }
  state.installed = true;
}

void CrashReporter::GiveUserConsent() {}

bool CrashReporter::Flush(TimeVal) { return true; }

void CrashReporter::Close() {
  RestorePreviousHandlers();
  if (state.databaseFd >= 0) {
    close(state.databaseFd);
    state.databaseFd = -1;
  }
}

bool StartCrashReporting(bool sendFeedback, const std::string& version) {
  if (!sendFeedback) return false;
  CrashReportOptions options;
  options.release = "connect@" + version;
  options.databasePath = GetCurrentLogDirectory() + "/crashdumps";
  // Owner-only: reports hold addresses and names from the process's memory.
  CreateDirectories(options.databasePath, 0700);
  SetFilePermissions(options.databasePath, 0700);
  CrashReporter& reporter = CrashReporter::Instance();
  reporter.Init(options);
  reporter.GiveUserConsent();
  return state.installed;
}

}  // namespace zarn
