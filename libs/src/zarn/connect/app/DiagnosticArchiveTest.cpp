#include "zarn/connect/app/DiagnosticArchive.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/CloudServer.h"
#include "zarn/net/core/testing/StandInCloud.h"

#include "zarn/base/DailyFileSink.h"
#include "zarn/base/Logger.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/net/HttpRequest.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"
#include "zarn/platform/win/core/OSVersion.h"
#include "zarn/trace/perfetto/PerfTracer.h"
#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Entry name -> content of an archive on disk.
std::map<std::string, std::string> Entries(const std::string& path) {
  // ZIP_CHECKCONS makes libzip refuse an archive whose headers contradict each other. Such an
  // archive gives an empty map, just as one without entries does, so callers look for an entry
  // they expect and do not rely on emptiness.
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

// Output and exit status of a shell command.
std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  // A command that was ended by a signal, or a pipe that could not be opened, gives -1, which no
  // exit code can equal.
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The mask drops the file type and keeps the permission bits, so a regular file with st_mode
// 0100600 gives 0600. A path that cannot be read gives -1 and so matches no expected mode.
int Mode(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

// Sets an environment variable for the lifetime of the object. Instances nest: a test's local one
// covers the fixture's value and is destroyed first, so each puts back what it found. The name is
// kept as a bare pointer and must outlive the object, as string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, since an empty value is not the same as
    // none.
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
    // Kept for TearDown, because the logger is one object for all tests of the process.
    oldSinks_ = Logger::Instance()->GetSinks();
    Logger::Instance()->SetSinks(
        {std::make_shared<DailyFileSink>(logs_, "Agent", "log", 7, 0700, 0600)});
  }
  // gtest calls this before the fixture is destroyed, also after a failed assertion, so the file
  // sink is replaced while temp_ still exists.
  void TearDown() override {
    Logger::Instance()->SetSinks(oldSinks_);
    test::CapturingLogSink::Flush();
  }

  // Gives full paths, comparable with an archive's parent folder. The order of a directory listing
  // is unspecified, which does not matter to callers that expect one entry or none.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_)) names.push_back(entry.path().string());
    return names;
  }

  // Must stay the first member: the paths and variables below are initialised from it. Destruction
  // runs in reverse, so the environment is restored before temp_ goes.
  test::ScopedTempDir temp_;
  const std::string logs_ = temp_.Join("Logs");
  const std::string tmp_ = temp_.Join("tmp");
  // Both log locations are expected to resolve to this folder, so the same files turn up under
  // "agent" and "service".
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

  // Comparing the whole list also shows that the build logged no error on this component.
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
    // The log file's full name is not known here, so it is found by its prefix. Cutting the 6
    // characters of "agent/" leaves the bare name, which is then looked up under both folders.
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

