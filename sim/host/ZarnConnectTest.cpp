// The host program run as a child process: with the real core library for the start-up paths,
// and with a recording core library for the signal forwarding.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudServer.h"
#include "testing/HostChild.h"
#include "testing/XvfbDesktop.h"
#include "win32/DevicesSim.h"
#include "win32/Handles.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/SecureStorage.h"
#include "zarn/config/SharedValues.h"
#include "zarn/config/testing/FileScan.h"
#include "zarn/protocol/messages/local_service.pb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zarn::host_test;

// The socket address of a pipe's path; nothing when the path does not fit.
std::optional<sockaddr_un> PipeAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

class ZarnConnectTest : public ::testing::Test {
 protected:
  std::vector<std::string> ChildEnvironment() {
    return Environment({"ZARN_LOG_DIR=" + dir_.Join("logs"),
                        "ZARN_SIM_ROOT=" + root_.path().string(),
                        "LSAN_OPTIONS=print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS});
  }

  // The children's environment with pipes of the test's own (owner-only) and the cloud on
  // loopback.
  std::vector<std::string> ServiceEnvironment() {
    const std::string pipes = dir_.Join("pipes");
    fs::create_directories(pipes);
    fs::permissions(pipes, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> environment = ChildEnvironment();
    environment.push_back("ZARN_PIPE_DIR=" + pipes);
    environment.push_back("ZARN_ENV=localhost");
    environment.push_back("ZARN_QUELM_HOST=127.0.0.1");
    // The agent's windows are found and clicked by their sizes in pixels of a 96 dpi screen; the
    // windows at other dots per inch are tested on their own.
    environment.push_back("QT_FONT_DPI=96");
    return environment;
  }

  win32::sim::ScopedSimRoot root_;  // shared with the children
  zarn::test::ScopedTempDir dir_;
};

TEST_F(ZarnConnectTest, MissingOptionValueShowsHelpAndExitsWithOne) {
  Child child(ZARN_CONNECT_PROGRAM, {"--postinstall"}, ChildEnvironment());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 1);
  // The help text wraps its lines.
  const std::string help = Simplified(child.output());
  EXPECT_NE(help.find("--postinstall <postinstall> Executes post install tasks - should be run as "
                      "admin"),
            std::string::npos)
      << child.output();
  EXPECT_NE(help.find("--serverconfig <Config value is in key=value"), std::string::npos);
  const std::string log = Logs(dir_.Join("logs"), "Service", nullptr);
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("Missing value after '--postinstall'."), std::string::npos) << log;
  EXPECT_EQ(log.find("Connect Version"), std::string::npos) << log;
}

// ZARN_SIM_GPU names the stand-in GPU of every process of the host program; a name that is no
// vendor is refused on the standard error, and the process runs on as without the variable.
TEST_F(ZarnConnectTest, AnUnknownSimGpuIsRefusedAndIgnored) {
  std::vector<std::string> environment = ChildEnvironment();
  environment.push_back("ZARN_SIM_GPU=quantum");
  Child child(ZARN_CONNECT_PROGRAM, {"--postinstall"}, environment, true);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 1);
  const std::string output = child.output();
  EXPECT_NE(output.find("ZARN_SIM_GPU=quantum: unknown GPU vendor (nvidia, amd or intel); no GPU "
                        "runtime installed\n"),
            std::string::npos)
      << output;
  EXPECT_NE(Simplified(output).find("--postinstall <postinstall> Executes post install tasks"),
            std::string::npos)
      << output;
}

// Libraries that only some roles call are opened on their first call: asking for the help text
// (like the tool modes and the service before a connection) maps none of them.
TEST_F(ZarnConnectTest, HelpLoadsNoneOfTheLibrariesThatOnlyOtherPathsCall) {
  std::vector<std::string> environment = ChildEnvironment();
  environment.push_back("LD_DEBUG=files");
  environment.push_back("LD_DEBUG_OUTPUT=" + dir_.Join("loader"));
  Child child(ZARN_CONNECT_PROGRAM, {"--help"}, environment);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 1);
  std::string loader;
  for (const auto& file : fs::directory_iterator(dir_.path()))
    if (file.path().filename().string().rfind("loader.", 0) == 0)
      loader += zarn::test::ReadWholeFile(file.path().string());
  ASSERT_NE(loader.find("libZarnConnectCore.so"), std::string::npos) << "no loader output";
  // The loader's line for each shared object it maps: "file=<name> [0];  generating link map".
  const std::string tail = " [0];  generating link map";
  std::vector<std::string> mapped;  // file names without their folders
  for (size_t at = loader.find("file="); at != std::string::npos; at = loader.find("file=", at)) {
    at += 5;
    const size_t end = loader.find_first_of(" \n", at);
    if (end == std::string::npos) break;
    if (loader.compare(end, tail.size(), tail) == 0)
      mapped.push_back(fs::path(loader.substr(at, end - at)).filename().string());
  }
  ASSERT_NE(std::find(mapped.begin(), mapped.end(), "libZarnConnectCore.so"), mapped.end());
  for (const std::string prefix :
       {"libssl.so", "libcrypto.so", "libzip.so", "libzrtc.so", "libyuv.so", "libvpx.so",
        "libX11.so", "libcpp-httplib.so", "libQt5Gui.so", "libQt5Widgets.so",
        "libZarnConnectGui.so", "libQt5Network.so", "libgssapi_krb5.so"})
    for (const std::string& name : mapped) EXPECT_NE(name.rfind(prefix, 0), 0u) << name;
}

