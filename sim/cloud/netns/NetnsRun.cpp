// zarn-sim-netns -- <command> [args...]: runs the command in a network namespace of its own,
// with only the loopback interface up, and ZARN_SIM_NETNS=1 in its environment. Exits 77 (the
// code CTest reports as skipped) when no namespace can be made, so that nothing runs in the open.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSkipped = 77;

bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

bool Unshare() {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  // Without the right to make a network namespace, a user namespace gives it, mapping the
  // caller to root inside.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  WriteFile("/proc/self/setgroups", "deny");
  return WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: zarn-sim-netns -- <command> [args...]\n");
    return 2;
  }
  if (!Unshare()) {
    std::fprintf(stderr, "zarn-sim-netns: cannot make a network namespace: %s\n",
                 std::strerror(errno));
    return kSkipped;
  }
  if (!LoopbackUp()) {
    std::fprintf(stderr, "zarn-sim-netns: cannot bring lo up: %s\n", std::strerror(errno));
    return kSkipped;
  }
  ::setenv("ZARN_SIM_NETNS", "1", 1);
  ::execvp(argv[first], argv + first);
  std::fprintf(stderr, "zarn-sim-netns: cannot run %s: %s\n", argv[first], std::strerror(errno));
  return 127;
}
