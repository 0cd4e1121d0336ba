#include "zarn/connect/app/DiagnosticArchive.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarn/base/DailyFileSink.h"
#include "zarn/base/Logger.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/platform/win/OSVersion.h"
#include "zarn/trace/perfetto/PerfTracer.h"
#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Entry name -> content of an archive on disk.
std::map<std::string, std::string> Entries(const std::string& path) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* reader = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (reader == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(reader, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(reader, static_cast<zip_uint64_t>(i), 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(reader, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, content.data(), content.size());
    zip_fclose(file);
    entries[stat.name] = content;
  }
  zip_close(reader);
  return entries;
}

int Mode(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The process logs into a daily file of a log directory of its own, and the temporary folders
// are made in a folder of the test, so that what is left behind can be seen.
class DiagnosticArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    fs::create_directories(tmp_);
    oldSinks_ = Logger::Instance()->GetSinks();
    Logger::Instance()->SetSinks(
        {std::make_shared<DailyFileSink>(logs_, "Agent", "log", 7, 0700, 0600)});
  }
  void TearDown() override {
    Logger::Instance()->SetSinks(oldSinks_);
    test::CapturingLogSink::Flush();
  }

  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_)) names.push_back(entry.path().string());
    return names;
  }

  test::ScopedTempDir temp_;
  const std::string logs_ = temp_.Join("Logs");
  const std::string tmp_ = temp_.Join("tmp");
  ScopedEnv logDir_{"ZARN_LOG_DIR", logs_};
  ScopedEnv tmpDir_{"TMPDIR", tmp_};
  ScopedEnv simRoot_{"ZARN_SIM_ROOT", temp_.Join("sim")};
  std::vector<std::shared_ptr<Logger::LogSink>> oldSinks_;
};

TEST_F(DiagnosticArchiveTest, PacksBothLogFoldersWithHeaderAndFreshTrace) {
  PerfTracer::Instance().Start();
  fs::create_directories(logs_ + "/crashdumps");
  std::ofstream(logs_ + "/crashdumps/report.txt") << "report";
  std::ofstream(logs_ + "/perf.trace") << "stale";
  test::ScopedLogCapture capture;

  std::string path;
  ASSERT_TRUE(CreateDiagnosticArchive("dev+1", path));

  EXPECT_EQ(
      capture->Messages("diag"),
      (std::vector<std::string>{"Connect Version: " + GetAppVersionString(), "Quelm Id: dev+1"}));
  const fs::path archive(path);
  EXPECT_EQ(archive.filename(), "ZarnConnectDiagLogs.zip");
  EXPECT_EQ(archive.parent_path().parent_path(), fs::path(tmp_));
  EXPECT_EQ(Mode(archive.parent_path()), 0700);
  EXPECT_EQ(Mode(path), 0600);

  const auto entries = Entries(path);
  std::string logName;
  for (const auto& [name, content] : entries) {
    if (name.rfind("agent/Agent_", 0) == 0) logName = name.substr(6);
  }
  ASSERT_FALSE(logName.empty());
  // Both header lines reached the log file before it was packed, under either folder name.
  for (const std::string folder : {"agent/", "service/"}) {
    SCOPED_TRACE(folder);
    const std::string log = entries.at(folder + logName);
    EXPECT_NE(log.find("Connect Version: " + GetAppVersionString()), std::string::npos) << log;
    EXPECT_NE(log.find("Quelm Id: dev+1"), std::string::npos) << log;
    EXPECT_EQ(entries.at(folder + "crashdumps/report.txt"), "report");
    // The trace was written during this build, so the stale one is not what travels.
    EXPECT_NE(entries.at(folder + "perf.trace").find("\"traceEvents\":["), std::string::npos)
        << entries.at(folder + "perf.trace");
  }
  EXPECT_EQ(TempEntries(), std::vector<std::string>{archive.parent_path().string()});
  fs::remove_all(archive.parent_path());
}

TEST_F(DiagnosticArchiveTest, MissingLogFoldersGiveAnEmptyArchive) {
  const std::string missing = temp_.Join("no-such-folder");
  ScopedEnv noLogs("ZARN_LOG_DIR", missing);
  std::string path;
  ASSERT_TRUE(CreateDiagnosticArchive("dev-1", path));
  int error = 0;
  zip_t* reader = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(zip_get_num_entries(reader, 0), 0);
  zip_close(reader);
  EXPECT_FALSE(fs::exists(missing));
  fs::remove_all(fs::path(path).parent_path());
}

TEST_F(DiagnosticArchiveTest, NoTemporaryFolderMeansNoArchive) {
  std::ofstream(temp_.Join("not-a-folder")) << "x";
  ScopedEnv noTmp("TMPDIR", temp_.Join("not-a-folder"));
  test::ScopedLogCapture capture;
  std::string path = "untouched";
  EXPECT_FALSE(CreateDiagnosticArchive("dev-1", path));
  EXPECT_EQ(path, "untouched");
  const auto lines = capture->Messages("diag");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Could not create temporary folder: ", 0), 0u) << lines[0];
}

TEST_F(DiagnosticArchiveTest, ConcurrentBuildsUseTheirOwnFolders) {
  std::ofstream(logs_ + "/service.log") << std::string(200000, 's');
  std::string paths[2];
  bool built[2] = {false, false};
  std::thread other([&] { built[1] = CreateDiagnosticArchive("dev-1", paths[1]); });
  built[0] = CreateDiagnosticArchive("dev-1", paths[0]);
  other.join();
  ASSERT_TRUE(built[0] && built[1]);
  EXPECT_NE(fs::path(paths[0]).parent_path(), fs::path(paths[1]).parent_path());
  for (const std::string& path : paths) {
    EXPECT_EQ(Entries(path).at("agent/service.log"), std::string(200000, 's'));
    fs::remove_all(fs::path(path).parent_path());
  }
}

}  // namespace
}  // namespace zarn
