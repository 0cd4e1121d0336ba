/*
 * Builds real archives in a temporary folder and checks them by reading them back with libzip and,
 * in one test, with the unzip tool. The fixture opens an archive, a test adds files or folders,
 * and Close writes it; only then can Entries read it. File contents are read during Close, so
 * changes made between adding and closing are part of what is tested. A test that never closes has
 * its archive discarded.
 */
#include "zarn/base/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of the statement, so the content is in the file when
  // the function returns.
  std::ofstream(path, std::ios::binary) << content;
}

// Output and exit status of a shell command.
std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  // pclose waits for the command and returns its wait status. A pipe that never opened gives -1,
  // which does not count as a normal exit, so -1 is returned.
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class ZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = temp_.Join("Logs");
    fs::create_directories(logs_);
    archivePath_ = temp_.Join("diag.zip");
    int error = 0;
    archive_ = zip_open(archivePath_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive_, nullptr) << error;
  }
  void TearDown() override {
    // Frees an archive that was not closed, without writing it. After a successful Close the
    // pointer is null, so it is not freed twice.
    if (archive_ != nullptr) zip_discard(archive_);
  }

  void Close() {
    // zip_close frees the archive only when it succeeds. On failure the assertion leaves before
    // the pointer is cleared, and TearDown discards it.
    ASSERT_EQ(zip_close(archive_), 0) << zip_strerror(archive_);
    archive_ = nullptr;
  }

  // Entry name → content of the closed archive.
  std::map<std::string, std::string> Entries() const {
    std::map<std::string, std::string> entries;
    int error = 0;
    zip_t* reader = zip_open(archivePath_.c_str(), ZIP_RDONLY, &error);
    // An unreadable archive yields an empty map, so the comparison in the test fails.
    if (reader == nullptr) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(reader, 0); ++i) {
      zip_stat_t stat;
      zip_stat_index(reader, static_cast<zip_uint64_t>(i), 0, &stat);
      std::string content(stat.size, '\0');
      zip_file_t* file = zip_fopen_index(reader, static_cast<zip_uint64_t>(i), 0);
      zip_fread(file, content.data(), content.size());
      zip_fclose(file);
      // The name belongs to the reader, so it is copied into the map before the reader is closed.
      entries[stat.name] = content;
    }
    zip_close(reader);
    return entries;
  }

  test::ScopedTempDir temp_;
  std::string logs_;
  std::string archivePath_;
  // Owned by the fixture while not null.
  zip_t* archive_ = nullptr;
};