// Every role is dispatched and leaves through the normal exit path: those not part of this build
// end with an error and exit code 1, a tool mode without a service with exit code 1 after its
// wait, the crash-report mode with 0. (The service and agent roles run; see the tests below.)
TEST_F(ZarnConnectTest, RoleChoiceAndTheExitPath) {
  struct Case {
    std::vector<std::string> arguments;
    std::string kind;
    std::string role;
    bool versionLine;
    int exitCode;
    std::string line;  // empty: the role is not available in this build
  };
  const Case cases[] = {
      // The RTC session proxy finds no service at its endpoint and ends.
      {{"--service", "--rtcproxy", "x"},
       "Service",
       "rtcproxy",
       true,
       0,
       "Error connecting to server"},
      // The desktop proxy finds no server at its endpoint and finishes.
      {{"--desktopproxy", "x"},
       "Service",
       "desktopproxy",
       true,
       0,
       "Local socket connect error - shutting down"},
      {{"--crashreport", "--service"},
       "Service",
       "crashreport",
       false,
       0,
       "Crash reporting is disabled - not uploading reports"},
      {{"--info", "--service"}, "Service", "info", true, 1, "Dumping info and exiting"},
      // Only the exact spelling decides the kind; the parser takes the attached value.
      {{"--rtcproxy=x"}, "Agent", "rtcproxy", true, 0, "Error connecting to server"},
  };
  // Pipes of the test's own, where no service answers.
  const std::string pipes = dir_.Join("pipes");
  fs::create_directories(pipes);
  fs::permissions(pipes, fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> environment = ChildEnvironment();
  environment.push_back("ZARN_PIPE_DIR=" + pipes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    std::error_code ec;
    fs::remove_all(dir_.Join("logs"), ec);
    Child child(ZARN_CONNECT_PROGRAM, c.arguments, environment);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Wait(), c.exitCode);
    std::vector<std::string> kinds;
    const std::string log = Logs(dir_.Join("logs"), c.kind, &kinds);
    EXPECT_EQ(kinds, std::vector<std::string>{c.kind});
    const std::string line =
        c.line.empty() ? "The role \"" + c.role + "\" is not available in this build" : c.line;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The build's version, read from the program's version resource.
    EXPECT_EQ(log.find("Connect Version: " ZARN_EXPECTED_VERSION " ") != std::string::npos,
              c.versionLine)
        << log;
    EXPECT_NE(log.find("Exiting process"), std::string::npos) << log;
  }
}

TEST_F(ZarnConnectTest, CrashReportingOnlyWhenSendFeedbackIsTrue) {
  const fs::path database = fs::path(dir_.Join("logs")) / "crashdumps";
  for (const char* value : {"", "0", "true"}) {
    SCOPED_TRACE(value);
    std::error_code ec;
    fs::remove_all(dir_.Join("logs"), ec);
    if (*value) {
      ASSERT_TRUE(zarn::WriteSharedValue("SendFeedback", value));
    }
    // A service-side role that finds no service at its endpoint ends at once.
    Child child(ZARN_CONNECT_PROGRAM, {"--rtcproxy", "x"}, ChildEnvironment());
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(fs::is_directory(database), std::string(value) == "true");
    EXPECT_NE(Logs(dir_.Join("logs"), "Service", nullptr).find("Exiting process"),
              std::string::npos);
  }
}

