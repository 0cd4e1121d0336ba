/*
 * Tests both kinds of SharedMem block, with a forked child as the other process where one is
 * needed. The Win32 calls run on a simulation that can make a named call fail and lists open
 * handles, so a leaked handle or view shows up as a wrong count. A child does not use gtest
 * checks; it reports through a pipe or its exit code, leaves with _exit, and the parent judges the
 * result.
 */
#include "zarn/base/SharedMem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "win32/Windows.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

class SharedMemTest : public ::testing::Test {
 protected:
  // gtest builds a fixture object per test, so each test gets its own simulated root and log
  // capture.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
};

// An empty block passes too, so callers check Size() first.
bool AllZero(const SharedMem& block) {
  const auto* bytes = static_cast<const uint8_t*>(block.Data());
  for (uint64_t k = 0; k < block.Size(); ++k)
    if (bytes[k]) return false;
  return true;
}

TEST_F(SharedMemTest, AnotherProcessAttachesAndTheFileGoesWithItsCreator) {
  SharedMem block;
  // Deliberately not a multiple of the page size: the creator sees 10000, the attaching child
  // three pages, 12288.
  ASSERT_TRUE(block.Create(10000));
  EXPECT_EQ(block.Size(), 10000u);
  EXPECT_TRUE(AllZero(block));
  // parent_path() drops the trailing slash that GetTempDirectory() returns.
  EXPECT_EQ(std::filesystem::path(block.Path()).parent_path().string() + "/", GetTempDirectory());
  auto* bytes = static_cast<uint8_t*>(block.Data());
  bytes[1234] = 0x5A;

  // One pipe brings the byte the child saw, the other tells the child when it may let go of its
  // view.
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SharedMem view;
    // Stays 0 if attaching fails or the size is wrong, which the parent notices as a value other
    // than 0x5A.
    uint8_t result = 0;
    if (view.Attach(block.Path()) && view.Size() == 12288) {
      auto* seen = static_cast<uint8_t*>(view.Data());
      result = seen[1234];
      // Written before the pipe byte is sent, so the parent finds it as soon as its read returns.
      seen[9999] = 0xA5;
    }
    [[maybe_unused]] auto w = ::write(toParent[1], &result, 1);
    char done;
    [[maybe_unused]] auto r = ::read(toChild[0], &done, 1);  // hold the view until told
    // Needed because _exit runs no destructors.
    view.Close();
    ::_exit(0);
  }
  uint8_t seen = 0;
  ASSERT_EQ(::read(toParent[0], &seen, 1), 1);
  EXPECT_EQ(seen, 0x5A);
  EXPECT_EQ(bytes[9999], 0xA5);
  // Copied because Close clears the path.
  const std::string path = block.Path();
  block.Close();
  EXPECT_EQ(block.Data(), nullptr);
  EXPECT_EQ(block.Size(), 0u);
  EXPECT_TRUE(block.Path().empty());
  // Sent only after the creator has closed, so its Close runs while the child still holds a view.
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(SharedMemTest, AttachingAMissingFileFailsClosed) {
  SharedMem block;
  EXPECT_FALSE(block.Attach(GetTempDirectory() + "zarn-missing.tmp"));
  // 0x2 is ERROR_FILE_NOT_FOUND.
  EXPECT_TRUE(capture_->Contains("CreateFileW failed: 0x2"));
  EXPECT_EQ(block.Data(), nullptr);
  EXPECT_TRUE(block.Path().empty());
}

TEST_F(SharedMemTest, CreateOnAnAttachedBlockReleasesTheOldView) {
  SharedMem creator, other;
  ASSERT_TRUE(creator.Create(100));
  ASSERT_TRUE(other.Attach(creator.Path()));
  // 100 bytes occupy one page, and Attach reports whole pages; a block from Create keeps the exact
  // size, as 5000 shows below.
  EXPECT_EQ(other.Size(), 4096u);
  ASSERT_TRUE(other.Create(5000));
  EXPECT_EQ(other.Size(), 5000u);
  // Creator: file, mapping, view; other: file, mapping, view. The attached view is gone.
  EXPECT_EQ(win32::sim::OpenHandles().size(), 6u);
}

