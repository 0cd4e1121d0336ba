// End to end, as a user runs it: the cloud stand-in and the host program as the service, the way
// the README starts them, in a network namespace whose veth pair gives the real-time engine a
// network, on an X desktop of its own; the outside viewer (zarn-sim-viewer with its aiortc peer)
// takes one road to the host, the LAN or the cloud's signalling service, and goes every step from
// its offer to decoded frames that show the desktop's picture, and a later change of it. One case
// per road and stack.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/Base64.h"
#include "testing/CounterBand.h"
#include "testing/CounterLog.h"
#include "testing/HostChild.h"
#include "testing/RoadBase.h"
#include "testing/RoadCloud.h"
#include "testing/RoadHost.h"
#include "testing/TestNetwork.h"
#include "viewer/ExternalPeer.h"
#include "viewer/ViewerSteps.h"
#include "wdk/HidSim.h"
#include "win32/AccountsSim.h"
#include "win32/DevicesSim.h"
#include "win32/SimCore.h"
#include "win32/SystemInfoSim.h"
#include "win32/testing/XvfbDesktop.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/messages/local_service.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn::host_test;
using Clock = std::chrono::steady_clock;

// ---- The viewer ---------------------------------------------------------------------------

enum class Road { Lan, Cloud };
enum class Stack { Zrtc, Legacy };

// At least this many decoded frames of the desktop's video track.
constexpr int kFramesWanted = 30;

// What the host logs when it drops a request of a viewer for want of a right.
constexpr const char* kNoAccess = "because client does not have";

// The host's X desktop: small enough that a sanitized build encodes many frames a second.
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// The host's desktop as the person there changes it: a picture, and a 16 x 16 corner whose
// lowest bits flip 25 times a second (no PSNR notices it), so that the screen is never still and
// the viewer decodes frames at the session's rate.
class ChangingDesktop {
 public:
  explicit ChangingDesktop(win32::sim::XvfbDesktop& x) : x_(x) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (uint32_t nudge = 0; !stop_; nudge ^= 0x010101u) {
        // Nothing to nudge until the first picture is drawn.
        if (!picture_.empty()) {
          std::vector<uint32_t> corner(16 * 16);
          for (int i = 0; i < 16 * 16; ++i)
            corner[i] = picture_[(i / 16) * kWidth + i % 16] ^ nudge;
          x_.PutImage(0, 0, 16, 16, corner.data());
        }
        wake_.wait_for(lock, std::chrono::milliseconds(40), [this] { return stop_; });
      }
    });
  }
  ~ChangingDesktop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Draws the known picture of `seed` and returns it.
  std::vector<uint32_t> Draw(uint32_t seed) {
    std::lock_guard lock(mutex_);
    picture_ = win32::sim::XvfbDesktop::Picture(kWidth, kHeight, seed);
    x_.PutImage(0, 0, kWidth, kHeight, picture_.data());
    return picture_;
  }

 private:
  win32::sim::XvfbDesktop& x_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<uint32_t> picture_;  // guarded by mutex_
  bool stop_ = false;              // guarded by mutex_
  std::thread thread_;
};

// Whether the viewer's last decoded frame (I420 planes in `path`) shows `picture` (luma PSNR of
// 30 dB or more); `seen` gets what it shows.
bool Shows(const fs::path& path, const std::vector<uint32_t>& picture, std::string& seen) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto psnr = win32::sim::XvfbDesktop::Psnr(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  bytes.size(), picture, kWidth, kHeight);
  seen = std::to_string(bytes.size()) + " bytes, luma PSNR " + std::to_string(psnr.y) + " dB";
  return psnr.y >= 30;
}

// Runs zarn-sim-viewer with `arguments` (it saves its last decoded frame to `frame` and stays
// connected) until it has decoded its frames, then checks that they show the desktop's picture
// and that a new picture drawn then arrives as well, then runs `meanwhile` with the viewer; the
// viewer is then sent away. `seen` tells what the frames showed.
ViewerRun WatchViewer(const std::vector<std::string>& arguments, ChangingDesktop& desktop,
                      uint32_t& seed, const fs::path& frame, std::string& seen,
                      const std::function<void(Child&)>& meanwhile = {}) {
  ViewerRun run;
  Child viewer(ZARN_SIM_VIEWER_PROGRAM, arguments, Environment({}));
  if (!viewer.started()) return run;
  if (viewer.ReadUntil("\"step\":\"video\"")) {
    std::string shown;
    const auto picture = desktop.Draw(seed);  // what the desktop showed all along
    const bool first =
        WaitForChange(frame.parent_path(), [&] { return Shows(frame, picture, shown); });
    seen = "first picture: " + shown;
    if (first) {
      const auto next = desktop.Draw(++seed);
      const bool second =
          WaitForChange(frame.parent_path(), [&] { return Shows(frame, next, shown); });
      seen += second ? "; the change arrived" : "; the change did not arrive: " + shown;
    }
    if (meanwhile) meanwhile(viewer);
  }
  kill(viewer.pid(), SIGTERM);
  run.exitCode = viewer.Wait();
  run.output = viewer.output();
  ReadSteps(run);
  return run;
}

// ---- The person at the host ------------------------------------------------------------------