// A service started while another one serves the agent pipe must not run beside it.
TEST_F(ZarnConnectTest, SecondServiceExitsWithOne) {
  const std::string pipes = dir_.Join("pipes");
  fs::create_directories(pipes);
  fs::permissions(pipes, fs::perms::owner_all, fs::perm_options::replace);
  const std::string path = pipes + "/com_tevlo_zarn_connect_agent_service";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const auto address = PipeAddress(path);
  ASSERT_TRUE(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  std::vector<std::string> environment = ChildEnvironment();
  environment.push_back("ZARN_PIPE_DIR=" + pipes);
  environment.push_back("ZARN_ENV=localhost");
  environment.push_back("ZARN_QUELM_HOST=127.0.0.1");
  Child child(ZARN_CONNECT_PROGRAM, {"--service"}, environment);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 1);
  close(listener);
  const std::string log = Logs(dir_.Join("logs"), "Service", nullptr);
  EXPECT_NE(log.find("another service is already running"), std::string::npos) << log;
  EXPECT_EQ(log.find("Now listening on"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(path));  // the running service's socket stays
}

// The agent's pipe carries the settings dialog's writes: the service takes a setting from an
// agent of the account it runs as.
TEST_F(ZarnConnectTest, ASettingWrittenThroughTheAgentPipeIsStored) {
  // The service's settings file in a folder of the test's own.
  const std::string settings = dir_.Join("config");
  std::vector<std::string> environment = ServiceEnvironment();
  environment.push_back("XDG_CONFIG_HOME=" + settings);
  const auto serviceLog = [&] { return Logs(dir_.Join("logs"), "Service", nullptr); };
  Child service(ZARN_CONNECT_PROGRAM, {"--service"}, environment);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(WaitForChange(dir_.Join("logs"), [&] {
    return serviceLog().find("Now listening on: com_tevlo_zarn_connect_agent_service") !=
           std::string::npos;
  }));

  const std::string path = dir_.Join("pipes") + "/com_tevlo_zarn_connect_agent_service";
  const int agent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(agent, 0);
  const auto address = PipeAddress(path);
  ASSERT_TRUE(address);
  ASSERT_EQ(connect(agent, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)), 0);
  // The computer's name through the pipe, framed as the agent frames it.
  const auto writeName = [&](const std::string& name) {
    zarn::connect::RemoteConnectClientMesg message;
    auto* value = message.mutable_set_server_config()->mutable_value();
    value->set_name("ComputerName");
    value->set_type(0);
    value->set_string_value(name);
    const std::string body = message.SerializeAsString();
    std::string frame;
    for (uint32_t n = uint32_t(body.size());; n >>= 7) {
      if (n < 0x80) {
        frame += char(n);
        break;
      }
      frame += char((n & 0x7F) | 0x80);
    }
    frame += body;
    return write(agent, frame.data(), frame.size()) == ssize_t(frame.size());
  };
  const auto stored = [&](const std::string& text) {
    return !zarn::test::FilesHolding(settings, text).empty();
  };

  ASSERT_TRUE(writeName("agent-name-7f3"));
  // The settings file is saved whole into the organisation's folder.
  const fs::path folder = fs::path(settings) / zarn::kSettingsOrganization;
  fs::create_directories(folder);
  EXPECT_TRUE(WaitForChange(folder, [&] { return stored("agent-name-7f3"); }));

  close(agent);
  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// Another agent holds the session's guard: a second one wakes it (unless minimized), logs its
// line and exits 0.
TEST_F(ZarnConnectTest, SecondAgentSignalsTheFirstAndExitsWithZero) {
  const win32::HANDLE guard =
      win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, u"Local\\com_tevlo_zarn_agent");
  ASSERT_NE(guard, nullptr);
  struct Case {
    std::vector<std::string> arguments;
    bool signalled;
  };
  for (const Case& c : {Case{{}, true}, Case{{"--minimized"}, false}}) {
    SCOPED_TRACE(c.signalled);
    std::error_code ec;
    fs::remove_all(dir_.Join("logs"), ec);
    Child child(ZARN_CONNECT_PROGRAM, c.arguments, ChildEnvironment());
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(win32::WaitForSingleObject(guard, 0) == win32::WAIT_OBJECT_0, c.signalled);
    const std::string log = Logs(dir_.Join("logs"), "Agent", nullptr);
    EXPECT_NE(log.find("Starting in agent mode"), std::string::npos) << log;
    EXPECT_NE(log.find("Quiting because another instance is already running"), std::string::npos)
        << log;
  }
  win32::CloseHandle(guard);
}

// With the service running and a real agent connected to it, a second agent (minimized or not)
// ends at once with code 0 without ever reaching the service, and the first agent stays
// connected.
TEST_F(ZarnConnectTest, SecondAgentBesideARunningOneNeverReachesTheService) {
  const std::vector<std::string> environment = ServiceEnvironment();
  const auto logged = [&](const char* kind, const char* line) {
    return Logs(dir_.Join("logs"), kind, nullptr).find(line) != std::string::npos;
  };
  const auto count = [&](const char* kind, const std::string& line) {
    const std::string log = Logs(dir_.Join("logs"), kind, nullptr);
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };

  Child service(ZARN_CONNECT_PROGRAM, {"--service"}, environment);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(WaitForChange(dir_.Join("logs"), [&] {
    return logged("Service", "Now listening on: com_tevlo_zarn_connect_agent_service");
  }));
  Child first(ZARN_CONNECT_PROGRAM, {}, environment);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WaitForChange(dir_.Join("logs"),
                            [&] { return logged("Agent", "Connected and config ready"); }));

  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--minimized"}}) {
    SCOPED_TRACE(arguments.size());
    const size_t quits = count("Agent", "Quiting because another instance is already running");
    Child second(ZARN_CONNECT_PROGRAM, arguments, environment);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.WaitWithin(std::chrono::seconds(30)), 0);
    EXPECT_EQ(count("Agent", "Quiting because another instance is already running"), quits + 1);
  }
  // Only the first agent ever reached the service, once, and it is still there.
  const std::string log = Logs(dir_.Join("logs"), "Service", nullptr);
  EXPECT_EQ(count("Service", "Got new agent connection"), 1u) << log;
  EXPECT_EQ(log.find("Rejecting duplicate agent connection"), std::string::npos) << log;
  EXPECT_EQ(log.find("Agent disconnected"), std::string::npos) << log;
  EXPECT_EQ(count("Agent", "Connecting to server now..."), 1u);
  EXPECT_EQ(first.WaitWithin(std::chrono::milliseconds(0)), -1);

  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// Clients that open the agent pipe and close it at once (a second service probing for a running
