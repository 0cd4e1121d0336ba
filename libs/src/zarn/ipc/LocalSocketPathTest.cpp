/*
 * Exercises the path and folder rules with real sockets and real permission bits in a scoped pipe
 * folder. The fixture creates the folder, and its Listen helper passes ListenOnLocalPipe a
 * callback that binds a plain socket, so each test can look at what is left on disk afterwards.
 */
#include "zarn/ipc/LocalSocketPath.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zarn/ipc/testing/PipeTestSupport.h"

namespace zarn {
namespace {

// A bound socket at `path`; listening when `listen`.
int BindSocket(const std::string& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
  // NUL-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class LocalSocketPathTest : public ::testing::Test {
 protected:
  test::ScopedPipeDirectory pipes_;
  // Must stay declared after pipes_: members are initialized in order, and the folder is to be
  // read once the scoped one is in place.
  std::string dir_ = LocalPipeDirectory();

  void SetUp() override { ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0); }

  // Listens with a plain socket the way the server does; returns the error text.
  bool Listen(const std::string& name, bool world, std::string& error, int* fd = nullptr) {
    return ListenOnLocalPipe(
        name, world,
        [&](const std::string& path) {
          // bind() fails when a file already exists at the path, so this also checks that a stale
          // socket was really unlinked.
          const int listening = BindSocket(path, true);
          if (fd) {
            *fd = listening;
          } else {
            ::close(listening);
          }
          return true;
        },
        error);
  }
};

TEST_F(LocalSocketPathTest, RefusesNamesThatAreNotPlainFileNames) {
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "../escape", std::string("a\0b", 3)}) {
    // Both entry points must refuse the name, and the server side must do so before it runs the
    // callback.
    std::string error;
    EXPECT_EQ(LocalPipeClientPath(name, error), "") << name;
    EXPECT_NE(error, "");
    error.clear();
    bool called = false;
    EXPECT_FALSE(ListenOnLocalPipe(
        name, false, [&](const std::string&) { return called = true; }, error));
    EXPECT_FALSE(called);
    EXPECT_NE(error, "");
  }
  std::string error;
  EXPECT_EQ(LocalPipeClientPath("com_tevlo_pipe-1", error), dir_ + "/com_tevlo_pipe-1");
}

TEST_F(LocalSocketPathTest, RemovesASocketNoServerAnswersOn) {
  const std::string path = dir_ + "/stale";
  ::close(BindSocket(path, false));  // what a killed server leaves behind
  ASSERT_TRUE(std::filesystem::exists(path));
  std::string error;
  int fd = -1;
  EXPECT_TRUE(Listen("stale", false, error, &fd)) << error;
  ::close(fd);
}

TEST_F(LocalSocketPathTest, LeavesALiveServerAndAnythingElseInTheWayAlone) {
  // Kept open during the attempt, so the probe's connect succeeds and the path counts as live.
  const int live = BindSocket(dir_ + "/live", true);
  std::string error;
  EXPECT_FALSE(Listen("live", false, error));
  EXPECT_NE(error.find("already listening"), std::string::npos) << error;
  ::close(live);

  // A regular file fails the socket type test, so it is refused without being connected to or
  // removed.
  std::ofstream(dir_ + "/plain") << "not a socket";
  error.clear();
  EXPECT_FALSE(Listen("plain", false, error));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/plain"));
}

TEST_F(LocalSocketPathTest, FolderIsPrivateUntilAWorldAccessPipeListens) {
  std::string error;
  ASSERT_TRUE(Listen("one", false, error)) << error;
  EXPECT_EQ(ModeOf(dir_), 0700u);
  ::chmod(dir_.c_str(), 0777);  // loosened by someone: tightened again
  ASSERT_TRUE(Listen("two", false, error)) << error;
  // 0777 includes execute for others, so the folder is tightened to 0711 rather than 0700 although
  // this pipe is private.
  EXPECT_EQ(ModeOf(dir_), 0711u);
  ::chmod(dir_.c_str(), 0700);
  ASSERT_TRUE(Listen("three", true, error)) << error;
  EXPECT_EQ(ModeOf(dir_), 0711u);
}

TEST_F(LocalSocketPathTest, RefusesAFolderOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  // The owner no longer matches the effective uid, which stops the server while it prepares the
  // folder.
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_FALSE(Listen("x", false, error));
  EXPECT_NE(error, "");
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  ::chmod(dir_.c_str(), 0777);
  // The owner is right again, so it is the group and other read and write bits of 0777 that make
  // the client refuse.
  EXPECT_EQ(LocalPipeClientPath("x", error), "");
}

}  // namespace
}  // namespace zarn
