/*
 * Checks the daily sink against real files: each test builds a sink in a temporary directory and
 * reads back file contents, permission bits or names. A manual clock, moved by hand, chooses the
 * date the sink sees, and the fixture sets the time zone to UTC so that a clock value maps to a
 * known file name. Entries are stamped from that same clock. One test also sends lines through the
 * real logger thread.
 */
#include "zarn/base/DailyFileSink.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zarn/base/FileSystem.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr int64_t kDay = 24 * 3600;
constexpr int64_t kJan28Noon = 1738065600;  // 2025-01-28 12:00:00 UTC

// A file that cannot be opened yields an empty string, so a comparison with "" holds for an absent
// file as well as for an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask leaves just the nine permission bits. If stat fails, the test is marked failed and the
// zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const FileInfo& f : ListFiles(dir, "", "")) names.push_back(f.name);
  return names;
}

// Runs in UTC so that the calendar dates of the manual clock are known.
class DailyFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    setenv("TZ", "UTC", 1);
    // localtime_r need not read TZ again by itself, so the change is applied here.
    tzset();
  }
  void TearDown() override {
    // Empty stands for a TZ that was not set before. The tzset below gives later tests in the same
    // process their own zone back.
    if (oldTz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", oldTz_.c_str(), 1);
    }
    tzset();
  }

  // The sink keeps 7 files. Its clock callback captures the fixture, so it must not write once the
  // fixture is gone.
  std::unique_ptr<DailyFileSink> MakeSink(const std::string& dir, int32_t dirMode = 0700,
                                          int32_t fileMode = 0600) {
    return std::make_unique<DailyFileSink>(dir, "Service", "log", 7, dirMode, fileMode,
                                           [this] { return clock_.Now(); });
  }
  // The entry is stamped when it is made, so moving the clock before Write separates its time from
  // the date the sink sees.
  Logger::LogEntry Entry(const std::string& text, int32_t level = Logger::Info) {
    Logger::LogEntry entry;
    entry.level = static_cast<Logger::Level>(level);
    entry.component = "files";
    entry.fields = {{"conn", "17"}};
    entry.threadId = 42;
    entry.time = clock_.Now();
    entry.message.append(std::string_view(text));
    return entry;
  }

  test::ScopedTempDir temp_;
  test::ManualClock clock_{TimeVal(kJan28Noon, 0)};
  std::string oldTz_;
};

