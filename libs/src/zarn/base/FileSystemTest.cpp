/*
 * Exercises the file helpers against real directories in scratch folders, so results come from the
 * file system itself. Path and name functions are checked with tables of inputs; the others create
 * files, links and modes first and then look at what is left on disk. The deletion tests cover
 * both links that must not be followed and an entry that may not be deleted, the latter on a
 * thread without root's rights. The TempDirectory test redirects the temporary path through the
 * simulation layer before creating anything.
 */
#include "zarn/base/FileSystem.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "win32/FilesSim.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

using test::ScopedTempDir;
using ::testing::UnorderedElementsAre;

// Creates or truncates a file. With a non-zero mtime it also sets the access time five seconds
// earlier, so a mix-up of the two times shows; zero leaves the times the system gave.
void Touch(const std::string& path, const std::string& content = {}, int64_t mtime = 0) {
  std::ofstream(path, std::ios::binary) << content;
  if (mtime != 0) {
    timespec times[2] = {{mtime - 5, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> Names(const std::vector<FileInfo>& files) {
  std::vector<std::string> names;
  for (const FileInfo& f : files) names.push_back(f.name);
  return names;
}

TEST(FileSystemTest, PathJoinAddsOneSeparatorWithoutLooking) {
  EXPECT_EQ(PathJoin("/var/log", "a.log"), "/var/log/a.log");
  EXPECT_EQ(PathJoin("", "a.log"), "/a.log");
  EXPECT_EQ(PathJoin("/var/log/", "a.log"), "/var/log//a.log");
}

TEST(FileSystemTest, BaseNameLooksForBackslashOnlyWithoutSlash) {
  // In "a/b\c" the slash wins and the backslash stays part of the name, while "a\b\c" has no slash
  // and is cut at its last backslash.
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"a/b\\c", "b\\c"}, {"a\\b\\c", "c"}, {"abc", "abc"}, {"/x/y.log", "y.log"}, {"dir/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFileBaseName(c.path), c.name) << c.path;
}

TEST(FileSystemTest, FileInfoReadsStatusAndLeavesRecordOnFailure) {
  ScopedTempDir dir;
  Touch(dir.Join("rules.cfg"), "12345", 1700000000);
  FileInfo info;
  ASSERT_TRUE(GetFileInfo(dir.Join("rules.cfg"), info));
  EXPECT_EQ(info.name, "rules.cfg");
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.modified, TimeVal(1700000000, 0));
  EXPECT_EQ(info.accessed, TimeVal(1700000000 - 5, 0));

  // Starts with recognisable values, so a write made before the failure is noticed would show.
  FileInfo untouched{"keep", 7, TimeVal(1, 0), TimeVal(2, 0)};
  EXPECT_FALSE(GetFileInfo(dir.Join("missing"), untouched));
  EXPECT_EQ(untouched.name, "keep");
  EXPECT_EQ(untouched.size, 7);
}

TEST(FileSystemTest, IsDirectoryOnlyForExistingFolders) {
  ScopedTempDir dir;
  Touch(dir.Join("file"), "x", 1700000000);
  EXPECT_TRUE(IsDirectory(dir.path()));
  EXPECT_FALSE(IsDirectory(dir.Join("file")));
  EXPECT_FALSE(IsDirectory(dir.Join("missing")));
  EXPECT_FALSE(IsDirectory(""));
}

TEST(FileSystemTest, DirectoryIteratorGivesFilesAndFoldersButNotDots) {
  ScopedTempDir dir;
  Touch(dir.Join("a.txt"));
  ASSERT_EQ(mkdir(dir.Join("sub").c_str(), 0700), 0);
  DirectoryIterator it(dir.path());
  std::vector<std::string> paths;
  std::string path;
  while (it.Next(path)) paths.push_back(path);
  EXPECT_THAT(paths, UnorderedElementsAre(dir.Join("a.txt"), dir.Join("sub")));
  EXPECT_FALSE(it.Next(path));  // stays exhausted

  DirectoryIterator missing(dir.Join("none"));
  EXPECT_FALSE(missing.Next(path));
}

TEST(FileSystemTest, ListFilesMatchesPrefixAndSuffixIgnoringCase) {
  ScopedTempDir dir;
  // The names probe the edges of the match: "Service.catalog" ends in "log" without a dot before
  // it, "Serv" is shorter than the prefix, and the Agent and .txt files each fail on one end only.
  for (const char* name : {"Service_2025_03_07.log", "service_2025_01_01.LOG", "Service.catalog",
                           "Agent_2025_03_07.log", "Service_2025_03_07.txt", "Serv"}) {
    Touch(dir.Join(name));
  }
  ASSERT_EQ(mkdir(dir.Join("Service_old.log").c_str(), 0700), 0);  // folders are listed too
  EXPECT_THAT(Names(ListFiles(dir.path(), "Service", "log")),
              UnorderedElementsAre("Service_2025_03_07.log", "service_2025_01_01.LOG",
                                   "Service.catalog", "Service_old.log"));
  EXPECT_THAT(Names(ListFiles(dir.path(), "", ".txt")),
              UnorderedElementsAre("Service_2025_03_07.txt"));
  // Empty filters let everything through: the six files and the folder.
  EXPECT_EQ(ListFiles(dir.path(), "", "").size(), 7u);
  EXPECT_TRUE(ListFiles(dir.Join("none"), "", "").empty());
}

TEST(FileSystemTest, CreateDirectoriesMakesParentsWithModeNeverWorldWritable) {
  ScopedTempDir dir;
  // The parent "a/b" has to be made before "a/b/.." can be resolved. The mkdir of "a/b/.." then
  // reports that it exists, which counts as success, and "c/d" ends up under "a".
  const std::string deep = dir.Join("a/b/../c/d");
  ASSERT_TRUE(CreateDirectories(deep, 0700));
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a/c/d")), 0700u);
  EXPECT_TRUE(CreateDirectories(deep, 0700));  // exists already
  EXPECT_TRUE(CreateDirectories("", 0700));

  Touch(dir.Join("file"));
  // The parent "file" exists and so passes as created; the failure comes from mkdir, which cannot
  // make an entry below a plain file.
  EXPECT_FALSE(CreateDirectories(dir.Join("file/sub"), 0700));

  ASSERT_TRUE(SetFilePermissions(dir.Join("a"), 0777));
  // chmod is not subject to the umask, so the missing bit can only come from the mask in
  // SetFilePermissions.
  EXPECT_EQ(ModeOf(dir.Join("a")), 0775u);
  ASSERT_TRUE(SetFilePermissions(dir.Join("file"), 0640));
  EXPECT_EQ(ModeOf(dir.Join("file")), 0640u);
  EXPECT_FALSE(SetFilePermissions(dir.Join("none"), 0600));
}

TEST(FileSystemTest, SanitizeFileNameReplacesTokensInOrderCaseSensitively) {
  // In "a.b:c/CONFIG" the three separators become "_" and then "CON" does too, giving
  // "a_b_c__FIG". The lower-case "compositor" keeps its "com", and in "..\x" each dot is replaced
  // by itself, giving "___x".
  const std::pair<std::string, std::string> cases[] = {
      {"a.b:c/CONFIG", "a_b_c__FIG"},      {"compositor", "compositor"}, {"..\\x", "___x"},
      {"a*b?c\"d<e>f|g", "a_b_c_d_e_f_g"}, {"LPT1AUXPRNCOM", "_1___"},   {"capture-0", "capture-0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SanitizeFileName(in), out) << in;
}

TEST(FileSystemTest, RemoveDirectoryRecursiveDeletesLinksNotTheirTargets) {
  ScopedTempDir outside;
  Touch(outside.Join("keep.txt"), "x");
  ScopedTempDir scratch;
  const std::string top = scratch.Join("top");
  ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((top + "/sub").c_str(), 0700), 0);
  Touch(top + "/sub/a.raw", "abc");
  Touch(top + "/b.txt");
  // One link at the top and one a level down check that the rule holds in the recursion as well.
  ASSERT_EQ(symlink(outside.path().c_str(), (top + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (top + "/sub/link").c_str()), 0);

  // A link given as the directory is refused and its target left alone.
  const std::string topLink = scratch.Join("toplink");
  ASSERT_EQ(symlink(outside.path().c_str(), topLink.c_str()), 0);
  EXPECT_FALSE(RemoveDirectoryRecursive(topLink));

  EXPECT_TRUE(RemoveDirectoryRecursive(top));
  EXPECT_FALSE(std::filesystem::exists(top));
  EXPECT_TRUE(std::filesystem::exists(outside.Join("keep.txt")));
  EXPECT_FALSE(RemoveDirectoryRecursive(top));  // gone already
  EXPECT_FALSE(RemoveDirectoryRecursive(""));
}

// Runs `task` on a thread of its own whose effective user is `nobody`: root passes every
// permission check, so a refusal can be seen only without it. The raw system call changes the
// calling thread alone, and the saved user lets it return to root afterwards.
template <typename Task>
void AsNobody(Task task) {
  std::thread([&] {
    const bool root = geteuid() == 0;
    if (root) {
      // The -1 arguments leave the real and saved users alone. A failed assertion returns from the
      // thread's function, so the task does not run with root's rights by mistake.
      ASSERT_EQ(syscall(SYS_setresuid, -1, 65534, -1), 0);
    }
    task();
    if (root) {
      ASSERT_EQ(syscall(SYS_setresuid, -1, 0, -1), 0);
    }
  }).join();
}

TEST(FileSystemTest, RemoveDirectoryRecursiveStopsAtAnEntryThatCannotGo) {
  ScopedTempDir scratch;
  const std::string top = scratch.Join("top");
  ASSERT_EQ(mkdir(top.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((top + "/locked").c_str(), 0777), 0);
  Touch(top + "/locked/a.raw", "abc");
  // Without write permission on "locked" its file cannot be unlinked, even by the directory's
  // owner, while it can still be opened and listed.
  ASSERT_EQ(chmod((top + "/locked").c_str(), 0555), 0);
  // Under root the directories belong to root, and the umask may have taken write access from
  // others. Handing over the outer two leaves "locked" as the one obstacle, so the refusal is the
  // one under test.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(scratch.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(top.c_str(), 65534, 65534), 0);
  }
  // Starts as true so that a task that never ran fails the expectation below.
  bool removed = true;
  AsNobody([&] { removed = RemoveDirectoryRecursive(top); });
  EXPECT_FALSE(removed);
  EXPECT_TRUE(std::filesystem::exists(top + "/locked/a.raw"));
}

TEST(FileSystemTest, TempDirectoryIsFreshOwnerOnlyAndRemovedUnlessReleased) {
  ScopedTempDir temp;
  win32::sim::SetTempPath(temp.path());
  std::string released;
  std::string removed;
  {
    TempDirectory dir;
    EXPECT_TRUE(dir.Path().empty());
    ASSERT_TRUE(dir.Create());
    const std::string first = dir.Path();
    // Finding the prefix at position 0 shows that the directory lies directly in the redirected
    // temporary path.
    EXPECT_EQ(first.rfind(temp.path() + "/zarn-", 0), 0u) << first;
    EXPECT_EQ(ModeOf(first), 0700u);
    // A file inside makes the next Create remove a directory that is not empty.
    Touch(PathJoin(first, "f"));
    ASSERT_TRUE(dir.Create());  // the held one goes first
    EXPECT_NE(dir.Path(), first);
    EXPECT_FALSE(std::filesystem::exists(first));
    released = dir.Release();
    EXPECT_TRUE(dir.Path().empty());

    TempDirectory other;
    ASSERT_TRUE(other.CreateWithPrefix("viddiag"));
    removed = other.Path();
    Touch(PathJoin(removed, "f"));
  }
  // Both holders are gone by now: the released directory must have survived its holder, and the
  // one still held must have been removed along with its file.
  EXPECT_TRUE(IsDirectory(released));
  EXPECT_FALSE(std::filesystem::exists(removed));

  // Without a temporary directory nothing is made, not even relative to the working directory.
  win32::sim::SetTempPath("/" + std::string(300, 'x'));
  TempDirectory none;
  EXPECT_FALSE(none.Create());
  EXPECT_TRUE(none.Path().empty());
  win32::sim::SetTempPath("");
}

}  // namespace
}  // namespace zarn
