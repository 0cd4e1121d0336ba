/*
 * Checks the peer calls against real sockets: first a socketpair held by the test process itself,
 * then connections from forked children running under chosen accounts. A child stays alive until
 * the parent closes the accepted end, so its pid can still be looked up while the parent queries
 * it. The second test needs root, since it gives a child another uid.
 */
#include "win32/PipePeers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "win32/Errors.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"

namespace win32 {
namespace {

constexpr uid_t kNobody = 65534;

// A listening socket in the abstract namespace, which every account may connect to.
class AbstractListener {
 public:
  AbstractListener() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sun_family = AF_UNIX;
    const std::string name = "zarn-pipe-peers-" + std::to_string(::getpid());
    // The first byte of sun_path stays zero, which marks the name as abstract, so the name starts
    // at the second byte. The pid keeps parallel runs apart.
    std::memcpy(address_.sun_path + 1, name.data(), name.size());
    // An abstract name has no terminator and its length counts, so the address ends right after
    // the last byte of the name.
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), length_) == 0 && ::listen(fd_, 4) == 0;
  }
  ~AbstractListener() { ::close(fd_); }
  bool ok() const { return ok_; }

  // A child that becomes `uid`, connects and waits for the other end to close.
  pid_t ConnectAs(uid_t uid) const {
    // The parent gets the child's pid, or -1 when fork fails. The child never returns from here
    // and leaves through _exit, so it runs no test teardown.
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), length_) != 0) ::_exit(3);
    char byte;
    // The parent sends nothing, so read blocks until the accepted end closes and then returns 0.
    while (::read(fd, &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  int Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t length_ = 0;
  bool ok_ = false;
};

TEST(PipePeersTest, ClientProcessSessionAndAccountFromTheSocket) {
  sim::ScopedSimRoot root;
  sim::JoinOnlySession(3, "alice");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ULONG pid = 0;
  ULONG session = 0;
  uid_t uid = 1;
  EXPECT_TRUE(GetNamedPipeClientProcessId(PipeHandle(fds[0]), &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));
  EXPECT_TRUE(GetNamedPipeClientSessionId(PipeHandle(fds[0]), &session));
  EXPECT_EQ(session, 3u);
  EXPECT_TRUE(GetNamedPipeClientUserId(PipeHandle(fds[0]), &uid));
  EXPECT_EQ(uid, ::geteuid());
  ::close(fds[0]);
  ::close(fds[1]);

  // Not a socket, or no descriptor at all.
  EXPECT_FALSE(GetNamedPipeClientSessionId(PipeHandle(-1), &session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // fds[0] was closed above, so its value is in range but getsockopt fails on it.
  EXPECT_FALSE(GetNamedPipeClientProcessId(PipeHandle(fds[0]), &pid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A client of another account is no session's user, even though its process (one the stand-in
// did not start) would be placed in the console session.
TEST(PipePeersTest, AClientOfAnotherAccountHasNoSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  sim::ScopedSimRoot root;
  sim::JoinOnlySession(3, "alice");
  AbstractListener listener;
  ASSERT_TRUE(listener.ok());

  struct Case {
    uid_t uid;
    bool session;
  } cases[] = {{kNobody, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    const pid_t child = listener.ConnectAs(c.uid);
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    ULONG session = 0;
    ULONG pid = 0;
    // Starts at 1, which neither case expects, so a call that left it untouched would be noticed.
    uid_t uid = 1;
    EXPECT_EQ(GetNamedPipeClientSessionId(PipeHandle(accepted), &session),
              c.session ? TRUE : FALSE);
    if (!c.session) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_TRUE(GetNamedPipeClientProcessId(PipeHandle(accepted), &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(child));
    EXPECT_TRUE(GetNamedPipeClientUserId(PipeHandle(accepted), &uid));
    EXPECT_EQ(uid, c.uid);
    ::close(accepted);
    // The close above lets the child finish; waiting before it would hang. Exit status 2 or 3
    // means that setuid or connect failed.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace win32