// one does) hold no agent slot: each is let go or refused, and the real agent after them is
// taken.
TEST_F(ZarnConnectTest, ProbesOfTheAgentPipeLeaveTheSlotToTheAgent) {
  const std::vector<std::string> environment = ServiceEnvironment();
  const auto serviceLog = [&] { return Logs(dir_.Join("logs"), "Service", nullptr); };
  const auto count = [](const std::string& log, const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  constexpr const char* kLetGo = "Agent disconnected for session";
  constexpr const char* kRefused = "Rejecting duplicate agent connection";

  Child service(ZARN_CONNECT_PROGRAM, {"--service"}, environment);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(WaitForChange(dir_.Join("logs"), [&] {
    return serviceLog().find("Now listening on: com_tevlo_zarn_connect_agent_service") !=
           std::string::npos;
  }));
  Child second(ZARN_CONNECT_PROGRAM, {"--service"}, environment);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(), 1);

  // Probes of the test's own, each closed as soon as it is connected.
  constexpr size_t kProbes = 20;
  const std::string before = serviceLog();
  const auto address = PipeAddress(dir_.Join("pipes") + "/com_tevlo_zarn_connect_agent_service");
  ASSERT_TRUE(address);
  for (size_t i = 0; i < kProbes; ++i) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(connect(probe, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)), 0);
    close(probe);
  }
  EXPECT_TRUE(WaitForChange(dir_.Join("logs"), [&] {
    const std::string log = serviceLog();
    return count(log, kLetGo) - count(before, kLetGo) + count(log, kRefused) -
               count(before, kRefused) ==
           kProbes;
  })) << "a probe kept its slot\n"
      << serviceLog();

  const size_t refused = count(serviceLog(), kRefused);
  Child agent(ZARN_CONNECT_PROGRAM, {}, environment);
  ASSERT_TRUE(agent.started());
  EXPECT_TRUE(WaitForChange(dir_.Join("logs"), [&] {
    return Logs(dir_.Join("logs"), "Agent", nullptr).find("Connected and config ready") !=
           std::string::npos;
  })) << serviceLog();
  EXPECT_EQ(count(serviceLog(), kRefused), refused) << serviceLog();

  kill(agent.pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// A setting the service holds at its policy's value is not changed by the tool, and the tool
// says so, naming the setting and why; a setting it may change is changed.
TEST_F(ZarnConnectTest, ServerConfigSaysWhyASettingWasNotApplied) {
  std::vector<std::string> environment = ServiceEnvironment();
  environment.push_back("XDG_CONFIG_HOME=" + dir_.Join("config"));
  Child service(ZARN_CONNECT_PROGRAM, {"--service"}, environment);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(WaitForChange(dir_.Join("logs"), [&] {
    return Logs(dir_.Join("logs"), "Service", nullptr)
               .find("Now listening on: com_tevlo_zarn_connect_agent_service") != std::string::npos;
  }));

  Child tool(ZARN_CONNECT_PROGRAM,
             {"--serverconfig", "MaxConcurrentConnections=20", "--serverconfig",
              "RtcIdleTimeoutSecs=30"},
             environment, /*withErrors=*/true);
  ASSERT_TRUE(tool.started());
  EXPECT_EQ(tool.Wait(), 2);
  EXPECT_NE(tool.output().find("The service did not apply the change of "
                               "\"MaxConcurrentConnections\": the device policy sets it."),
            std::string::npos)
      << tool.output();
  EXPECT_EQ(tool.output().find("RtcIdleTimeoutSecs"), std::string::npos) << tool.output();
  const std::string log = Logs(dir_.Join("logs"), "Service", nullptr);
  EXPECT_EQ(log.find("Tool-mode connection sent a restricted message"), std::string::npos) << log;

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// The agent's window on a private X server, beside the service: a minimized agent maps no
// window; a plain one maps its titled window, and a second agent ends with 0 and brings that
// window to the front (above a window mapped over it meanwhile).
TEST_F(ZarnConnectTest, AgentMapsItsWindowAndASecondAgentRaisesIt) {
  ZARN_START_XVFB(desktop, 1024, 768);
  std::vector<std::string> environment = ServiceEnvironment();
  environment.push_back("DISPLAY=" + desktop->Display());
  environment.push_back("XAUTHORITY=" + desktop->AuthFile());
  environment.push_back("QT_QPA_PLATFORM=xcb");
  const auto logged = [&](const char* kind, const char* line) {
    return Logs(dir_.Join("logs"), kind, nullptr).find(line) != std::string::npos;
  };
  // Where the agent's window is in the stacking order, bottom first; -1 while none is mapped.
  const auto windowAt = [&] {
    const auto windows = desktop->MappedTopLevelWindows();
    for (size_t i = 0; i < windows.size(); ++i)
      if (windows[i].title == "Zarn Rezuziv Irizora") return static_cast<int>(i);
    return -1;
  };
  // The X server reports no change to wait on: look again until `done` or 60 s.
  const auto poll = [](const std::function<bool()>& done) {
    return Poll(done, std::chrono::minutes(1));
  };

  Child service(ZARN_CONNECT_PROGRAM, {"--service"}, environment);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(WaitForChange(dir_.Join("logs"), [&] {
    return logged("Service", "Now listening on: com_tevlo_zarn_connect_agent_service");
  }));

  {
    Child minimized(ZARN_CONNECT_PROGRAM, {"--minimized"}, environment);
    ASSERT_TRUE(minimized.started());
    ASSERT_TRUE(WaitForChange(dir_.Join("logs"),
                              [&] { return logged("Agent", "Connected and config ready"); }));
    EXPECT_EQ(windowAt(), -1);
    kill(minimized.pid(), SIGTERM);
    EXPECT_EQ(minimized.Wait(), 0);
  }

  Child first(ZARN_CONNECT_PROGRAM, {}, environment);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(poll([&] { return windowAt() >= 0; }));
  ASSERT_TRUE(desktop->OpenInputWindow());  // mapped over everything
  // The agent can still restack its window as its start finishes (a raise that reaches the X
  // server after the map): raise the input window again until it covers the agent's.
  ASSERT_TRUE(poll([&] {
    const int at = windowAt();
    if (at >= 0 && at + 1 < static_cast<int>(desktop->MappedTopLevelWindows().size())) return true;
    desktop->RaiseInputWindow();
    return false;
  }));

  Child second(ZARN_CONNECT_PROGRAM, {}, environment);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.WaitWithin(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(poll(
      [&] { return windowAt() + 1 == static_cast<int>(desktop->MappedTopLevelWindows().size()); }));
  EXPECT_EQ(first.WaitWithin(std::chrono::milliseconds(0)), -1);

  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(windowAt(), -1);
  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// The service's end of the agent pipe, played by the test: one client, framed messages (a
// varint32 length, then the body) both ways.
class AgentPipeEnd {
 public:
  explicit AgentPipeEnd(const std::string& path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listening_ =
        listener_ >= 0 &&
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_, 4) == 0;
  }
  ~AgentPipeEnd() {
    if (client_ >= 0) close(client_);
    if (listener_ >= 0) close(listener_);
  }
  bool listening() const { return listening_; }

  // Waits up to 60 s for the agent.
  bool Accept() {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, 60000) != 1) return false;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }

  bool Send(const zarn::connect::RemoteConnectServerMesg& message) {
    const std::string body = message.SerializeAsString();
    std::string frame;
    for (auto size = static_cast<uint32_t>(body.size());; size >>= 7) {
      frame.push_back(static_cast<char>(size < 0x80 ? size : (size & 0x7F) | 0x80));
      if (size < 0x80) break;
    }
    frame += body;
    return send(client_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }

  // The next answer to an interactive-authorisation request, within `limit`; none when only
  // other messages came.
  std::optional<zarn::connect::InteractiveAuthComplete> NextAnswer(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto message = TakeFrame())
        if (message->has_interactive_auth_complete()) return message->interactive_auth_complete();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{client_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t n = recv(client_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::optional<zarn::connect::RemoteConnectClientMesg> TakeFrame() {
    uint32_t size = 0;
    size_t at = 0;
    for (int shift = 0;; shift += 7) {
      if (at >= buffer_.size() || shift >= 35) return std::nullopt;
      const auto byte = static_cast<uint8_t>(buffer_[at++]);
      size |= static_cast<uint32_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) break;
    }
    if (buffer_.size() - at < size) return std::nullopt;
    zarn::connect::RemoteConnectClientMesg message;
    message.ParseFromArray(buffer_.data() + at, static_cast<int>(size));
    buffer_.erase(0, at + size);
    return message;
  }

  int listener_ = -1;
  int client_ = -1;
  bool listening_ = false;
  std::string buffer_;
};

// A screen-sharing request reaches the real agent on a private X server; the person clicks the
// toast's buttons where they are on the screen, and the service hears the choice with its rights:
// "View Only" lets the viewer watch only, "Ignore" refuses.
TEST_F(ZarnConnectTest, AgentAsksThePersonAndAnswersWithTheirChoice) {
  constexpr int kWidth = 1024, kHeight = 768;
  ZARN_START_XVFB(desktop, kWidth, kHeight);
  std::vector<std::string> environment = ServiceEnvironment();
  environment.push_back("DISPLAY=" + desktop->Display());
  environment.push_back("XAUTHORITY=" + desktop->AuthFile());
  environment.push_back("QT_QPA_PLATFORM=xcb");
  AgentPipeEnd service(dir_.Join("pipes") + "/com_tevlo_zarn_connect_agent_service");
  ASSERT_TRUE(service.listening());
  Child agent(ZARN_CONNECT_PROGRAM, {"--minimized"}, environment);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(service.Accept());

  // The toast once it has slid in: 391 x 162 at the bottom right of the screen.
  const auto toastIn = [&] {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      for (const auto& window : desktop->MappedTopLevelWindows())
        if (window.rect.left == kWidth - 1 - 391 && window.rect.right == kWidth - 1 &&
            window.rect.bottom - window.rect.top == 162)
          return true;
    return false;
  };
  struct Case {
    const char* id;
    int buttonLeft;  // in the toast
    int result;
    uint32_t mask;
  };
  for (const Case& c : {Case{"r-view", 135, 1, 1}, Case{"r-ignore", 260, 2, 0}}) {
    SCOPED_TRACE(c.id);
    zarn::connect::RemoteConnectServerMesg ask;
    ask.mutable_interactive_auth_request()->set_request_id(c.id);
    ask.mutable_interactive_auth_request()->mutable_peer_info()->set_first_name("Ada");
    ask.mutable_interactive_auth_request()->mutable_peer_info()->set_email("ada@example.com");
    ASSERT_TRUE(service.Send(ask));
    ASSERT_TRUE(WaitForChange(dir_.Join("logs"), [&] {
      return Logs(dir_.Join("logs"), "Agent", nullptr)
                 .find(std::string("Showing IAR for ") + c.id) != std::string::npos;
    }));
    ASSERT_TRUE(toastIn());
    ASSERT_TRUE(desktop->Click(kWidth - 1 - 391 + c.buttonLeft + 60, kHeight - 1 - 162 + 120 + 15));
    const auto answer = service.NextAnswer(std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value()) << Logs(dir_.Join("logs"), "Agent", nullptr);
    EXPECT_EQ(answer->request_id(), c.id);
    EXPECT_EQ(static_cast<int>(answer->result()), c.result);
    EXPECT_TRUE(answer->has_access_mask());
    EXPECT_EQ(answer->access_mask(), c.mask);
  }
  kill(agent.pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

// A local-only agent runs a service of its own on fresh pipes: that service signs the host in,
// the agent and the session's services talk to it, and the system's pipes are left alone.
TEST_F(ZarnConnectTest, LocalOnlyAgentRunsItsOwnService) {
  cloud::sim::CloudOptions options;
  options.cloudPort = 8000;
  cloud::sim::CloudServer cloud(options);
  cloud.Start();
  const std::string pipes = dir_.Join("pipes");
  std::vector<std::string> environment = ServiceEnvironment();
  environment.push_back("XDG_CONFIG_HOME=" + dir_.Join("config"));
  // The agent registers its "zdc" links with the account's desktop: in the test's folder.
  environment.push_back("XDG_DATA_HOME=" + dir_.Join("data"));
  Child child(ZARN_CONNECT_PROGRAM, {"--localonly"}, environment);
  ASSERT_TRUE(child.started());
  EXPECT_TRUE(cloud.WaitForConnections(1, std::chrono::minutes(1)));
  // The agent's own client reached its service.
  EXPECT_TRUE(WaitForChange(dir_.Join("logs"), [&] {
    return Logs(dir_.Join("logs"), "Agent", nullptr).find("Connected and config ready") !=
           std::string::npos;
  }));
  // So did the session's services.
  EXPECT_TRUE(WaitForChange(dir_.Join("logs"), [&] {
    return Logs(dir_.Join("logs"), "Agent", nullptr)
               .find("SessionServices connected and config ready") != std::string::npos;
  }));
  kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.Wait(), 0);

  const std::string log = Logs(dir_.Join("logs"), "Agent", nullptr);
  EXPECT_NE(log.find("Starting local server"), std::string::npos) << log;
  const size_t listening = log.find("Now listening on: ");
  ASSERT_NE(listening, std::string::npos) << log;
  EXPECT_NE(log.compare(listening + 18, 9, "com_tevlo"), 0) << log;
  EXPECT_FALSE(fs::exists(pipes + "/com_tevlo_zarn_connect_agent_service"));
}

// The RTC session proxy runs its client on the rtc thread; with no service at its endpoint it
// ends at once, and the process quits 2 s after the client reported done.
TEST_F(ZarnConnectTest, RtcSessionProxyWithoutItsServiceEnds) {
  const std::string pipes = dir_.Join("pipes");
  fs::create_directories(pipes);
  fs::permissions(pipes, fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> environment = ChildEnvironment();
  environment.push_back("ZARN_PIPE_DIR=" + pipes);
  const auto started = std::chrono::steady_clock::now();
  Child child(ZARN_CONNECT_PROGRAM, {"--rtcproxy", "0b1c6a2e-4f1d-4c59-9d1e-2b7f3c8a9e10"},
              environment);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  const std::string log = Logs(dir_.Join("logs"), "Service", nullptr);
  EXPECT_TRUE(InOrder(log, {"Starting in Rtc session proxy client mode", "Starting RTC Thread...",
                            "...Rtc Thread Started",
                            "Starting with arguments: 0b1c6a2e-4f1d-4c59-9d1e-2b7f3c8a9e10",
                            "Error connecting to server", "Shutting down", "Exiting process"}))
      << log;
}

// The desktop proxy runs its client on the rtc thread; with nobody listening on its endpoint it
// finishes at once, without a second attempt, and the process quits 2 s later.
TEST_F(ZarnConnectTest, DesktopProxyWithoutItsServerFinishes) {
  const std::string pipes = dir_.Join("pipes");
  fs::create_directories(pipes);
  fs::permissions(pipes, fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> environment = ChildEnvironment();
  environment.push_back("ZARN_PIPE_DIR=" + pipes);
  Child child(ZARN_CONNECT_PROGRAM, {"--desktopproxy", "0b1c6a2e-4f1d-4c59-9d1e-2b7f3c8a9e10"},
              environment);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 0);
  const std::string log = Logs(dir_.Join("logs"), "Service", nullptr);
  EXPECT_TRUE(InOrder(log, {"Starting in Desktop proxy mode", "...Rtc Thread Started",
                            "Starting with arguments: 0b1c6a2e-4f1d-4c59-9d1e-2b7f3c8a9e10",
                            "Local socket connect error - shutting down", "Exiting process"}))
      << log;
  const size_t first = log.find("Local socket connect error");
  EXPECT_EQ(log.find("Local socket connect error", first + 1), std::string::npos) << log;
}

TEST_F(ZarnConnectTest, SessionServicesWithoutServiceEndAtOnce) {
  const std::string pipes = dir_.Join("pipes");
  fs::create_directories(pipes);
  std::vector<std::string> environment = ChildEnvironment();
  environment.push_back("ZARN_PIPE_DIR=" + pipes);
  Child child(ZARN_CONNECT_PROGRAM, {"--sessionservice"}, environment);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 0);
  const std::string log = Logs(dir_.Join("logs"), "Service", nullptr);
  EXPECT_TRUE(InOrder(log, {"Starting in session services mode", "Starting session services",
                            "SessionServices disconnected (consecutive: 1)", "Exiting process"}))
      << log;
}

// As the installer runs it: the post-install tasks install the virtual speaker and the virtual
// mouse, each served by a driver host of its own (the mouse's host puts the HID mouse its class
// found under it); the pre-uninstall tasks remove both devices, and their hosts end.
TEST_F(ZarnConnectTest, PostInstallStartsTheSpeakerAndMouseDriversAndPreUninstallRemovesThem) {
  // The children's environment names the driver host, so installed drivers start.
  const std::vector<std::string> environment = ChildEnvironment();
  const auto has = [](const std::string& hardwareId) {
    for (const auto& device : win32::sim::Devices())
      for (const auto& id : device.hardwareIds)
        if (strcasecmp(id.c_str(), hardwareId.c_str()) == 0) return device;
    return win32::sim::Device{};
  };
  const auto within = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };

  Child install(ZARN_CONNECT_PROGRAM, {"--postinstall", "1"}, environment);
  ASSERT_TRUE(install.started());
  EXPECT_EQ(install.Wait(), 0);
  EXPECT_FALSE(has("root\\ZarnDesktopVirtualSpeaker").instanceId.empty());
  const std::string mouse = has("root\\zarnvms").instanceId;
  ASSERT_FALSE(mouse.empty());
  EXPECT_TRUE(within([&] { return has("HID\\VID_DEED&PID_FEED").parent == mouse; }));

  Child uninstall(ZARN_CONNECT_PROGRAM, {"--preuninstall"}, environment);
  ASSERT_TRUE(uninstall.started());
  EXPECT_EQ(uninstall.Wait(), 0);
  EXPECT_TRUE(within([&] {
    return has("root\\ZarnDesktopVirtualSpeaker").instanceId.empty() &&
           has("root\\zarnvms").instanceId.empty() &&
           has("HID\\VID_DEED&PID_FEED").instanceId.empty();
  }));
}

// One session-services process per session: the service takes the first and refuses a second,
// which exits 0; the first ends with the service.
TEST_F(ZarnConnectTest, SessionServicesServedByTheService) {
  const fs::path pipes = dir_.Join("pipes");
  fs::create_directories(pipes);
  fs::permissions(pipes, fs::perms::owner_all, fs::perm_options::replace);
  // Each process logs into a folder of its own; the cloud address is a loopback one nobody
  // serves.
  const auto environment = [&](const std::string& logs) {
    return Environment({"ZARN_LOG_DIR=" + dir_.Join(logs), "ZARN_SIM_ROOT=" + root_.path().string(),
                        "ZARN_PIPE_DIR=" + pipes.string(), "ZARN_ENV=localhost",
                        "ZARN_QUELM_HOST=127.0.0.9",
                        "LSAN_OPTIONS=print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS});
  };
  const auto logged = [&](const std::string& logs, const std::string& text) {
    return WaitForChange(dir_.Join(logs), [&] {
      return Logs(dir_.Join(logs), "Service", nullptr).find(text) != std::string::npos;
    });
  };

  Child service(ZARN_CONNECT_PROGRAM, {"--service"}, environment("service"));
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(WaitForChange(
      pipes, [&] { return fs::exists(pipes / "com_tevlo_zarn_connect_session_service"); }));

  Child first(ZARN_CONNECT_PROGRAM, {"--sessionservice"}, environment("first"));
  ASSERT_TRUE(first.started());
  EXPECT_TRUE(logged("first", "SessionServices connected and config ready"));
  EXPECT_TRUE(logged("service", "Got new session services connection for session: "));

  Child second(ZARN_CONNECT_PROGRAM, {"--sessionservice"}, environment("second"));
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_TRUE(logged("service", "Rejecting duplicate session services connection for session "));
  EXPECT_TRUE(logged("second", "SessionServices disconnected (consecutive: 1)"));

  kill(service.pid(), SIGINT);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(first.Wait(), 0);
  const std::string log = Logs(dir_.Join("first"), "Service", nullptr);
  EXPECT_TRUE(InOrder(log, {"SessionServices connected and config ready",
                            "SessionServices disconnected (consecutive: 1)", "Exiting process"}))
      << log;
}

class HostSignalTest : public ZarnConnectTest, public ::testing::WithParamInterface<int> {};

// The host with a core library that waits for StopConnectApp: the signal becomes that call and
// the library's result the exit code.
TEST_P(HostSignalTest, SignalStopsTheApplication) {
  const fs::path folder = dir_.Join("host");
  fs::create_directories(folder);
  fs::copy_file(ZARN_CONNECT_PROGRAM, folder / "ZarnConnect");
  fs::copy_file(ZARN_FAKE_CORE, folder / "libZarnConnectCore.so");
  Child child((folder / "ZarnConnect").string(), {"--service", "two words"}, ChildEnvironment());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.ReadUntil("started")) << child.output();
  ASSERT_TRUE(child.ReadUntil("\n"));
  EXPECT_EQ(child.output(), "started [--service] [two words]\n");
  kill(child.pid(), GetParam());
  EXPECT_EQ(child.Wait(), 7);
  EXPECT_EQ(child.output(), "started [--service] [two words]\nstopped\n");
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, HostSignalTest, ::testing::Values(SIGTERM, SIGINT));

// A thread of the loaded core whose block of the core's thread-local storage starts 16 bytes
// into a page, still running when the signal comes: the process ends with the core's result.
// Under AddressSanitizer the leak check at exit scans every thread's storage; taking such a
// block for one with a header of an old C library, it scanned a made-up range, crashed and
// aborted the process (134).
TEST_F(ZarnConnectTest, SignalEndsAHostWhoseCoreHasATlsBlockAtAPageStart) {
  const fs::path folder = dir_.Join("host");
  fs::create_directories(folder);
  fs::copy_file(ZARN_CONNECT_PROGRAM, folder / "ZarnConnect");
  fs::copy_file(ZARN_FAKE_CORE, folder / "libZarnConnectCore.so");
  Child child((folder / "ZarnConnect").string(), {"--dynamic-tls"}, ChildEnvironment(),
              /*withErrors=*/true);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.ReadUntil("tls block")) << child.output();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator puts the block where the thread asked for it.
  EXPECT_TRUE(child.ReadUntil("tls block at a page start\n", std::chrono::seconds(10)))
      << child.output();
#endif
  kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.Wait(), 7) << child.output();
}

TEST_F(ZarnConnectTest, MissingLibraryIsReported) {
  const fs::path folder = dir_.Join("alone");
  fs::create_directories(folder);
  fs::copy_file(ZARN_CONNECT_PROGRAM, folder / "ZarnConnect");
  Child child((folder / "ZarnConnect").string(), {}, ChildEnvironment());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 1);
}

}  // namespace
