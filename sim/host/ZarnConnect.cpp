// The host program: loads ZarnConnectCore from its own folder, runs StartConnectApp on the main
// thread with the command line and exits with its result. SIGTERM and SIGINT become
// StopConnectApp: the signal handler only writes a byte to a pipe, and a watcher thread makes
// the call, so nothing but write() runs inside the handler.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "ZarnConnectCore.h"

namespace {

constexpr char kLibrary[] = "libZarnConnectCore.so";
constexpr char kStopByte = 's';
constexpr char kDoneByte = 'x';

int g_signalPipe = -1;  // write end, for the handler

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = kStopByte;
  (void)!write(g_signalPipe, &byte, 1);
  errno = saved;
}

// Forwards SIGTERM and SIGINT as stop requests while it lives.
class StopForwarder {
 public:
  explicit StopForwarder(StopConnectAppFunction stop) {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      std::perror("ZarnConnect: pipe2");
      return;
    }
    g_signalPipe = fds_[1];
    watcher_ = std::thread([this, stop] {
      char byte = 0;
      for (;;) {
        const ssize_t n = read(fds_[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kDoneByte) return;
        stop();
      }
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &oldTerm_);
    sigaction(SIGINT, &action, &oldInt_);
  }

  ~StopForwarder() {
    if (!watcher_.joinable()) return;
    sigaction(SIGTERM, &oldTerm_, nullptr);
    sigaction(SIGINT, &oldInt_, nullptr);
    const char byte = kDoneByte;
    while (write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
    close(fds_[0]);
    close(fds_[1]);
  }

  StopForwarder(const StopForwarder&) = delete;
  StopForwarder& operator=(const StopForwarder&) = delete;

 private:
  int fds_[2] = {-1, -1};
  std::thread watcher_;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
};

std::filesystem::path OwnFolder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

template <class F>
F Resolve(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder = OwnFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "ZarnConnect: cannot find the program's own folder\n");
    return 1;
  }
  const std::string path = (folder / kLibrary).string();
  // The platform stand-in and the RTC library's stand-in keep a journal of the calls they answer
  // for tests that read it in their own process; nobody reads a host process's, and in a service
  // that runs for days each would only grow to its limit (about 20 MB and 4 MB; the RTC
  // library's by some kilobytes a connection). Its children inherit the choice. A test that asks
  // for the journal file (ZARN_SIM_JOURNAL=1) still gets it.
  ::setenv("ZARN_SIM_JOURNAL", "0", 0);
  // The core library binds its own imports when it loads (it is linked with "-z now"), so a
  // missing one still fails here. The system libraries it brings bind theirs on first call, as
  // in any program: binding all of Qt's at once was a third of the start-up's instructions.
  void* core = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!core) {
    std::fprintf(stderr, "ZarnConnect: cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  const auto start = Resolve<StartConnectAppFunction>(core, "StartConnectApp");
  const auto stop = Resolve<StopConnectAppFunction>(core, "StopConnectApp");
  if (!start || !stop) {
    std::fprintf(stderr, "ZarnConnect: %s lacks its entry points\n", path.c_str());
    return 1;
  }
  int result = 0;
  {
    StopForwarder forwarder(stop);
    result = start(argc, argv, false);
  }
  // The library stays loaded: objects it made live until the process ends.
  return result;
}
