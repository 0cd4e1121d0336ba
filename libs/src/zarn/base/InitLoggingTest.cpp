/*
 * Checks the directory rules under controlled environment variables, then runs InitLogging against
 * a temporary folder and inspects the resulting file, modes and thresholds. The process logger and
 * the environment are shared by the whole test program, so two scope guards put them back. Tests
 * that run InitLogging declare the logger guard last, so it is undone first, while the temporary
 * folder and variables still stand.
 */
#include "zarn/base/InitLogging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "zarn/base/Logger.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

// Sets or clears environment variables for the scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv& Set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv or unsetenv, which may invalidate the pointer from
    // getenv.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
    return *this;
  }
  ~ScopedEnv() {
    // Newest first, because a name may be set several times: XDG_DATA_HOME is set three times in
    // one test, and only its first saved entry holds the value from before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Puts the process logger's sinks and rules back after a test that ran InitLogging.
class RestoreProcessLogger {
 public:
  ~RestoreProcessLogger() {
    Logger::Instance()->SetSinks(sinks_);
    Logger::Instance()->ApplyRegexRules({});
    test::CapturingLogSink::Flush();
  }

 private:
  // Captured on construction, so the guard must be declared before InitLogging replaces the sinks.
  std::vector<std::shared_ptr<Logger::LogSink>> sinks_ = Logger::Instance()->GetSinks();
};

std::string ExecutableFolder() {
  char buffer[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

TEST(InitLoggingTest, LogDirectoriesOfBothKinds) {
  ScopedEnv env;
  env.Set("ZARN_LOG_DIR", std::nullopt).Set("TMPDIR", "/var/tmp");
  EXPECT_EQ(GetLogDirectory(true), ExecutableFolder() + "/../Logs");

  env.Set("XDG_DATA_HOME", "/data/u").Set("HOME", "/home/u");
  const std::string agent = GetLogDirectory(false);
  ASSERT_EQ(agent.rfind("/data/u/Zarn Desktop/", 0), 0u) << agent;
  ASSERT_GE(agent.size(), 5u);
  EXPECT_EQ(agent.substr(agent.size() - 5), "/Logs");
  // "/data/u/Zarn Desktop/" is 21 characters and "/Logs" is 5, so the name is what remains after
  // removing 26. It is read back rather than assumed, since another test in the same process may
  // already have recorded one.
  const std::string app = agent.substr(21, agent.size() - 26);  // recorded name, maybe empty

  env.Set("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(GetLogDirectory(false), "/home/u/.local/share/Zarn Desktop/" + app + "/Logs");
  env.Set("XDG_DATA_HOME", std::nullopt).Set("HOME", std::nullopt);
  EXPECT_EQ(GetLogDirectory(false), "/var/tmp/Zarn Desktop/" + app + "/Logs");

  env.Set("ZARN_LOG_DIR", "/run/test-logs");
  EXPECT_EQ(GetLogDirectory(true), "/run/test-logs");
  EXPECT_EQ(GetLogDirectory(false), "/run/test-logs");
}

TEST(InitLoggingTest, AgentWritesOwnerOnlyDailyFileAndReadsItsRulesFile) {
  test::ScopedTempDir temp;
  const std::string dir = temp.Join("Logs");
  ScopedEnv env;
  env.Set("ZARN_LOG_DIR", dir).Set("XDG_DATA_HOME", "/data/u");
  // Created with wider permissions on purpose, so that the 0700 check below proves the mode was
  // changed.
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::ofstream(dir + "/AgentLogger.cfg") << R"([{"regex": "perftrace", "level": "trace"}])";
  // A decoy: were the service's rules read for the agent, agent_app would be off instead of at the
  // default 40.
  std::ofstream(dir + "/ServiceLogger.cfg") << R"([{"regex": "agent_app", "level": "off"}])";
  RestoreProcessLogger restore;

  InitLogging(false, "Connect", "Agent");
  EXPECT_EQ(Logger::Instance()->CreateComponent("perftrace", {})->Threshold(), 20);
  auto app = Logger::Instance()->CreateComponent("agent_app", {});
  EXPECT_EQ(app->Threshold(), 40);
  app->Log(Logger::Info, "hello from the agent");
  // Entries are written on the logger thread, so the file is complete only after the flush.
  test::CapturingLogSink::Flush();

  const time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string file = fmt::format("{}/Agent_{}_{:02}_{:02}.log", dir, local.tm_year + 1900,
                                       local.tm_mon + 1, local.tm_mday);
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find("[agent_app] hello from the agent\r\n"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // an existing folder is made owner-only too
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With the override gone, the path shows the name and kind that InitLogging recorded.
  env.Set("ZARN_LOG_DIR", std::nullopt);
  EXPECT_EQ(GetCurrentLogDirectory(), "/data/u/Zarn Desktop/Connect/Logs");
}

TEST(InitLoggingTest, ServiceKindIsRecorded) {
  test::ScopedTempDir temp;
  ScopedEnv env;
  env.Set("ZARN_LOG_DIR", temp.path());
  RestoreProcessLogger restore;
  InitLogging(true, "Connect", "Service");
  // The override hides the kind, so it is cleared before asking for the directory.
  env.Set("ZARN_LOG_DIR", std::nullopt);
  EXPECT_EQ(GetCurrentLogDirectory(), ExecutableFolder() + "/../Logs");
}

}  // namespace
}  // namespace zarn