// The agent of the host user's session, as the person there answers: connects to the service's
// agent pipe and lets in every viewer it is asked about, with the rights of `accessMask` (1 view,
// 2 input, 4 clipboard).
class ApprovingAgent {
 public:
  ApprovingAgent(const fs::path& pipes, uint32_t accessMask) : accessMask_(accessMask) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string path = (pipes / zarn::kAgentServiceEndpoint).string();
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    reader_ = std::thread([this] { Serve(); });
  }
  ~ApprovingAgent() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  ApprovingAgent(const ApprovingAgent&) = delete;
  ApprovingAgent& operator=(const ApprovingAgent&) = delete;

  bool connected() const { return fd_ >= 0; }
  int approved() const { return approved_; }

 private:
  // Reads the service's messages (each a varint32 length, then the body) until the pipe closes.
  void Serve() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      for (;;) {
        uint32_t size = 0;
        size_t at = 0;
        bool complete = false;
        for (int shift = 0; at < buffer.size() && shift < 35; shift += 7) {
          const auto byte = static_cast<uint8_t>(buffer[at++]);
          size |= static_cast<uint32_t>(byte & 0x7F) << shift;
          if (!(byte & 0x80)) {
            complete = true;
            break;
          }
        }
        if (!complete || buffer.size() - at < size) break;
        zarn::connect::RemoteConnectServerMesg message;
        const bool parsed = message.ParseFromArray(buffer.data() + at, static_cast<int>(size));
        buffer.erase(0, at + size);
        if (parsed && message.has_interactive_auth_request())
          Approve(message.interactive_auth_request().request_id());
      }
    }
  }

  void Approve(const std::string& requestId) {
    zarn::connect::RemoteConnectClientMesg answer;
    auto* complete = answer.mutable_interactive_auth_complete();
    complete->set_request_id(requestId);
    complete->set_result(zarn::rtcproto::ErrorMesg::Accept);
    complete->set_access_mask(accessMask_);
    const std::string body = answer.SerializeAsString();
    std::string frame;
    for (auto size = static_cast<uint32_t>(body.size());; size >>= 7) {
      if (size < 0x80) {
        frame.push_back(static_cast<char>(size));
        break;
      }
      frame.push_back(static_cast<char>((size & 0x7F) | 0x80));
    }
    frame += body;
    if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()))
      ++approved_;
  }

  const uint32_t accessMask_;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<int> approved_{0};
};

// ---- The cases ----------------------------------------------------------------------------

struct Case {
  const char* name;
  Road road;
  Stack stack;
  bool serviceIdentity;  // the service runs as LocalSystem and starts "--rtcproxy" children
  // The first viewer stays until its desktop proxy has connected, then vanishes: the desktop
  // proxies end with the viewer's RTC session proxy, none is launched once one connected, and
  // the next viewer is served.
  bool desktopProxyLifetime = false;
  // A third viewer asks the person at the host, who lets it in through the agent to watch only:
  // its input and clipboard never reach the desktop. Only on the cloud road: the host asks the
  // signalling service who the viewer is.
  bool interactive = false;
  // The GPU whose encoder runtime the host finds (ZARN_SIM_GPU); none when null. Its viewers
  // prefer H.264, which the GPU's encoder makes.
  const char* gpu = nullptr;
  // The host's installer has run (the virtual monitor driver is staged), and the anonymous viewer
  // asks for a virtual display once its desktop stream is there.
  bool virtualDisplay = false;
};

// Waits until no desktop proxy of `simRoot` runs, or only `pid` when it is given, no longer
// runs (they are the service's children, not the test's: polled); false after `limit`.
bool DesktopProxiesEnd(const fs::path& simRoot, std::chrono::seconds limit, pid_t pid = 0) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const std::vector<pid_t> running = ProcessesOfSimRoot(simRoot, "--desktopproxy");
    if (pid ? std::find(running.begin(), running.end(), pid) == running.end() : running.empty())
      return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The process that wrote the first line holding `text` ("date time pid:thread LEVEL ..."); 0
// when none did.
pid_t WriterOf(const std::string& logs, const std::string& text) {
  const size_t at = logs.find(text);
  if (at == std::string::npos) return 0;
  const size_t begin = logs.rfind('\n', at) == std::string::npos ? 0 : logs.rfind('\n', at) + 1;
  static const std::regex prefix("^\\S+ \\S+ ([0-9]+):");
  std::smatch match;
  const std::string line = logs.substr(begin, at - begin);
  return std::regex_search(line, match, prefix) ? static_cast<pid_t>(std::stol(match[1].str())) : 0;
}