// With nothing recording, the archive still carries a trace, one without events. Checked in a
// fresh process: another test of this program may have started the process's trace.
TEST_F(DiagnosticArchiveTest, TraceTravelsAlsoWhenNothingRecords) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells what went wrong: 2 for no archive, 3 for an archive without the trace, 4
  // for a trace with other content. Unparsable text does not throw but yields a value that is no
  // object, so it ends as 4. The one event allowed has phase "M", metadata in the trace event
  // format, and records no activity.
  EXPECT_EXIT(
      {
        std::ofstream(logs_ + "/perf.trace") << "stale";
        std::string path;
        if (!CreateDiagnosticArchive("dev-1", path)) std::_Exit(2);
        const auto entries = Entries(path);
        const auto trace = entries.find("agent/perf.trace");
        if (trace == entries.end()) std::_Exit(3);
        const nlohmann::json json = nlohmann::json::parse(trace->second, nullptr, false);
        const bool empty = json.is_object() && json["traceEvents"].size() == 1 &&
                           json["traceEvents"][0]["ph"] == "M";
        fs::remove_all(fs::path(path).parent_path());
        std::_Exit(empty ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DiagnosticArchiveTest, MissingLogFoldersGiveAnEmptyArchive) {
  const std::string missing = temp_.Join("no-such-folder");
  ScopedEnv noLogs("ZARN_LOG_DIR", missing);
  std::string path;
  ASSERT_TRUE(CreateDiagnosticArchive("dev-1", path));
  int error = 0;
  // Opened directly and not through Entries(), which could not tell an unreadable archive from an
  // empty one.
  zip_t* reader = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(zip_get_num_entries(reader, 0), 0);
  zip_close(reader);
  // Neither writing the trace nor packing may create the log folder as a side effect.
  EXPECT_FALSE(fs::exists(missing));
  fs::remove_all(fs::path(path).parent_path());
}

TEST_F(DiagnosticArchiveTest, NoTemporaryFolderMeansNoArchive) {
  std::ofstream(temp_.Join("not-a-folder")) << "x";
  // The variable names a regular file, so no folder can be made inside it.
  ScopedEnv noTmp("TMPDIR", temp_.Join("not-a-folder"));
  test::ScopedLogCapture capture;
  std::string path = "untouched";
  EXPECT_FALSE(CreateDiagnosticArchive("dev-1", path));
  EXPECT_EQ(path, "untouched");
  const auto lines = capture->Messages("diag");
  // The header lines are logged only after the folder exists, so the error stands alone.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Could not create temporary folder: ", 0), 0u) << lines[0];
}

TEST_F(DiagnosticArchiveTest, ConcurrentBuildsUseTheirOwnFolders) {
  std::ofstream(logs_ + "/service.log") << std::string(200000, 's');
  std::string paths[2];
  bool built[2] = {false, false};
  // Each thread writes only its own array elements, and they are read after the join, so no lock
  // is needed.
  std::thread other([&] { built[1] = CreateDiagnosticArchive("dev-1", paths[1]); });
  built[0] = CreateDiagnosticArchive("dev-1", paths[0]);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the process.
  other.join();
  ASSERT_TRUE(built[0] && built[1]);
  EXPECT_NE(fs::path(paths[0]).parent_path(), fs::path(paths[1]).parent_path());
  for (const std::string& path : paths) {
    EXPECT_EQ(Entries(path).at("agent/service.log"), std::string(200000, 's'));
    fs::remove_all(fs::path(path).parent_path());
  }
}

// The upload goes to the cloud stand-in, which keeps what it receives.
class DiagnosticUploadTest : public DiagnosticArchiveTest {
 protected:
  DiagnosticUploadTest() {
    HttpRequest::SetGlobalProxy(ProxyInfo{});
    // The server starts first because its endpoints are what the client is pointed at. The
    // previous endpoints are kept for the destructor.
    const cloud::sim::Endpoints ep = server_.Start();
    saved_ = test::UseStandInCloud(ep);
    device_ = server_.EnrolDevice("dev-diag");
    token_ = ConnectToken("", server_.DeviceToken(device_), "", "", "", "", TimeVal());
  }
  ~DiagnosticUploadTest() override {
    // The endpoints are put back before the server stops, so the configuration does not name a
    // stopped server.
    CloudEnvironmentConfig::Instance().SetEndpointsForTesting(saved_);
    server_.Stop();
  }

  bool Upload(const std::string& nonce) {
    return UploadDiagnosticArchive(log_, device_, token_, nonce);
  }

  cloud::sim::CloudServer server_{cloud::sim::CloudOptions{}};
  CloudEnvironmentConfig::Endpoints saved_;
  cloud::sim::DeviceId device_;
  ConnectToken token_;
  // A component of its own keeps the upload's messages apart from those the build logs on "diag".
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("diagupload", {});
};

TEST_F(DiagnosticUploadTest, UploadsTheArchiveAndRemovesIt) {
  PerfTracer::Instance().Start();
  const std::string secret = temp_.Join("secret.txt");
  std::ofstream(secret) << "not a log";
  // The link's target lies outside the log folder, so following it would carry a foreign file into
  // the archive.
  fs::create_symlink(secret, logs_ + "/linked.log");
  test::ScopedLogCapture capture;

  ASSERT_TRUE(Upload("n+1/x"));

  const auto lines = capture->Messages("diagupload");
  ASSERT_EQ(lines.size(), 2u);
  const std::string uploading = "Uploading diagnostic archive: ";
  ASSERT_EQ(lines[0].rfind(uploading, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Diagnostic logs uploaded successfully");
  // The upload returns only a bool and removes the archive, so the log line is where the test
  // learns its path.
  const fs::path archive(lines[0].substr(uploading.size()));
  EXPECT_EQ(archive.filename(), "ZarnConnectDiagLogs.zip");
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(TempEntries().empty());
  EXPECT_TRUE(capture->Contains("Skipping symbolic link: " + logs_ + "/linked.log", "zip"));

  const auto requests = server_.Rest().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The nonce must travel as one path segment: "n+1/x" becomes "n%2B1%2Fx", as a bare slash would
  // split it in two.
  EXPECT_EQ(requests[0].path, "/v1/connect/diagnostics/upload/n%2B1%2Fx");
  const std::optional<std::string> kept = server_.Rest().KeptUpload("n+1/x");
  ASSERT_TRUE(kept);
  const std::string copy = temp_.Join("uploaded.zip");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before unzip reads it.
  std::ofstream(copy, std::ios::binary) << *kept;
  // unzip is a second reader besides libzip, so the archive is not judged only by the library that
  // wrote it.
  const auto [listing, listed] = RunCommand("unzip -l " + copy);
  EXPECT_EQ(listed, 0) << listing;
  EXPECT_NE(listing.find(" agent/perf.trace\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("linked.log"), std::string::npos) << listing;
  const auto entries = Entries(copy);
  bool headerLogged = false;
  for (const auto& [name, content] : entries) {
    if (name.rfind("service/Agent_", 0) == 0) {
      headerLogged = content.find("Quelm Id: dev-diag") != std::string::npos;
    }
  }
  EXPECT_TRUE(headerLogged) << listing;
  EXPECT_TRUE(server_.Violations().empty()) << server_.Transcript();
}

TEST_F(DiagnosticUploadTest, OnlyA2xxStatusCountsAsSuccess) {
  struct Case {
    int status;
    bool uploaded;
  };
  // The cases sit on both sides of each limit: 199 and 300 fail, 200 and 299 pass.
  for (const Case& c :
       {Case{200, true}, Case{299, true}, Case{300, false}, Case{199, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    cloud::sim::RestScript script;
    script.status = c.status;
    script.body = "{}";
    script.times = 1;
    server_.Rest().Script("/v1/connect/diagnostics/upload/", script);
    // A new capture on each pass, so the two lines counted below belong to this upload alone.
    test::ScopedLogCapture capture;
    EXPECT_EQ(Upload("n-1"), c.uploaded);
    const auto lines = capture->Messages("diagupload");
    ASSERT_EQ(lines.size(), 2u);
    if (c.uploaded) {
      EXPECT_EQ(lines[1], "Diagnostic logs uploaded successfully");
    } else {
      // libcurl takes a 1xx final answer for a broken one and says so in the result text.
      EXPECT_EQ(lines[1].rfind("Diagnostic upload failed: Code: ", 0), 0u) << lines[1];
      EXPECT_NE(lines[1].find("HttpStatus: " + std::to_string(c.status) + ", Resp: "),
                std::string::npos)
          << lines[1];
    }
    // Holds for refused uploads too, since the archive is removed before the status is judged.
    EXPECT_TRUE(TempEntries().empty());
  }
}

TEST_F(DiagnosticUploadTest, NoArchiveNoUpload) {
  std::ofstream(temp_.Join("not-a-folder")) << "x";
  ScopedEnv noTmp("TMPDIR", temp_.Join("not-a-folder"));
  test::ScopedLogCapture capture;
  EXPECT_FALSE(Upload("n-1"));
  EXPECT_EQ(capture->Messages("diagupload"),
            std::vector<std::string>{"Failed to generate diagnostic archive"});
  // Without an archive the function returns before it creates a client, so no request reaches the
  // server.
  EXPECT_TRUE(server_.Rest().Requests().empty());
}

}  // namespace
}  // namespace zarn