TEST_F(SharedMemTest, FailuresLeaveTheBlockClosedAndNothingBehind) {
  // In the order Create makes these calls, so each round has more to undo than the one before or
  // as much. 0x5 is ERROR_ACCESS_DENIED.
  const std::pair<const char*, const char*> steps[] = {
      {"SetFilePointerEx", "SetFilePointerEx failed: 0x5"},
      {"SetEndOfFile", "SetEndOfFile failed: 0x5"},
      {"CreateFileMappingW", "CreateFileMapping failed: 0x5"},
      {"MapViewOfFileEx", "MapViewOfFileEx failed: 0x5"},
  };
  // Shared by all rounds, which also shows that a failed Create leaves the object fit for another
  // try.
  SharedMem block;
  for (const auto& [api, text] : steps) {
    win32::sim::FailNext(api, win32::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(block.Create(4096)) << api;
    EXPECT_TRUE(capture_->Contains(text)) << api;
    EXPECT_EQ(block.Data(), nullptr);
    EXPECT_TRUE(win32::sim::OpenHandles().empty()) << api;
  }
  // The temporary files are gone because closing file_ deletes them.
  EXPECT_TRUE(std::filesystem::is_empty(GetTempDirectory()));

  win32::sim::FailNext("GetTempPathW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(block.Create(4096));
  EXPECT_TRUE(capture_->Contains("Could not create temporary file for shm"));

  SharedMem creator;
  ASSERT_TRUE(creator.Create(100));
  // The last step of Attach that can fail: file, mapping and view are all open by then and have to
  // be released.
  win32::sim::FailNext("VirtualQuery", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(block.Attach(creator.Path()));
  EXPECT_TRUE(capture_->Contains("VirtualQuery failed: 0x5"));
  EXPECT_EQ(win32::sim::OpenHandles().size(), 3u);  // the creator's only
}

// A block another process maps can never change its length: not through the creator, not through
// the one who attached it, not through a hostile third that opens it by its path. A page that
// vanished under a mapping would kill the process touching it.
TEST_F(SharedMemTest, SessionBlocksAreSealedMemoryWhoseLengthNoOneCanChange) {
  SharedMem block;
  ASSERT_TRUE(block.CreateSealed(10000));
  EXPECT_EQ(block.Size(), 10000u);
  EXPECT_TRUE(AllZero(block));
  // The last byte of the block, set before the fork for the child to find.
  static_cast<uint8_t*>(block.Data())[9999] = 0x5A;

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SharedMem view;
    int code = 1;
    // The exact length, where Attach would report 12288.
    if (view.AttachSessionBlock(block.Path()) && view.Size() == 10000 &&
        static_cast<uint8_t*>(view.Data())[9999] == 0x5A) {
      // Opens the block afresh by its path, then tries to shrink it, to grow it and to cut it by
      // name; all three have to fail.
      const int fd = ::open(block.Path().c_str(), O_RDWR);
      const bool fixed = fd >= 0 && ::ftruncate(fd, 0) != 0 && ::ftruncate(fd, 1 << 20) != 0 &&
                         ::truncate(block.Path().c_str(), 4096) != 0;
      // The seals cover the length only, so writing still works and the parent sees this byte.
      static_cast<uint8_t*>(view.Data())[0] = 0xA5;
      // Exit code 1 means the attach or its contents were wrong, 2 that a length change went
      // through.
      code = fixed ? 0 : 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(static_cast<uint8_t*>(block.Data())[0], 0xA5);
  struct stat info {};
  ASSERT_EQ(::stat(block.Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 10000);

  const std::string path = block.Path();
  block.Close();
  EXPECT_TRUE(block.Path().empty());
  SharedMem gone;
  // With the creator's descriptor closed the link cannot be read, so the name check refuses the
  // path.
  EXPECT_FALSE(gone.AttachSessionBlock(path));
}

// Only a sealed block is attached: a file of the temporary folder, which its sender could shrink
// at any time, memory without the seal or under another name, and paths not of a descriptor are
// refused.
TEST_F(SharedMemTest, SessionBlocksRefuseWhatCouldChangeItsLength) {
  SharedMem file;
  ASSERT_TRUE(file.Create(10000));
  // Makes a memfd of 10000 bytes; the name decides what its link shows, and so which check it
  // reaches.
  auto memory = [](const std::string& name, bool sealed) {
    const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, 10000), 0);
    if (sealed) {
      EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    }
    return fd;
  };
  // This name and the next are well formed, so these two get past the name check and are refused
  // for their seals.
  const int unsealed = memory("zarn-00000000-0000-0000-0000-000000000001.tmp", false);
  const int growOnly = memory("zarn-00000000-0000-0000-0000-000000000002.tmp", false);
  // A holder could still shrink this one.
  ASSERT_EQ(::fcntl(growOnly, F_ADD_SEALS, F_SEAL_GROW), 0);
  // Fully sealed, so only its name can be the reason for refusal.
  const int named = memory("other", true);
  const int regular = ::open(file.Path().c_str(), O_RDONLY);
  auto of = [](int fd) {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  };
  SharedMem view;
  // The temporary file, "/proc/self", the trailing slash, "/etc/passwd" and the empty string fail
  // on the form of the path. The named, regular and 9999 descriptors fail on the link, the last
  // because nothing is expected to be open there.
  for (const std::string& path : {file.Path(), of(unsealed), of(growOnly), of(named), of(regular),
                                  of(9999), "/proc/self/fd/" + std::to_string(unsealed),
                                  of(unsealed) + "/", std::string("/etc/passwd"), std::string()}) {
    EXPECT_FALSE(view.AttachSessionBlock(path)) << path;
    EXPECT_EQ(view.Data(), nullptr);
  }
  for (int fd : {unsealed, growOnly, named, regular}) ::close(fd);
}

}  // namespace
}  // namespace zarn