// The road with the host's virtual monitor driver.
class RoadTest : public RoadBase, public ::testing::WithParamInterface<Case> {
 protected:
  // The virtual monitor driver's log, which it keeps in the temporary folder of the account
  // that runs it.
  // The driver's log in the temporary directory of each identity that may load the driver, by
  // path. Only those directories are read: a walk of the whole root stops at the first directory
  // that goes while it reads, and the host's processes come and go with theirs all the time.
  std::map<std::string, std::string> DriverLogs() {
    std::map<std::string, std::string> logs;
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(fs::path(root_.path()) / "users", ec)) {
      const fs::path log =
          user.path() / "AppData" / "Local" / "Temp" / "ZarnVirtualGraphicsDriver.log";
      if (fs::is_regular_file(log, ec)) logs[log.string()] = zarn::test::ReadWholeFile(log);
    }
    return logs;
  }
  std::string DriverLog() {
    std::string all;
    for (const auto& [path, text] : DriverLogs()) all += "== " + path + "\n" + text;
    return all;
  }
  // Waits until one of the driver's logs holds `lines` in order; false after a minute.
  bool WaitForDriverLog(const std::vector<std::string>& lines) {
    const auto until = Clock::now() + std::chrono::minutes(1);
    for (;;) {
      for (const auto& [path, text] : DriverLogs())
        if (InOrder(text, lines)) return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The viewer `n` asked for one virtual display: the session's services create it through the
  // driver, the capture side holds back while the displays change, and the viewer learns of the
  // new display "vd.0" among the host's displays.
  void ExpectVirtualDisplay(Child& viewer, int n) {
    const std::string connection = "road-viewer-" + std::to_string(n);
    EXPECT_TRUE(viewer.ReadUntil("\"id\":\"vd.0\",\"virtual\":true")) << viewer.output() << "\n"
                                                                      << host_.AllLogs();
    EXPECT_NE(viewer.output().find("{\"event\":\"virtualDisplays\",\"status\":1,"),
              std::string::npos)
        << viewer.output();
    const std::vector<std::string> served = {
        "Create-displays request from '" + connection + "': count=1",
        "Virtual displays reconfigure finished: status=1 delivered=1 requested=1"};
    EXPECT_TRUE(WaitForChange(host_.logs(), [&] { return InOrder(host_.AllLogs(), served); }))
        << host_.AllLogs();
    const std::string logs = host_.AllLogs();
    EXPECT_TRUE(
        InOrder(logs, {"Virtual display configuring: true", "Virtual display configuring: false"}))
        << logs;
    EXPECT_TRUE(WaitForDriverLog({"Monitor created successfully: 1"})) << DriverLog();
  }
};

TEST_P(RoadTest, ViewersReachTheDesktopStream) {
  if (!cloud::viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
  const Case& c = GetParam();
  // The desktop the host shows its viewers, with a known picture from before the host starts.
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  // A window of an X application that has the focus and takes every click, for the viewers' input.
  ASSERT_TRUE(xvfb->OpenInputWindow());
  ChangingDesktop desktop(*xvfb);
  uint32_t seed = 1;
  desktop.Draw(seed);

  // As scripts/run.sh: the cloud stand-in, then the host as the service.
  std::string why;
  ASSERT_TRUE(host_.StartCloud(why)) << why;

  // As the installer leaves the host: the virtual monitor driver staged.
  if (c.virtualDisplay) {
    EXPECT_EQ(host_.Tool({"--postinstall", "install"}), 0);
  }
  std::vector<std::string> identity;
  if (c.serviceIdentity)
    identity.push_back("ZARN_SIM_IDENTITY=" +
                       win32::sim::EncodeIdentity(win32::sim::LocalSystem(0)));
  if (c.gpu) identity.push_back(std::string("ZARN_SIM_GPU=") + c.gpu);
  ASSERT_TRUE(host_.StartService(identity, why)) << why;
  // Anonymous logons (and the LAN server on its road), as an administrator sets them: one run of
  // the tool, each start of the host program costs seconds.
  std::vector<std::string> settings = {"--serverconfig", "RtcAnonymousConnectionPolicy=1"};
  if (c.road == Road::Lan)
    settings.insert(settings.end(), {"--serverconfig", "RtcLocalServer=true"});
  EXPECT_EQ(host_.Tool(settings), 0);

  // How the viewer reaches the host: the LAN server's address, or the account the device was
  // made a device of.
  std::vector<std::string> road;
  if (c.road == Road::Lan) {
    const uint16_t port = host_.LanPort();
    ASSERT_NE(port, 0) << "the host's local server never listened\n" << host_.AllLogs();
    road = {"lan", "--addr", std::string(kHostAddress) + ":" + std::to_string(port)};
  } else {
    ASSERT_FALSE(AuthoriseDeviceForTheAccount().empty())
        << "the device never held a token of " << kRoadAccount << "\n"
        << CloudState().dump() << "\n"
        << host_.AllLogs();
    road = {"cloud", "--server", kRoadCloudAddress, "--email", kRoadAccount};
  }

  // A local account of the host, for the second viewer. A service that runs as the person at the
  // host (as scripts/run.sh starts it) shows only that person's desktop: the viewer signs in as
  // them. The machine's own service account shows anyone's: the viewer signs in as another.
  win32::sim::User account;
  account.name = "roadviewer";
  if (!c.serviceIdentity) {
    const win32::sim::Identity person = win32::sim::CurrentIdentity();
    account.name = person.user;
    account.sid = person.sid;
  }
  account.password = "Road-66-password";
  account.groups = {"Administrators"};
  win32::sim::AddUser(account);

  // The person at the host, through the agent of their session.
  std::unique_ptr<ApprovingAgent> agent;
  if (c.interactive) {
    agent = std::make_unique<ApprovingAgent>(host_.pipes(), /*accessMask=*/1);
    ASSERT_TRUE(agent->connected()) << "the service's agent pipe took no agent";
    ASSERT_TRUE(WaitForChange(host_.logs(), [&] {
      return host_.AllLogs().find("Got new agent connection") != std::string::npos;
    })) << host_.AllLogs();
  }

  // One viewer after the other: the host serves the second once the first has left.
  std::vector<std::string> logons = {"anonymous", "pass:" + account.name + ":" + account.password};
  if (c.interactive) logons.push_back("interactive");
  int n = 0;
  for (const std::string& logon : logons) {
    SCOPED_TRACE(logon.rfind("pass:", 0) == 0 ? "local account" : logon);
    std::vector<std::string> arguments = road;
    for (const std::string& more :
         {std::string("--conn"), "road-viewer-" + std::to_string(++n), std::string("--auth"), logon,
          std::string("--until"), std::string(kLastStep), std::string("--frames"),
          std::to_string(kFramesWanted), std::string("--timeout-ms"), std::string("45000")})
      arguments.push_back(more);
    if (c.stack == Stack::Legacy) arguments.push_back("--legacy");
    // The signed-in viewer offers audio both ways, as one with a microphone does: the host's
    // renegotiation must take the viewer's audio section.
    if (logon.rfind("pass:", 0) == 0) arguments.push_back("--offer-audio");
    if (c.gpu) arguments.insert(arguments.end(), {"--prefer-codec", "video/H264"});
    // The anonymous viewer of a case with the driver asks for a virtual display while it watches.
    const bool asksForDisplay = c.virtualDisplay && logon == "anonymous";
    if (asksForDisplay) arguments.insert(arguments.end(), {"--virtual-displays", "1"});
    const std::string server = "[rtc.dp_serv road-viewer-" + std::to_string(n) + "] ";
    if (!(c.desktopProxyLifetime && n == 1)) {
      const fs::path frame = fs::path(dir_.Join("frames-" + std::to_string(n))) / "last.i420";
      fs::create_directories(frame.parent_path());
      arguments.insert(arguments.end(),
                       {"--save-frame", frame.string(), "--stay-ms", "120000", "--input"});
      // Before the viewer: the pointer away from where it clicks, the clipboard another X
      // client's.
      const bool viewOnly = logon == "interactive";
      // The hubs dropped nothing of the viewers with every right (the view-only one comes last).
      if (viewOnly) {
        EXPECT_EQ(host_.AllLogs().find(kNoAccess), std::string::npos) << host_.AllLogs();
      }
      ASSERT_TRUE(xvfb->MovePointer(kWidth - 1, kHeight - 1));
      ASSERT_TRUE(
          xvfb->CopyToClipboard({{"UTF8_STRING", "copied before viewer " + std::to_string(n)}}));
      const auto before = xvfb->WaitForInput(0, 0);
      std::string seen;
      const ViewerRun run = WatchViewer(arguments, desktop, seed, frame, seen, [&](Child& viewer) {
        if (asksForDisplay) ExpectVirtualDisplay(viewer, n);
        SCOPED_TRACE(viewOnly ? "view only" : "every right");
        CheckRights(viewer, *xvfb, viewOnly, before,
                    "copied at the host for viewer " + std::to_string(n));
      });
      // The viewer's display leaves with it: once nothing holds a display, the session's
      // services close the driver's device, and with it go the driver's adapter and monitors.
      if (asksForDisplay) {
        const std::vector<std::string> closed = {"Closing the virtual display device",
                                                 "Releasing global virtual display lock"};
        EXPECT_TRUE(WaitForChange(host_.logs(), [&] { return InOrder(host_.AllLogs(), closed); }))
            << host_.AllLogs();
        EXPECT_TRUE(WaitForDriverLog({"Monitor created successfully: 1", "Destroying adapter"}))
            << DriverLog();
      }
      const std::string missing = run.FirstMissing();
      EXPECT_TRUE(missing.empty())
          << "stopped before: " << missing << " (exit " << run.exitCode << ")\n"
          << run.output << "\n"
          << host_.AllLogs();
      EXPECT_NE(seen.find("the change arrived"), std::string::npos) << seen << "\n"
                                                                    << run.output << "\n"
                                                                    << host_.AllLogs();
      EXPECT_GT(run.fps, 0);
      std::cout << "[ " << c.name << " ] "
                << (logon.rfind("pass:", 0) == 0 ? "local account" : logon) << ": " << kFramesWanted
                << " frames decoded at " << run.fps << " frames a second; " << seen << std::endl;
      // View, input and clipboard; view only for the viewer the person lets only watch.
      EXPECT_EQ(run.accessMask & 7u, viewOnly ? 1u : 7u);
      if (logon == "interactive") {
        EXPECT_EQ(agent->approved(), 1);
      }
      if (c.gpu) {
        EXPECT_EQ(run.codec, "video/H264") << run.output;
      }
      continue;
    }
    arguments.insert(arguments.end(), {"--stay-ms", "40000"});
    const ViewerRun run = RunViewer(
        arguments,
        [&] { return host_.AllLogs().find(server + "Client connected") != std::string::npos; },
        host_.logs());
    EXPECT_EQ(run.FirstMissing("desktop"), "") << run.output << "\n" << host_.AllLogs();
    ASSERT_TRUE(run.vanished) << "the desktop proxy never connected\n" << host_.AllLogs();
    // The host ends the vanished viewer's connection once its transport gives up; every desktop
    // proxy launched for it goes with that connection's RTC session proxy, whose pipe it loses.
    const std::string proxyEnd = "[rtc_proxy_client road-viewer-1] Tearing down";
    ASSERT_TRUE(WaitForChange(host_.logs(),
                              [&] { return host_.AllLogs().find(proxyEnd) != std::string::npos; }))
        << "the vanished viewer's connection never ended\n"
        << host_.AllLogs();
    // The desktop proxy that held the connection loses its pipe and ends within 10 s. Those
    // launched while waiting for it (one a second) are refused once they connect; on a loaded
    // machine a sanitizer build takes many seconds only to start one, so they get longer.
    const pid_t connected = WriterOf(host_.AllLogs(), "road-viewer-1]  Init:");
    EXPECT_NE(connected, 0) << host_.AllLogs();
    EXPECT_TRUE(connected == 0 ||
                DesktopProxiesEnd(root_.path(), std::chrono::seconds(10), connected))
        << "the connected desktop proxy outlived the connection\n"
        << host_.AllLogs();
    EXPECT_TRUE(DesktopProxiesEnd(root_.path(), std::chrono::seconds(60)))
        << "a desktop proxy outlived the connection\n"
        << host_.AllLogs();
    const std::string logs = host_.AllLogs();
    EXPECT_EQ(logs.find(server + "Starting new client", logs.find(server + "Client connected")),
              std::string::npos)
        << "a desktop proxy was launched after one had connected\n"
        << logs;
  }
  const std::string logs = host_.AllLogs();
  // Every hub honoured the rights: it dropped the keys, clicks and clipboard of the viewer that
  // may only watch, and nothing of the others; and the desktop proxy was started for the
  // connection.
  if (c.interactive) {
    for (const char* dropped :
         {"Dropping input inject because client does not have control access",
          "Dropping client clipboard sync request because client does not have access"})
      EXPECT_NE(logs.find(dropped), std::string::npos) << dropped;
  } else {
    EXPECT_EQ(logs.find(kNoAccess), std::string::npos) << logs;
  }
  EXPECT_EQ(logs.find("SetLocalDescription failed"), std::string::npos);
  // The host has a screen: no viewer is given the fallback display of a host without one, and
  // every change of the virtual displays was seen through.
  EXPECT_EQ(logs.find("engaging fallback virtual display"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Timeout while waiting for virtual displays to reconfigure"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("Starting new client"), std::string::npos) << logs;
  // A desktop proxy started outside any Windows session (as scripts/run.sh runs the service)
  // names none: no session services are launched for it.
  EXPECT_EQ(logs.find("session services for session 4294967295"), std::string::npos) << logs;
  // The engine's lines that only read as faults stay out of the logs.
  EXPECT_EQ(logs.find(":error in "), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Initial encoder max bitrate = -1"), std::string::npos) << logs;
  // The sessions' encoder factories found the GPU's encoders.
  if (c.gpu) {
    EXPECT_NE(logs.find("Encoder: nv.1"), std::string::npos) << logs;
  }
  // No sanitizer found a fault in the host's processes (checked while the X server still runs:
  // a process that loses its X connection exits at once, with its threads still running).
  EXPECT_EQ(host_.SanitizerReports(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RoadTest,
    ::testing::Values(Case{"LanZrtc", Road::Lan, Stack::Zrtc, false, true},
                      Case{"LanLegacy", Road::Lan, Stack::Legacy, false},
                      Case{"CloudZrtc", Road::Cloud, Stack::Zrtc, false, false, true},
                      Case{"CloudLegacy", Road::Cloud, Stack::Legacy, false},
                      Case{"LanZrtcServiceIdentity", Road::Lan, Stack::Zrtc, true, false, false,
                           nullptr, true},
                      Case{"LanZrtcNvidia", Road::Lan, Stack::Zrtc, false, false, false, "nvidia"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A viewer whose session's process goes away is told at once: the host sends it a close with the
// reason and ends its LAN connection, instead of leaving it a frozen picture until its own
// time-outs. Once when the connection's RTC session proxy is killed, once when the service
// stops. The viewers ask for more frames than they will ever get, so they are still on their
// road when it ends: what ends them is the host's close.
class RoadEndTest : public RoadBase {};

TEST_F(RoadEndTest, AViewerIsToldWhenTheProcessServingItIsGone) {
  if (!cloud::viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  ChangingDesktop desktop(*xvfb);
  desktop.Draw(1);
  // As the machine's service account, the service starts each connection's RTC session proxy as
  // a process of its own.
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartLanHost(
      {"ZARN_SIM_IDENTITY=" + win32::sim::EncodeIdentity(win32::sim::LocalSystem(0))}, port));

  const auto watch = [&](const std::string& connection, const std::function<void()>& end) {
    SCOPED_TRACE(connection);
    Child viewer(ZARN_SIM_VIEWER_PROGRAM,
                 {"lan", "--addr", std::string(kHostAddress) + ":" + std::to_string(port), "--conn",
                  connection, "--auth", "anonymous", "--until", "video", "--frames", "1000000",
                  "--timeout-ms", "120000"},
                 Environment({}));
    ASSERT_TRUE(viewer.started());
    ASSERT_TRUE(viewer.ReadUntil("\"step\":\"desktop\"")) << viewer.output() << host_.AllLogs();
    end();
    // Long before the viewer's own time-out.
    if (viewer.WaitWithin(std::chrono::seconds(30)) == -1) {
      ADD_FAILURE() << "the viewer was never told";
      kill(viewer.pid(), SIGKILL);
      viewer.Wait();
    }
    const std::string output = viewer.output();
    EXPECT_NE(output.find("\"error\":\"the host closed the connection\""), std::string::npos)
        << output << host_.AllLogs();
    EXPECT_NE(output.find("\"reason\":8"), std::string::npos) << output;
  };

  watch("road-end-killed", [&] {
    const std::vector<pid_t> proxies = ProcessesOfSimRoot(root_.path(), "--rtcproxy");
    ASSERT_EQ(proxies.size(), 1u) << host_.AllLogs();
    kill(proxies[0], SIGKILL);
  });
  EXPECT_NE(host_.AllLogs().find("Closing the viewer's connection road-end-killed: reason 8"),
            std::string::npos)
      << host_.AllLogs();
  watch("road-end-stopped", [&] { kill(host_.servicePid(), SIGTERM); });
}

// Viewers of a screen that stands still, one after another, as many come while nobody works at
// the host: each one's first picture arrives although nothing on the screen changes. A first
// picture lost on its way (captured before the engine could take it, a request for a key frame
// dropped while the engine had no encoder) would leave the viewer waiting for a change that never
// comes, until its own time-out.
class RoadStillScreenTest : public RoadBase {};

TEST_F(RoadStillScreenTest, EachViewerOfAStillScreenGetsItsPicture) {
  if (!cloud::viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
  constexpr int kViewers = 4;
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  const std::vector<uint32_t> picture = win32::sim::XvfbDesktop::Picture(kWidth, kHeight, 7);
  xvfb->PutImage(0, 0, kWidth, kHeight, picture.data());
  host_.SetDisplay(xvfb->Display());
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartLanHost({}, port));

  for (int n = 1; n <= kViewers; ++n) {
    SCOPED_TRACE("viewer " + std::to_string(n));
    const fs::path frame = fs::path(dir_.Join("still-" + std::to_string(n))) / "last.i420";
    fs::create_directories(frame.parent_path());
    // Far below the minute a lost first picture costs, far above what a busy machine needs.
    const ViewerRun run = RunViewer(
        {"lan", "--addr", std::string(kHostAddress) + ":" + std::to_string(port), "--conn",
         "road-still-" + std::to_string(n), "--auth", "anonymous", "--until", "video", "--frames",
         "1", "--timeout-ms", "20000", "--save-frame", frame.string()});
    ASSERT_EQ(run.FirstMissing(), "") << run.output << "\n" << host_.AllLogs();
    std::string seen;
    EXPECT_TRUE(Shows(frame, picture, seen)) << seen;
    // The viewer has left: its processes end before the next one comes.
    ASSERT_TRUE(DesktopProxiesEnd(root_.path(), std::chrono::seconds(30))) << host_.AllLogs();
  }
  EXPECT_EQ(host_.SanitizerReports(), "");
}

// A viewer that stays after its last step hears when its session dies: the process serving it
// is killed under it, and the viewer ends with exit code 1 and says why, long before its stay
// is over.
struct LostSession {
  const char* name;
  // "--rtcproxy": the viewer's RTC session proxy, which a service with the machine's service
  // identity starts (as the user's own service it serves the session in its own process);
  // "service": the service.
  const char* killed;
};

class RoadStayTest : public RoadBase, public ::testing::WithParamInterface<LostSession> {};

TEST_P(RoadStayTest, AStayingViewerEndsWithTheReasonWhenItsSessionDies) {
  if (!cloud::viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
  const LostSession& c = GetParam();
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  ChangingDesktop desktop(*xvfb);
  desktop.Draw(1);
  const bool proxy = std::string(c.killed) == "--rtcproxy";
  std::vector<std::string> identity;
  if (proxy)
    identity.push_back("ZARN_SIM_IDENTITY=" +
                       win32::sim::EncodeIdentity(win32::sim::LocalSystem(0)));
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartLanHost(identity, port));

  // Stays for ten minutes after its frames; the time-out of its steps passes meanwhile.
  Child viewer(ZARN_SIM_VIEWER_PROGRAM,
               {"lan", "--addr", std::string(kHostAddress) + ":" + std::to_string(port), "--auth",
                "anonymous", "--until", "video", "--frames", "5", "--timeout-ms", "45000",
                "--stay-ms", "600000"},
               Environment({}));
  ASSERT_TRUE(viewer.started());
  ASSERT_TRUE(viewer.ReadUntil("\"step\":\"video\"", std::chrono::seconds(90)))
      << viewer.output() << "\n"
      << host_.AllLogs();
  if (!proxy) {
    ASSERT_EQ(kill(host_.servicePid(), SIGKILL), 0);
  } else {
    const std::vector<pid_t> proxies = ProcessesOfSimRoot(root_.path(), c.killed);
    ASSERT_EQ(proxies.size(), 1u) << host_.AllLogs();
    ASSERT_EQ(kill(proxies[0], SIGKILL), 0);
  }
  const auto killed = Clock::now();
  const int exitCode = viewer.WaitWithin(std::chrono::minutes(3));
  const auto noticed =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - killed).count();
  EXPECT_EQ(exitCode, 1) << viewer.output();
  std::string failure;
  std::istringstream lines(viewer.output());
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "failed") failure = line;
  }
  EXPECT_NE(failure.find("\"step\":\"stay\""), std::string::npos) << viewer.output();
  EXPECT_NE(failure.find("\"error\":\""), std::string::npos) << viewer.output();
  std::cout << "[ " << c.name << " ] the viewer ended " << noticed
            << " s after the kill: " << failure << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Kills, RoadStayTest,
                         ::testing::Values(LostSession{"RtcSessionProxyKilled", "--rtcproxy"},
                                           LostSession{"ServiceKilled", "service"}),
                         [](const ::testing::TestParamInfo<LostSession>& info) {
                           return std::string(info.param.name);
                         });

// The road benchmark's measurement, checked on the road once: the counter band changes ten times
// while an anonymous viewer watches over the LAN; every counter the viewer decoded was drawn, was
// drawn before the frame showing it was decoded, and came no earlier than one it showed before.
class RoadCounterTest : public RoadBase {};

TEST_F(RoadCounterTest, EveryCounterSeenWasDrawnBeforeItsFrameAndInOrder) {
  if (!cloud::viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
  constexpr int kChanges = 10;
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  CounterDrawer drawer(*xvfb, kWidth);
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartLanHost({}, port));

  const fs::path counters = fs::path(dir_.Join("counters")) / "viewer.log";
  fs::create_directories(counters.parent_path());
  Child viewer(ZARN_SIM_VIEWER_PROGRAM,
               {"lan", "--addr", std::string(kHostAddress) + ":" + std::to_string(port), "--conn",
                "road-counter", "--auth", "anonymous", "--until", "video", "--timeout-ms", "45000",
                "--stay-ms", "120000", "--counter-log", counters.string()},
               Environment({}));
  ASSERT_TRUE(viewer.started());
  ASSERT_TRUE(viewer.ReadUntil("\"step\":\"video\"")) << viewer.output() << host_.AllLogs();
  drawer.Start(kChanges, 5);
  drawer.Wait();
  const bool last = WaitForChange(
      counters.parent_path(), [&] { return CounterLog::Read(counters).LastCounter() == kChanges; });
  kill(viewer.pid(), SIGTERM);
  viewer.Wait();

  const CounterLog log = CounterLog::Read(counters);
  EXPECT_TRUE(last) << "the last change never arrived; the viewer's last counter: "
                    << log.LastCounter();
  EXPECT_EQ(log.Faults(drawer.BeginTimes()), "");
  // The viewer notes when each frame arrived: what the road benchmark measures its latency to.
  EXPECT_TRUE(std::all_of(log.frames().begin(), log.frames().end(),
                          [](const CounterLog::Frame& frame) { return frame.arrived > 0; }));
  const CounterLog::Figures figures = log.Measure(drawer.DrawTimes(), 1);
  EXPECT_GT(figures.seen, 0);
  std::cout << "[ counters ] " << figures.seen << " of " << kChanges
            << " changes decoded, latency p50 " << figures.p50 << " ms" << std::endl;
  // No sanitizer found a fault in the host's processes (checked while the X server still runs:
  // a process that loses its X connection exits at once, with its threads still running).
  EXPECT_EQ(host_.SanitizerReports(), "");
}

// USB redirection on the road the installer leaves: the installer's tasks have run (the USB
// emulation driver is served by a driver host of its own), the service runs as the machine's
// account and lets HID devices be redirected. A viewer with the input right plugs a mouse in:
// the host's HID class lists it under its USB device and reads the report it sends, and the
// mouse leaves with the viewer. A viewer the person at the host lets in to watch only gets no
// USB redirection and plugs nothing in.
class RoadUsbTest : public RoadBase {};

TEST_F(RoadUsbTest, AViewerWithTheInputRightPlugsAMouseThatLeavesWithIt) {
  if (!cloud::viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  std::string why;
  ASSERT_TRUE(host_.StartCloud(why)) << why;
  // A Windows 11 machine: there the installer installs the USB emulation driver.
  win32::sim::SetOsVersion({10, 0, 22631, 4460});
  EXPECT_EQ(host_.Tool({"--postinstall", "install"}), 0);
  ASSERT_TRUE(Poll([&] { return !ProcessesOfSimRoot(root_.path(), "root\\ZarnUsbUde").empty(); },
                   std::chrono::seconds(60)))
      << "no driver host serves the USB emulation driver\n"
      << host_.AllLogs();
  ASSERT_TRUE(host_.StartService(
      {"ZARN_SIM_IDENTITY=" + win32::sim::EncodeIdentity(win32::sim::LocalSystem(0))}, why))
      << why;
  // HID devices may be redirected, as the device's configuration from the cloud says.
  zarn::connect::ConnectDeviceConfig_USBConfig usb;
  usb.set_usb_redirect_enabled(true);
  usb.set_hid(true);
  const std::string bytes = usb.SerializeAsString();
  ASSERT_LT(bytes.size(), 128u);
  // As the service stores it: the message with its length before it, in base64.
  const std::string stored =
      cloud::sim::Base64Encode(std::string(1, static_cast<char>(bytes.size())) + bytes);
  EXPECT_EQ(host_.Tool({"--serverconfig", "RtcAnonymousConnectionPolicy=1", "--serverconfig",
                        "UsbRedirConfig=" + stored}),
            0);
  // The service's settings outlive the test (they are the account's): USB redirection is off
  // again afterwards, as other tests' hosts expect it.
  struct UsbOffAfterwards {
    RoadHost& host;
    ~UsbOffAfterwards() { host.Tool({"--serverconfig", "UsbRedirConfig="}); }
  } usbOff{host_};
  ASSERT_FALSE(AuthoriseDeviceForTheAccount().empty()) << host_.AllLogs();
  const std::vector<std::string> road = {"cloud", "--server", kRoadCloudAddress, "--email",
                                         kRoadAccount};
  ApprovingAgent agent(host_.pipes(), /*accessMask=*/1);
  ASSERT_TRUE(agent.connected()) << "the service's agent pipe took no agent";

  const auto mouse = [] {
    for (const auto& device : win32::sim::Devices())
      if (device.hardwareIds == std::vector<std::string>{"HID\\VID_1209&PID_0001"}) return device;
    return win32::sim::Device{};
  };
  {
    SCOPED_TRACE("every right");
    std::vector<std::string> arguments = road;
    arguments.insert(arguments.end(),
                     {"--conn", "road-usb-1", "--auth", "anonymous", "--until", "desktop", "--usb",
                      "mouse", "--stay-ms", "15000", "--timeout-ms", "90000"});
    Child viewer(ZARN_SIM_VIEWER_PROGRAM, arguments, Environment({}));
    ASSERT_TRUE(viewer.started());
    ASSERT_TRUE(viewer.ReadUntil("\"event\":\"usbReportsSent\"", std::chrono::minutes(2)))
        << viewer.output() << "\n"
        << host_.AllLogs();
    // The mouse is listed under its USB device, and its last report is the viewer's last.
    const std::vector<uint8_t> last = {0x00, 0x0A, 0x0A, 0x00};
    EXPECT_TRUE(Poll(
        [&] {
          const auto reports = wdk::sim::LastHidReports();
          return !mouse().instanceId.empty() && reports.size() == 1 &&
                 reports[0].first == mouse().instanceId && reports[0].second == last;
        },
        std::chrono::seconds(30)))
        << viewer.output() << "\n"
        << host_.AllLogs();
    EXPECT_EQ(mouse().parent.rfind("USB\\VID_1209&PID_0001\\", 0), 0u) << mouse().parent;
    // The viewer unplugs the mouse as it leaves, and the mouse goes.
    EXPECT_EQ(viewer.Wait(), 0) << viewer.output();
    EXPECT_NE(viewer.output().find("{\"deviceId\":1,\"event\":\"usbUnplugged\",\"success\":true}"),
              std::string::npos)
        << viewer.output();
    EXPECT_TRUE(Poll([&] { return mouse().instanceId.empty(); }, std::chrono::seconds(60)))
        << host_.AllLogs();
    EXPECT_TRUE(Poll([&] { return wdk::sim::LastHidReports().empty(); }, std::chrono::seconds(10)));
    for (const auto& device : win32::sim::Devices())
      EXPECT_NE(device.instanceId.rfind("USB\\VID_1209&PID_0001", 0), 0u) << device.instanceId;
  }
  {
    SCOPED_TRACE("view only");
    std::vector<std::string> arguments = road;
    arguments.insert(arguments.end(),
                     {"--conn", "road-usb-2", "--auth", "interactive", "--until", "desktop",
                      "--usb", "mouse", "--stay-ms", "60000", "--timeout-ms", "90000"});
    Child viewer(ZARN_SIM_VIEWER_PROGRAM, arguments, Environment({}));
    ASSERT_TRUE(viewer.started());
    // A session the person at the host let in has no USB redirection: the viewer hears nothing
    // of it and plugs nothing in.
    EXPECT_TRUE(viewer.ReadUntil("\"step\":\"desktop\"", std::chrono::minutes(2)))
        << viewer.output() << "\n"
        << host_.AllLogs();
    EXPECT_TRUE(WaitForChange(host_.logs(), [&] {
      return host_.AllLogs().find("[rtc_proxy_client road-usb-2] Usb redirection is disabled") !=
             std::string::npos;
    })) << host_.AllLogs();
    kill(viewer.pid(), SIGTERM);
    viewer.Wait();
    EXPECT_EQ(viewer.output().find("\"event\":\"usb"), std::string::npos) << viewer.output();
    EXPECT_TRUE(mouse().instanceId.empty());
    EXPECT_EQ(agent.approved(), 1);
  }
  EXPECT_EQ(host_.SanitizerReports(), "");
}

// The device policy's limit of concurrent connections holds for anonymous viewers: with the limit
// at 3, as the team's device configuration from the cloud sets it, three anonymous viewers that
// stay connected watch the desktop and a fourth is turned away with the host's reason, while the
// three stay; as scripts/run.sh starts the service (it serves every session itself).
class RoadLimitTest : public RoadBase, public ::testing::WithParamInterface<bool> {};

TEST_P(RoadLimitTest, AFourthAnonymousViewerIsTurnedAwayAtALimitOfThree) {
  if (!cloud::viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
  const bool serviceAccount = GetParam();
  constexpr int kLimit = 3;
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  ChangingDesktop desktop(*xvfb);
  desktop.Draw(1);
  std::vector<std::string> identity;
  if (serviceAccount)
    identity.push_back("ZARN_SIM_IDENTITY=" +
                       win32::sim::EncodeIdentity(win32::sim::LocalSystem(0)));
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartLanHost(identity, port));

  // The limit is the device policy's: the service keeps a tool's change of it out of force. The
  // policy holds the LAN server and anonymous logons as well, so it names them as the
  // administrator set them above.
  zarn::connect::ConnectDeviceConfig policy;
  policy.set_config_name("road-limit");
  policy.set_max_concurrent_connections(kLimit);
  policy.set_rtc_local_server(true);
  policy.set_rtc_local_server_port(port);
  policy.set_rtc_anonymous_connection_policy(zarn::connect::ConnectDeviceConfig::Enabled);
  const std::string device = OnlineDevice();
  ASSERT_FALSE(device.empty()) << "the host never signed on\n" << host_.AllLogs();
  ASSERT_TRUE(PushDeviceConfig(device, policy.SerializeAsString()));
  ASSERT_TRUE(WaitForChange(host_.logs(), [&] {
    return host_.AllLogs().find("Applying team config: road-limit") != std::string::npos;
  })) << host_.AllLogs();

  const auto arguments = [&](int n) {
    return std::vector<std::string>{"lan",
                                    "--addr",
                                    std::string(kHostAddress) + ":" + std::to_string(port),
                                    "--conn",
                                    "road-limit-" + std::to_string(n),
                                    "--auth",
                                    "anonymous",
                                    "--until",
                                    "video",
                                    "--frames",
                                    "5",
                                    "--timeout-ms",
                                    "90000",
                                    "--stay-ms",
                                    "600000"};
  };
  std::vector<std::unique_ptr<Child>> watching;
  for (int n = 1; n <= kLimit; ++n) {
    SCOPED_TRACE("viewer " + std::to_string(n));
    watching.push_back(
        std::make_unique<Child>(ZARN_SIM_VIEWER_PROGRAM, arguments(n), Environment({})));
    Child& viewer = *watching.back();
    ASSERT_TRUE(viewer.started());
    ASSERT_TRUE(viewer.ReadUntil("\"step\":\"video\"", std::chrono::minutes(2)))
        << viewer.output() << "\n"
        << host_.AllLogs();
  }
  if (serviceAccount) {
    EXPECT_EQ(ProcessesOfSimRoot(root_.path(), "--rtcproxy").size(), size_t{kLimit})
        << host_.AllLogs();
  }

  // The fourth logs on and is told why it may not stay.
  Child fourth(ZARN_SIM_VIEWER_PROGRAM, arguments(kLimit + 1), Environment({}));
  ASSERT_TRUE(fourth.started());
  const int exitCode = fourth.WaitWithin(std::chrono::minutes(2));
  if (exitCode == -1) {
    kill(fourth.pid(), SIGKILL);
    fourth.Wait();
  }
  EXPECT_EQ(exitCode, 1) << fourth.output() << "\n" << host_.AllLogs();
  EXPECT_EQ(fourth.output().find("\"step\":\"video\""), std::string::npos) << fourth.output();
  EXPECT_NE(fourth.output().find("\"code\":15"), std::string::npos) << fourth.output();
  EXPECT_NE(fourth.output().find("\"text\":\"Too many concurrent connections\""), std::string::npos)
      << fourth.output();
  EXPECT_NE(host_.AllLogs().find("Maximum concurrent sessions reached - forcing disconnect"),
            std::string::npos)
      << host_.AllLogs();

  // The three watch on: none of them was ended or lost its session.
  for (int n = 1; n <= kLimit; ++n) {
    SCOPED_TRACE("viewer " + std::to_string(n));
    Child& viewer = *watching[n - 1];
    EXPECT_EQ(viewer.WaitWithin(std::chrono::seconds(0)), -1) << viewer.output();
    EXPECT_EQ(viewer.output().find("\"event\":\"failed\""), std::string::npos) << viewer.output();
  }
  for (auto& viewer : watching) {
    kill(viewer->pid(), SIGTERM);
    viewer->Wait();
  }
  EXPECT_EQ(host_.SanitizerReports(), "");
}

INSTANTIATE_TEST_SUITE_P(Identities, RoadLimitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ServiceAccount" : "AsRunShStartsIt");
                         });

}  // namespace