TEST_F(DailyFileSinkTest, WritesPrefixedLinesOwnerOnlyAndNeverSensitive) {
  // The file is looked for in Logs directly under the temporary directory, so the sink has to
  // resolve the ".." in its path.
  const std::string dir = temp_.Join("host/../Logs");
  auto sink = MakeSink(dir);
  const Logger::LogEntry first = Entry("first\nwith a break");
  sink->Write(first);
  sink->Write(Entry("secret", Logger::Sensitive));
  const Logger::LogEntry second = Entry("second", Logger::Error);
  sink->Write(second);

  fmt::memory_buffer expected;
  for (const Logger::LogEntry* e : {&first, &second}) {
    Logger::FormatLinePrefix(expected, *e);
    expected.append(e == &first ? std::string_view("first\\nwith a break") : e->Message());
    expected.append(std::string_view("\r\n"));
  }
  const std::string path = temp_.Join("Logs/Service_2025_01_28.log");
  // Comparing the whole text also shows that the SENSITIVE entry left nothing behind.
  EXPECT_EQ(ReadFile(path), fmt::to_string(expected));
  EXPECT_EQ(ModeOf(temp_.Join("Logs")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
}

// The logger thread hands the sink each drain as a batch, written with one append at its end;
// lines of a date that ends within the batch still go to that date's file.
TEST_F(DailyFileSinkTest, BatchIsWrittenAtItsEndAndSplitAtADateChange) {
  const std::string dir = temp_.Join("Logs");
  auto sink = MakeSink(dir);
  sink->BeginBatch();
  sink->Write(Entry("one"));
  sink->Write(Entry("two"));
  const std::string first = dir + "/Service_2025_01_28.log";
  EXPECT_EQ(ReadFile(first), "");
  clock_.Advance(TimeVal::FromSeconds(kDay));
  // The new date forces the two pending lines out to the January 28 file, while this line waits
  // for EndBatch.
  sink->Write(Entry("three"));
  const std::string firstText = ReadFile(first);
  EXPECT_NE(firstText.find("] one\r\n"), std::string::npos);
  EXPECT_THAT(firstText, ::testing::EndsWith("] two\r\n"));
  EXPECT_EQ(ReadFile(dir + "/Service_2025_01_29.log"), "");
  sink->EndBatch();
  EXPECT_EQ(ReadFile(first), firstText);
  EXPECT_THAT(ReadFile(dir + "/Service_2025_01_29.log"), ::testing::EndsWith("] three\r\n"));

  // Through the logger: every line logged before a Flush is in the file when it returns.
  auto logger = Logger::Create();
  std::shared_ptr<DailyFileSink> shared = std::move(sink);
  logger->SetSinks({shared});
  auto log = logger->CreateComponent("batch", {});
  for (int i = 0; i < 100; ++i) log->Log(Logger::Info, "line {}", i);
  AsyncLogger::Instance().Flush();
  const std::string second = ReadFile(dir + "/Service_2025_01_29.log");
  EXPECT_THAT(second, ::testing::EndsWith("] line 99\r\n"));
  EXPECT_NE(second.find("] line 0\r\n"), std::string::npos);
  // One line for "three" and 100 from the loop.
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 101);
  // The sinks are detached and the logger drained before the test ends, because the sink's clock
  // callback points into the fixture.
  logger->SetSinks({});
  AsyncLogger::Instance().Flush();
}

// Text from outside (a viewer's connection id) cannot end its line and write one of its own.
TEST_F(DailyFileSinkTest, ControlCharactersAreEscapedSoEveryEntryIsOneLine) {
  auto sink = MakeSink(temp_.Join("Logs"));
  const std::string forged = "2025-01-28 12:00:00.000 [Error] [svc] forged";
  sink->Write(Entry("Removing session: c1\r\n" + forged + "\n" + forged + "\t\x01\x1b\x7f"));
  sink->Write(Entry("plain, caf\xc3\xa9"));
  const std::string text = ReadFile(temp_.Join("Logs/Service_2025_01_28.log"));
  size_t lines = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++lines;
  // The four line feeds and carriage returns inside the first message must not count: each entry
  // adds one real line feed, its own ending.
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(
      text.find("Removing session: c1\\r\\n" + forged + "\\n" + forged + "\\t\\x01\\x1B\\x7F\r\n"),
      std::string::npos)
      << text;
  // The bytes of a UTF-8 character are above 0x7f and pass through unescaped.
  EXPECT_NE(text.find("plain, caf\xc3\xa9\r\n"), std::string::npos);
}

TEST_F(DailyFileSinkTest, GroupModesAreKeptButOthersNeverGetWrite) {
  auto sink = MakeSink(temp_.Join("Logs"), 0777, 0666);
  sink->Write(Entry("x"));
  // Only the write bit for others goes: 0777 without 0002 is 0775, and 0666 without it is 0664.
  // Under a umask of 022 a plain create would give 0755 and 0644, so passing there needs the mode
  // to be set regardless of the umask.
  EXPECT_EQ(ModeOf(temp_.Join("Logs")), 0775u);
  EXPECT_EQ(ModeOf(temp_.Join("Logs/Service_2025_01_28.log")), 0664u);
}

TEST_F(DailyFileSinkTest, KeepsSevenNewestFilesOfItsOwnNameOverEightDays) {
  const std::string dir = temp_.Join("Logs");
  ASSERT_TRUE(CreateDirectories(dir, 0700));
  for (const char* other : {"Agent_2025_01_01.log", "Service_notes.txt", "Other.log"}) {
    std::ofstream(dir + "/" + other) << "keep";
  }
  // Another case of the base name still counts as one of the sink's files.
  const std::string oldVariant = dir + "/service_2024_12_01.LOG";
  std::ofstream(oldVariant) << "old";
  // Access and modification time are both set 60 days before the clock's start, so the variant is
  // the oldest file by its time as well as by the date in its name.
  timespec old[2] = {{kJan28Noon - 60 * kDay, 0}, {kJan28Noon - 60 * kDay, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, oldVariant.c_str(), old, 0), 0);

  auto sink = MakeSink(dir);
  // Eight daily files, January 28 to February 4, plus the old variant make nine of the sink's own.
  // Keeping seven removes the variant and January 28. The clock ends on February 5, which gets no
  // file because nothing is written then.
  for (int day = 0; day < 8; ++day) {
    sink->Write(Entry("day " + std::to_string(day)));
    clock_.Advance(TimeVal::FromSeconds(kDay));
  }
  EXPECT_THAT(
      FileNames(dir),
      UnorderedElementsAreArray(
          {"Agent_2025_01_01.log", "Service_notes.txt", "Other.log", "Service_2025_01_29.log",
           "Service_2025_01_30.log", "Service_2025_01_31.log", "Service_2025_02_01.log",
           "Service_2025_02_02.log", "Service_2025_02_03.log", "Service_2025_02_04.log"}));
  EXPECT_THAT(ReadFile(dir + "/Service_2025_02_04.log"), ::testing::EndsWith("day 7\r\n"));
}

TEST_F(DailyFileSinkTest, NewFileOnEveryNewLocalDateEvenOnTheSameDayOfMonth) {
  const std::string dir = temp_.Join("Logs");
  auto sink = MakeSink(dir);
  sink->Write(Entry("january"));
  clock_.Advance(TimeVal::FromSeconds(31 * kDay));  // 2025-02-28: nothing logged in between
  sink->Write(Entry("february"));
  clock_.Advance(TimeVal::FromSeconds(11 * 3600 + 3599));  // 23:59:59
  const Logger::LogEntry beforeMidnight = Entry("before midnight");
  clock_.Advance(TimeVal::FromSeconds(2));  // 2025-03-01, written after midnight
  // The clock at the time of writing picks the file, not the entry's own stamp: this entry is
  // stamped 23:59:59 on February 28 but lands in the March 1 file.
  sink->Write(beforeMidnight);
  EXPECT_THAT(FileNames(dir),
              UnorderedElementsAre("Service_2025_01_28.log", "Service_2025_02_28.log",
                                   "Service_2025_03_01.log"));
  EXPECT_THAT(ReadFile(dir + "/Service_2025_02_28.log"), ::testing::EndsWith("february\r\n"));
  EXPECT_THAT(ReadFile(dir + "/Service_2025_03_01.log"),
              ::testing::EndsWith("before midnight\r\n"));
}

TEST_F(DailyFileSinkTest, DropsEntriesWhileTheDirectoryCannotBeMadeAndRetries) {
  const std::string blocker = temp_.Join("blocked");
  // A regular file in place of the parent folder makes creating Logs beneath it fail.
  std::ofstream(blocker) << "a file where the folder belongs";
  auto sink = MakeSink(blocker + "/Logs");
  sink->Write(Entry("lost"));
  ASSERT_EQ(unlink(blocker.c_str()), 0);
  // The same sink tries again and now has to create both levels, "blocked" and "Logs". The earlier
  // entry was dropped, not queued, so it does not turn up later.
  sink->Write(Entry("kept"));
  const std::string text = ReadFile(blocker + "/Logs/Service_2025_01_28.log");
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_THAT(text, ::testing::EndsWith("kept\r\n"));
}

}  // namespace
}  // namespace zarn
