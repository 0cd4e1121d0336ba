#include "zarn/base/FileSystem.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

using test::ScopedTempDir;
using ::testing::UnorderedElementsAre;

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
  EXPECT_EQ(ListFiles(dir.path(), "", "").size(), 7u);
  EXPECT_TRUE(ListFiles(dir.Join("none"), "", "").empty());
}

TEST(FileSystemTest, CreateDirectoriesMakesParentsWithModeNeverWorldWritable) {
  ScopedTempDir dir;
  const std::string deep = dir.Join("a/b/../c/d");
  ASSERT_TRUE(CreateDirectories(deep, 0700));
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a/c/d")), 0700u);
  EXPECT_TRUE(CreateDirectories(deep, 0700));  // exists already
  EXPECT_TRUE(CreateDirectories("", 0700));

  Touch(dir.Join("file"));
  EXPECT_FALSE(CreateDirectories(dir.Join("file/sub"), 0700));

  ASSERT_TRUE(SetFilePermissions(dir.Join("a"), 0777));
  EXPECT_EQ(ModeOf(dir.Join("a")), 0775u);
  ASSERT_TRUE(SetFilePermissions(dir.Join("file"), 0640));
  EXPECT_EQ(ModeOf(dir.Join("file")), 0640u);
  EXPECT_FALSE(SetFilePermissions(dir.Join("none"), 0600));
}

}  // namespace
}  // namespace zarn