TEST_F(ZipArchiveTest, LogFolderWithAFileStillOpenForWriting) {
  const std::string logPath = logs_ + "/Agent_2025_03_07.log";
  std::ofstream logger(logPath, std::ios::app);
  // Flushed so that the 11 bytes are in the file before its size is measured; the stream itself
  // stays open.
  logger << "first line\n" << std::flush;
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 mean March 2025.
  local.tm_year = 125, local.tm_mon = 2, local.tm_mday = 7, local.tm_hour = 10, local.tm_min = 20;
  // Lets mktime work out daylight saving itself, so the local time stays 10:20 in whatever zone
  // the test runs.
  local.tm_isdst = -1;
  const time_t modified = std::mktime(&local);
  const struct timespec times[2] = {{modified, 0}, {modified, 0}};
  // Set after the flush, which would change the modification time again, and before the file is
  // added, which is when that time is recorded.
  ASSERT_EQ(utimensat(AT_FDCWD, logPath.c_str(), times, 0), 0);
  WriteFile(logs_ + "/AgentLogger.cfg", "{}");
  fs::create_directories(logs_ + "/sub");
  WriteFile(logs_ + "/sub/skipped.log", "x");

  ASSERT_TRUE(ZipAddDirectory(archive_, "agent", logs_, false));
  // The data is read in Close, after this write, yet only the first 11 bytes may be stored.
  logger << "written while the archive is built\n" << std::flush;  // stored with the old size
  Close();

  const auto [listing, listed] = RunCommand("unzip -l " + archivePath_);
  EXPECT_EQ(listed, 0) << listing;
  EXPECT_NE(listing.find(" agent/\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("2025-03-07 10:20   agent/Agent_2025_03_07.log"), std::string::npos)
      << listing;
  EXPECT_EQ(listing.find("sub"), std::string::npos) << listing;
  const auto [testOutput, tested] = RunCommand("unzip -t " + archivePath_);
  EXPECT_EQ(tested, 0) << testOutput;

  const auto entries = Entries();
  // The folder entry, the log and the configuration file; the subfolder leaves no entry without
  // recursion.
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at("agent/"), "");
  EXPECT_EQ(entries.at("agent/Agent_2025_03_07.log"), "first line\n");
  EXPECT_EQ(entries.at("agent/AgentLogger.cfg"), "{}");
}

TEST_F(ZipArchiveTest, RecursionAndNamesWithoutFolder) {
  fs::create_directories(logs_ + "/sub/deeper");
  WriteFile(logs_ + "/top.log", "top");
  WriteFile(logs_ + "/sub/deeper/inner.log", "inner");
  ASSERT_TRUE(ZipAddDirectory(archive_, "agent", logs_, true));
  // An empty folder still gets its own entry, here "service/".
  const std::string empty = temp_.Join("empty");
  fs::create_directories(empty);
  ASSERT_TRUE(ZipAddDirectory(archive_, "service", empty, true));
  // An empty folder name adds neither a folder entry nor a prefix, so inner.log lands at the root,
  // beside the copy stored under agent/sub/deeper.
  ASSERT_TRUE(ZipAddDirectory(archive_, "", logs_ + "/sub/deeper", false));
  Close();

  std::map<std::string, std::string> expected = {{"agent/", ""},
                                                 {"agent/top.log", "top"},
                                                 {"agent/sub/", ""},
                                                 {"agent/sub/deeper/", ""},
                                                 {"agent/sub/deeper/inner.log", "inner"},
                                                 {"service/", ""},
                                                 {"inner.log", "inner"}};
  EXPECT_EQ(Entries(), expected);
}

// Whoever can write into a log folder must not get another file packed by linking it there,
// nor hang the packing with a pipe.
TEST_F(ZipArchiveTest, LinksAndSpecialFilesAreSkippedWithALine) {
  WriteFile(logs_ + "/kept.log", "kept");
  const std::string outside = temp_.Join("outside");
  fs::create_directories(outside);
  WriteFile(outside + "/secret.txt", "secret");
  fs::create_symlink(outside + "/secret.txt", logs_ + "/file-link.log");
  fs::create_symlink(outside, logs_ + "/dir-link");
  // The target does not exist. Only a look at the link itself can report it as a link and not as a
  // missing file.
  fs::create_symlink(logs_ + "/gone.log", logs_ + "/dangling.log");
  // Nobody writes to this pipe, so an ordinary open for reading would block the test.
  ASSERT_EQ(mkfifo((logs_ + "/pipe.log").c_str(), 0600), 0);
  const bool unreadable = geteuid() != 0;  // root opens any file
  if (unreadable) {
    WriteFile(logs_ + "/locked.log", "locked");
    // The status of a file with mode 0 can still be read, so packing gets as far as opening it and
    // fails there.
    chmod((logs_ + "/locked.log").c_str(), 0);
  }

  test::ScopedLogCapture capture;
  ASSERT_TRUE(ZipAddDirectory(archive_, "agent", logs_, true));
  std::vector<std::string> lines = capture->Messages("zip");
  // A folder is listed in no fixed order, so the lines are sorted to make theirs repeatable.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {"Skipping special file: " + logs_ + "/pipe.log",
                                       "Skipping symbolic link: " + logs_ + "/dangling.log",
                                       "Skipping symbolic link: " + logs_ + "/dir-link",
                                       "Skipping symbolic link: " + logs_ + "/file-link.log"};
  if (unreadable) expected.insert(expected.begin(), "Unable to add file: " + logs_ + "/locked.log");
  EXPECT_EQ(lines, expected);
  Close();
  EXPECT_EQ(Entries(),
            (std::map<std::string, std::string>{{"agent/", ""}, {"agent/kept.log", "kept"}}));
}

TEST_F(ZipArchiveTest, FileErrorsSetTheArchiveError) {
  EXPECT_FALSE(ZipAddFile(archive_, "missing.log", logs_ + "/missing.log"));
  // ZipAddFile reads the status before it opens anything, so a missing file is a read error, not
  // an open error.
  EXPECT_EQ(zip_error_code_zip(zip_get_error(archive_)), ZIP_ER_READ);

  if (geteuid() != 0) {  // root opens any file
    const std::string locked = logs_ + "/locked.log";
    WriteFile(locked, "secret");
    chmod(locked.c_str(), 0);
    // Reading the status needs no permission on the file itself, so this failure comes from the
    // open.
    EXPECT_FALSE(ZipAddFile(archive_, "locked.log", locked));
    EXPECT_EQ(zip_error_code_zip(zip_get_error(archive_)), ZIP_ER_OPEN);
  }
  // The archive stays usable.
  WriteFile(logs_ + "/fine.log", "fine");
  // The earlier failures added no entry, so adding and closing still work.
  EXPECT_TRUE(ZipAddFile(archive_, "fine.log", logs_ + "/fine.log"));
  Close();
  EXPECT_EQ(Entries().at("fine.log"), "fine");
}

TEST_F(ZipArchiveTest, FileRemovedAfterAddingIsStoredWhole) {
  const std::string path = logs_ + "/rotated.log";
  WriteFile(path, std::string(100000, 'r'));
  ASSERT_TRUE(ZipAddFile(archive_, "rotated.log", path));
  // Removes only the name: the descriptor opened by ZipAddFile keeps the data alive until the
  // archive is closed, so all 100000 bytes can still be read.
  fs::remove(path);
  Close();
  EXPECT_EQ(Entries().at("rotated.log"), std::string(100000, 'r'));
}

TEST_F(ZipArchiveTest, DuplicateFolderEntryFails) {
  test::ScopedLogCapture capture;
  ASSERT_TRUE(ZipAddDirectory(archive_, "agent", logs_, false));
  // libzip refuses a second entry called "agent/", and the function returns before it lists the
  // folder, so exactly one line is logged.
  EXPECT_FALSE(ZipAddDirectory(archive_, "agent", logs_, false));
  EXPECT_EQ(capture->Messages("zip"),
            (std::vector<std::string>{"Could not add directory entry into archive"}));
}

}  // namespace
}  // namespace zarn
