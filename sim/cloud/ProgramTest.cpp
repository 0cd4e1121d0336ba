// The zarn-sim-cloud program: defaults, ready line, state kept across a restart.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/Base64.h"
#include "cloud/Loopback.h"
#include "cloud/TokenMint.h"
#include "viewer/CloudSignalling.h"

namespace cloud::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarn::connect::ConnectServerMesg;

// One run of the program with its ready line read from fd 3.
class Program {
 public:
  // Forks and runs the program, then blocks until its ready line arrives, the pipe closes or
  // nothing comes for 20 seconds. A failed start does not throw: the ports stay 0 and Ready()
  // holds whatever was read, so tests check one of them first.
  Program(const fs::path& simRoot, std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      ::setenv("ZARN_SIM_ROOT", simRoot.c_str(), 1);
      std::vector<char*> argv;
      std::string program = ZARN_SIM_CLOUD_PROGRAM;
      argv.push_back(program.data());
      // Insert before taking the pointers below, because inserting may move the strings that argv
      // points into.
      args.insert(args.begin(), {"--ready-fd", "3"});
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    pollfd poll{fds[0], POLLIN, 0};
    std::string line;
    // The 20 seconds apply to each poll, not to the whole line. With the parent's write end
    // closed, a child that dies causes end of file, so read returns 0 and the loop ends at once.
    while (line.find('\n') == std::string::npos && ::poll(&poll, 1, 20000) == 1) {
      char buffer[256];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    // Without a newline, find gives npos and the partial text is kept for the failure message.
    ready_ = line.substr(0, line.find('\n'));
    std::smatch match;
    // The whole line has to match; otherwise both ports stay 0, which the tests take as a failed
    // start.
    if (std::regex_match(ready_, match,
                         std::regex(R"(ready cloud=127\.0\.0\.1:(\d+) web=127\.0\.0\.1:(\d+))"))) {
      cloudPort_ = uint16_t(std::stoi(match[1]));
      webPort_ = uint16_t(std::stoi(match[2]));
    }
  }
  ~Program() { Stop(); }
  // Sends SIGTERM and waits for the exit without a time-out. Returns the exit code, or -1 if a
  // signal ended the program or none is running. Clearing pid_ turns a later call, such as the
  // destructor's, into a no-op.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Ready() const { return ready_; }
  uint16_t CloudPort() const { return cloudPort_; }
  uint16_t WebPort() const { return webPort_; }

 private:
  pid_t pid_ = -1;
  std::string ready_;
  uint16_t cloudPort_ = 0;
  uint16_t webPort_ = 0;
};

fs::path TempRoot() {
  // mkdtemp writes the generated name over the X's in place, so it needs a writable buffer.
  std::string pattern = (fs::temp_directory_path() / "zarn-sim-cloud-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

viewer::CloudSignallingOptions Device(uint16_t port, std::vector<std::string> tokens = {}) {
  viewer::CloudSignallingOptions options;
  options.port = port;
  options.clientType = 2;
  options.tokens = std::move(tokens);
  return options;
}

// Gets a token from a first run, verifies it against the key on disk, then signs on to a second
// run with it; both runs share one root.
TEST(ProgramTest, StoredDeviceTokenSignsOnAfterARestart) {
  const fs::path root = TempRoot();
  std::string token;
  std::string deviceId;
  {
    Program program(root, {"--cloud-port", "0", "--web-port", "0"});
    ASSERT_NE(program.CloudPort(), 0) << program.Ready();
    viewer::CloudSignalling device(Device(program.CloudPort()));
    ASSERT_TRUE(device.Open()) << device.Error();
    const auto update = device.WaitForMessage(
        [](const ConnectServerMesg& m) { return m.has_update_tokens(); }, 10s);
    ASSERT_TRUE(update);
    token = update->update_tokens().tokens(0);
    // The first run has to be over before its state file is read and a second run starts on the
    // same root.
    EXPECT_EQ(program.Stop(), 0);
  }
  // The state file, owner-only, holds the key the token is signed with.
  const fs::path state = root / "cloud" / "state.json";
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(state);
  const nlohmann::json json = nlohmann::json::parse(in);
  TokenClaims claims;
  // Check also fills `claims`; its `sub` is later the id expected to be online.
  EXPECT_EQ(TokenMint(*Base64Decode(json["key"].get<std::string>())).Check(token, &claims),
            TokenCheck::Valid);
  EXPECT_EQ(claims.typ, "device");

  // Strict checking on the second run: only the stored key and device make the token good.
  Program again(root, {"--cloud-port", "0", "--web-port", "0", "--strict"});
  ASSERT_NE(again.CloudPort(), 0) << again.Ready();
  viewer::CloudSignalling device(Device(again.CloudPort(), {token}));
  ASSERT_TRUE(device.Open());
  ASSERT_TRUE(
      device.WaitForMessage([](const ConnectServerMesg& m) { return m.has_connected(); }, 10s));
  httplib::Client web("127.0.0.1", again.WebPort());
  auto dump = web.Get("/_sim/state");
  ASSERT_TRUE(dump);
  const nlohmann::json stateNow = nlohmann::json::parse(dump->body);
  // Comparing with a one-element array also rules out a second, newly enrolled device.
  EXPECT_EQ(stateNow["online"], nlohmann::json::array({claims.sub}));
  EXPECT_TRUE(stateNow["violations"].empty()) << dump->body;
  for (const ConnectServerMesg& m : device.Received()) EXPECT_FALSE(m.has_close());
  fs::remove_all(root);
}

// The defaults hold fixed ports, so this runs only in a namespace of its own (zarn-sim-netns).
TEST(ProgramTest, NoArgumentsServeTheLocalEnvironment) {
  if (!InTestNetNamespace()) GTEST_SKIP() << "needs a test network namespace";
  const fs::path root = TempRoot();
  Program program(root, {});
  ASSERT_EQ(program.Ready(), "ready cloud=127.0.0.1:8000 web=127.0.0.1:3000");
  for (int port : {8000, 3000}) {
    httplib::Client client("127.0.0.1", port);
    auto health = client.Get("/_sim/health");
    ASSERT_TRUE(health) << port;
    EXPECT_EQ(health->body, "ok");
  }
  viewer::CloudSignalling device(Device(8000));
  ASSERT_TRUE(device.Open());
  const auto update =
      device.WaitForMessage([](const ConnectServerMesg& m) { return m.has_update_tokens(); }, 10s);
  ASSERT_TRUE(update);
  EXPECT_EQ(device.Received().front().has_connected(), true);

  // A second copy finds the ports taken and says so.
  std::string output;
  {
    // The child's stderr goes into this pipe. It is read to end of file before waitpid, so a full
    // pipe cannot block the child, and the parent closes its own write end first, or the read loop
    // would never end.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 2);
      ::execl(ZARN_SIM_CLOUD_PROGRAM, ZARN_SIM_CLOUD_PROGRAM, nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 1 tells the program's own refusal from 127, which the child returns when execl
    // fails.
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
  EXPECT_NE(output.find("port 8000 on 127.0.0.1 is in use by another program"), std::string::npos)
      << output;
  fs::remove_all(root);
}

}  // namespace
}  // namespace cloud::sim
