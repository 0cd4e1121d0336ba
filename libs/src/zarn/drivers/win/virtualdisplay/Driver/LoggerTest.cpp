#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "win32/Errors.h"
#include "win32/FilesSim.h"
#include "win32/Processes.h"
#include "win32/SimCore.h"
#include "win32/TimeSim.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/drivers/win/virtualdisplay/Driver/RuntimeSettings.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() {
    Logger::Instance().SetLineHook([this](uint32_t level, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, line);
    });
  }
  ~LoggerTest() override {
    Logger::Instance().Close();
    Logger::Instance().SetLineHook(nullptr);
  }
  std::vector<std::pair<uint32_t, std::string>> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  win32::sim::ScopedSimRoot root_;
  zarn::test::ScopedTempDir dir_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::string>> lines_;
};

TEST_F(LoggerTest, LinesCarryTheLocalTimeIdsLevelAndPlaceAndOnlyInfoAndErrorReachTheFile) {
  win32::SYSTEMTIME time{};
  time.wYear = 2026;
  time.wMonth = 3;
  time.wDay = 2;
  time.wHour = 9;
  time.wMinute = 5;
  time.wSecond = 3;
  time.wMilliseconds = 7;
  win32::sim::SetLocalTime(time);
  const std::string path = dir_.Join("driver.log");
  Logger::Instance().Open(path);
  ASSERT_TRUE(Logger::Instance().IsOpen());

  ZVD_TRACE("Test::Trace", "hidden {}", 1);
  Logger::Log(nullptr, kLogInfo, "Source.cpp", "Test::Info", 42, "shown 2");
  ZVD_ERROR("Test::Error", "shown {}", 3);
  Logger::Log(nullptr, 8, "Source.cpp", "Test::Odd", 7, "odd");

  const std::string ids = std::to_string(win32::GetCurrentProcessId()) + ":" +
                          std::to_string(win32::GetCurrentThreadId());
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& [level, line] : lines)
    EXPECT_EQ(line.rfind("2026-03-02 09:05:03:007 " + ids + " ", 0), 0u) << line;
  EXPECT_NE(lines[0].second.find(" TRACE Test::Trace:"), std::string::npos);
  EXPECT_EQ(lines[1].second, "2026-03-02 09:05:03:007 " + ids + " INFO Test::Info:42 :: shown 2\n");
  EXPECT_NE(lines[2].second.find(" ERROR Test::Error:"), std::string::npos);
  EXPECT_NE(lines[3].second.find(" UNKNOWN Test::Odd:7 :: odd"), std::string::npos);

  EXPECT_EQ(ReadFile(path), lines[1].second + lines[2].second);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, OpenTruncatesTheNewFileAndLeavesTheOldOneAsItWas) {
  const std::string first = dir_.Join("first.log");
  const std::string second = dir_.Join("second.log");
  Logger::Instance().Open(first);
  ZVD_INFO("Test::A", "one");
  Logger::Instance().Open(second);
  ZVD_INFO("Test::A", "two");
  EXPECT_NE(ReadFile(first).find(":: one\n"), std::string::npos);
  EXPECT_EQ(ReadFile(first).find("two"), std::string::npos);
  EXPECT_NE(ReadFile(second).find(":: two\n"), std::string::npos);

  Logger::Instance().Open(first);  // the log restarts empty
  EXPECT_EQ(ReadFile(first), "");
}

TEST_F(LoggerTest, RefusedPathsLeaveNoFileAndTheHookSeesNothing) {
  const std::string target = dir_.Join("target.log");
  { std::ofstream(target) << "keep"; }
  const std::string link = dir_.Join("link.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir_.Join("dangling.log");
  ASSERT_EQ(::symlink(dir_.Join("nowhere.log").c_str(), dangling.c_str()), 0);
  const std::string fifo = dir_.Join("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::vector<std::string> refused = {
      link, dangling, dir_.path(), fifo, "", dir_.Join("missing/dir.log"), dir_.path() + "\\x.log"};
  for (const std::string& path : refused) {
    Logger::Instance().Open(dir_.Join("good.log"));
    ASSERT_TRUE(Logger::Instance().IsOpen());
    Logger::Instance().Open(path);
    EXPECT_FALSE(Logger::Instance().IsOpen()) << path;
    const size_t before = Lines().size();
    ZVD_ERROR("Test::Refused", "dropped");
    EXPECT_EQ(Lines().size(), before) << path;
  }
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_FALSE(std::ifstream(dir_.Join("nowhere.log")).good());
}

TEST_F(LoggerTest, DefaultPathKeepsTheTemporaryDirectorysOwnSeparator) {
  win32::sim::SetTempPath(dir_.path());
  EXPECT_EQ(DefaultLogFilePath(), dir_.path() + "//ZarnVirtualGraphicsDriver.log");
  Logger::Instance().Open(DefaultLogFilePath());
  EXPECT_TRUE(Logger::Instance().IsOpen());

  win32::sim::FailNext("GetTempPathW", win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(DefaultLogFilePath(), "");
}

TEST_F(LoggerTest, RecordLogPathStopsAtItsZeroByteOrItsLastByte) {
  auto record = std::make_unique<RuntimeSettingsRecord>();
  std::memset(record.get(), 0, sizeof(RuntimeSettingsRecord));
  EXPECT_EQ(LogPathOf(*record), "");
  std::strcpy(record->logPath, "/var/log/x.log");
  EXPECT_EQ(LogPathOf(*record), "/var/log/x.log");
  // No zero byte in the field: exactly its 260 bytes, never what follows the record.
  std::memset(record->logPath, 'a', kRuntimeLogPathBytes);
  EXPECT_EQ(LogPathOf(*record), std::string(kRuntimeLogPathBytes, 'a'));
}

TEST_F(LoggerTest, LinesFromSeveralThreadsStayWholeWhileOpenSwitchesFiles) {
  Logger::Instance().SetLineHook(nullptr);
  const std::string a = dir_.Join("a.log");
  const std::string b = dir_.Join("b.log");
  Logger::Instance().Open(a);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      while (!stop) ZVD_INFO("Test::Writer", "writer {} says something long enough to tear", t);
    });
  for (int i = 0; i < 200; ++i) Logger::Instance().Open(i % 2 ? a : b);
  stop = true;
  for (auto& w : writers) w.join();
  Logger::Instance().Close();
  for (const std::string& path : {a, b}) {
    std::istringstream text(ReadFile(path));
    std::string line;
    while (std::getline(text, line)) {
      EXPECT_NE(line.find(" INFO Test::Writer:"), std::string::npos) << line;
      EXPECT_EQ(line.size() - line.rfind("tear"), 4u) << line;
      EXPECT_EQ(line.rfind("20", 0), 0u) << line;
    }
  }
}

}  // namespace
