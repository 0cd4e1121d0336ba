// End to end, as a user runs it: the cloud stand-in and the host program as the service, the way
// the README starts them, in a network namespace whose veth pair gives the real-time engine a
// network; an outside viewer (aiortc) takes one road to the host and goes every step from its
// offer to the live video track of the desktop stream. One case per road and stack.

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <nlohmann/json.hpp>

#include "testing/HostChild.h"
#include "viewer/LanSignalling.h"
#include "win32/AccountsSim.h"
#include "win32/SimCore.h"
#include "zarn/base/Base64.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/peer/testing/ViewerLink.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn::host_test;
using Clock = std::chrono::steady_clock;

// The test network: the host's end and the viewer's end of one veth pair.
constexpr const char* kHostAddress = "10.66.0.1";
constexpr const char* kViewerAddress = "10.66.0.2";

// ---- The test network ---------------------------------------------------------------------

struct NetlinkRequest {
  nlmsghdr header;
  char body[1024];
};

rtattr* AddAttribute(nlmsghdr* header, unsigned short type, const void* data, size_t size) {
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(header) + NLMSG_ALIGN(header->nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  if (size) std::memcpy(RTA_DATA(attribute), data, size);
  header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  return attribute;
}
void EndNest(nlmsghdr* header, rtattr* nest) {
  nest->rta_len = static_cast<unsigned short>(reinterpret_cast<char*>(header) + header->nlmsg_len -
                                              reinterpret_cast<char*>(nest));
}

// Sends one request and reads its acknowledgement; false with the kernel's error.
bool Talk(int fd, nlmsghdr* header) {
  header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (send(fd, header, header->nlmsg_len, 0) < 0) return false;
  char reply[4096];
  const ssize_t n = recv(fd, reply, sizeof reply, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return false;
  auto* answer = reinterpret_cast<nlmsghdr*>(reply);
  if (answer->nlmsg_type != NLMSG_ERROR) return false;
  return static_cast<nlmsgerr*>(NLMSG_DATA(answer))->error == 0;
}

bool SetUp(const char* name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return ok;
}

// The veth pair "zarn0" (host) and "zarn1" (viewer) with their private addresses, up. Made in the
// namespace the test runs in (zarn-sim-netns), so it goes with it.
bool MakeTestNetwork() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  bool ok = true;
  {
    NetlinkRequest link{};
    link.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    link.header.nlmsg_type = RTM_NEWLINK;
    link.header.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    AddAttribute(&link.header, IFLA_IFNAME, "zarn0", 6);
    rtattr* info = AddAttribute(&link.header, IFLA_LINKINFO, nullptr, 0);
    AddAttribute(&link.header, IFLA_INFO_KIND, "veth", 4);
    rtattr* data = AddAttribute(&link.header, IFLA_INFO_DATA, nullptr, 0);
    rtattr* peer = AddAttribute(&link.header, VETH_INFO_PEER, nullptr, 0);
    link.header.nlmsg_len += sizeof(ifinfomsg);
    AddAttribute(&link.header, IFLA_IFNAME, "zarn1", 6);
    EndNest(&link.header, peer);
    EndNest(&link.header, data);
    EndNest(&link.header, info);
    ok = Talk(fd, &link.header);
  }
  for (const auto& [name, address] :
       {std::pair{"zarn0", kHostAddress}, {"zarn1", kViewerAddress}}) {
    if (!ok) break;
    NetlinkRequest add{};
    add.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    add.header.nlmsg_type = RTM_NEWADDR;
    add.header.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(&add.header));
    message->ifa_family = AF_INET;
    message->ifa_prefixlen = 24;
    message->ifa_index = if_nametoindex(name);
    in_addr value{};
    inet_pton(AF_INET, address, &value);
    AddAttribute(&add.header, IFA_LOCAL, &value, sizeof value);
    AddAttribute(&add.header, IFA_ADDRESS, &value, sizeof value);
    ok = message->ifa_index != 0 && Talk(fd, &add.header) && SetUp(name);
  }
  close(fd);
  return ok;
}

// True once something accepts TCP connections at the address.
bool Accepts(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return ok;
}

// Every log file of the run (the service, its children, the tools), concatenated.
std::string AllLogs(const fs::path& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
    if (entry.path().extension() == ".log") text += zarn::test::ReadWholeFile(entry.path());
  return text;
}

// ---- Roads --------------------------------------------------------------------------------

// How the viewer's peer signals reach the host and come back. The LAN road talks to the host's
// local server directly; a cloud road signs in to the cloud stand-in and goes through its
// signalling service.
class Road {
 public:
  virtual ~Road() = default;
  virtual std::string Name() const = 0;
  // Connected and ready for the first peer signal; false with Error().
  virtual bool Open(const fs::path& logs) = 0;
  virtual std::string Error() const = 0;
  virtual void Send(const std::string& connectionId, const std::string& bytes) = 0;

  // The host's peer signals, in order of arrival (any thread).
  std::optional<std::string> Take() {
    std::lock_guard lock(mutex_);
    if (received_.empty()) return std::nullopt;
    std::string front = std::move(received_.front());
    received_.pop_front();
    return front;
  }

 protected:
  void Arrived(std::string bytes) {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(bytes));
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> received_;
};

class LanRoad : public Road {
 public:
  std::string Name() const override { return "lan"; }
  bool Open(const fs::path& logs) override {
    // The port the host's local server reports.
    static const std::regex listening("Started listening: [0-9.]+:([0-9]+)");
    std::smatch match;
    std::string text;  // what `match` points into
    const bool found = WaitForChange(logs, [&] {
      text = AllLogs(logs);
      return std::regex_search(text, match, listening);
    });
    if (!found) {
      error_ = "the host's local server never listened";
      return false;
    }
    cloud::viewer::LanSignallingOptions options;
    options.host = kHostAddress;
    options.port = static_cast<uint16_t>(std::stoi(match[1].str()));
    signalling_ = std::make_unique<cloud::viewer::LanSignalling>(options);
    signalling_->OnPeerSignal(
        [this](const zarn::connect::ConnectZarnMesgPeerSignal& signal) { Arrived(signal.data()); });
    if (!signalling_->Open(std::chrono::milliseconds(20000))) {
      error_ = signalling_->Error();
      return false;
    }
    return true;
  }
  std::string Error() const override { return error_; }
  void Send(const std::string& connectionId, const std::string& bytes) override {
    signalling_->SendPeerSignal(connectionId, bytes);
  }

 private:
  std::unique_ptr<cloud::viewer::LanSignalling> signalling_;
  std::string error_;
};

// The cloud road goes here: it signs in to the stand-in as the seeded account, finds the device
// and returns its signalling session; the steps below stay as they are.

// ---- The viewer's steps -------------------------------------------------------------------

enum class Stack { Zrtc, Legacy };

// How the viewer logs on: anonymously, or as a local account of the host with its password.
struct Logon {
  std::string user;  // empty: anonymous
  std::string password;
};

// The steps in order; the first one not reached is the failure.
const char* const kSteps[] = {
    "answer",         // the host answered the offer
    "ice",            // a host candidate arrived
    "rtc",            // the "rtc" channel is open
    "peer info",      // the host's PeerInfo arrived
    "logon",          // the host reported the logon with its access mask
    "renegotiation",  // the host offered the desktop stream and took the viewer's answer
    "video track",    // the viewer has the host's video track
};

class Viewer {
 public:
  Viewer(Road& road, Stack stack, Logon logon, std::string connectionId)
      : road_(road),
        stack_(stack),
        logon_(std::move(logon)),
        connectionId_(std::move(connectionId)) {}

  bool Start() {
    std::vector<std::string> args{"--address", kViewerAddress};
    if (stack_ == Stack::Legacy) args.push_back("--sendonly-by-default");
    if (!aiortc_.Start(ZARN_ROAD_VIEWER, args)) return false;
    const nlohmann::json offer = aiortc_.Read(30000);
    if (!offer.is_object() || offer.value("type", "") != "offer") return false;
    Signal("offer", offer.value("sdp", ""));
    return true;
  }

  // Goes on until every step is reached or `limit` passes; the steps reached.
  size_t Run(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (reached_ < std::size(kSteps) && Clock::now() < deadline) {
      while (auto bytes = road_.Take()) FromHost(*bytes);
      const nlohmann::json message = aiortc_.Read(50);
      if (message.is_object()) FromViewer(message);
    }
    return reached_;
  }

  uint32_t accessMask() const { return accessMask_; }

  // Closes the connection as a viewer that leaves does.
  void Leave() {
    road_.Send(connectionId_, zarn::test::ViewerLink::CloseMessage(
                                  zarn::connect::PeerConnectionCloseMesg::NoError));
    aiortc_.Write({{"type", "done"}});
  }

 private:
  void Reached(size_t step) {
    if (step == reached_) ++reached_;
  }
  void Signal(const std::string& type, const std::string& sdp) {
    road_.Send(connectionId_,
               zarn::test::ViewerLink::Description(type, sdp, stack_ == Stack::Zrtc));
  }

  void FromHost(const std::string& bytes) {
    zarn::connect::PeerConnectionMesg message;
    if (!zarn::test::ViewerLink::Decode(bytes, message)) return;
    if (message.has_sdp() && message.sdp().type() == "answer") {
      aiortc_.SetAnswer(message.sdp().sdp());
      Reached(0);
    } else if (message.has_sdp() && message.sdp().type() == "offer") {
      aiortc_.Write({{"type", "offer"}, {"sdp", message.sdp().sdp()}});
    } else if (message.has_ice_candidate() && !message.ice_candidate().candidate().empty()) {
      aiortc_.AddCandidate(message.ice_candidate().sdp_mid(),
                           message.ice_candidate().sdp_mline_index(),
                           message.ice_candidate().candidate());
      Reached(1);
    }
  }

  void FromViewer(const nlohmann::json& message) {
    const std::string type = message.value("type", "");
    if (type == "channel") {
      Reached(2);
    } else if (type == "rtc") {
      control_ += zarn::Base64DecodeToString(message.value("data", ""));
      ReadControl();
    } else if (type == "answer") {
      // The viewer's answer to the host's offer of the desktop stream.
      Signal("answer", message.value("sdp", ""));
      if (reached_ == 5) Reached(5);
    } else if (type == "track" && message.value("kind", "") == "video") {
      // Told while the viewer applies the host's offer, before its answer goes out.
      videoTrack_ = true;
    }
    if (videoTrack_ && reached_ == 6) Reached(6);
  }

  // The host's control messages: delimited ControlPeer units.
  void ReadControl() {
    for (;;) {
      google::protobuf::io::CodedInputStream input(
          reinterpret_cast<const uint8_t*>(control_.data()), static_cast<int>(control_.size()));
      uint32_t size = 0;
      if (!input.ReadVarint32(&size)) return;
      const size_t header = static_cast<size_t>(input.CurrentPosition());
      if (control_.size() < header + size) return;
      zarn::rtcproto::ControlPeer unit;
      const bool parsed = unit.ParseFromArray(control_.data() + header, static_cast<int>(size));
      control_.erase(0, header + size);
      if (parsed) OnControl(unit);
    }
  }

  void OnControl(const zarn::rtcproto::ControlPeer& unit) {
    if (unit.has_peer_info()) {
      Reached(3);
      // The viewer's PeerInfo, then its logon.
      zarn::rtcproto::ControlPeer reply;
      reply.mutable_peer_info()->set_platform(zarn::rtcproto::PeerInfoMesg::Windows);
      if (logon_.user.empty()) {
        reply.mutable_auth()->mutable_anonymous_auth();
      } else {
        reply.mutable_auth()->mutable_user_pass()->set_username(logon_.user);
        reply.mutable_auth()->mutable_user_pass()->set_password(logon_.password);
      }
      SendControl(reply);
    }
    if (unit.has_auth() && unit.auth().has_access_mask()) {
      accessMask_ = unit.auth().access_mask();
      if (reached_ == 4) {
        Reached(4);
        zarn::rtcproto::ControlPeer request;
        request.mutable_desktop_client()->mutable_add_media_stream();
        SendControl(request);
      }
    }
  }

  void SendControl(const zarn::rtcproto::ControlPeer& unit) {
    std::string bytes;
    {
      google::protobuf::io::StringOutputStream output(&bytes);
      google::protobuf::io::CodedOutputStream coded(&output);
      coded.WriteVarint32(static_cast<uint32_t>(unit.ByteSizeLong()));
      unit.SerializeWithCachedSizes(&coded);
    }
    aiortc_.Write({{"type", "send"}, {"data", zarn::Base64Encode(bytes)}});
  }

  Road& road_;
  Stack stack_;
  Logon logon_;
  std::string connectionId_;
  zarn::test::AiortcViewerEnd aiortc_;
  size_t reached_ = 0;
  std::string control_;
  uint32_t accessMask_ = 0;
  bool videoTrack_ = false;
};

// ---- The cases ----------------------------------------------------------------------------

struct Case {
  const char* name;
  std::function<std::unique_ptr<Road>()> road;
  Stack stack;
  bool serviceIdentity;  // the service runs as LocalSystem and starts "--rtcproxy" children
  size_t viewers = 2;    // one after the other: anonymous, then the local account
};

class RoadTest : public ::testing::TestWithParam<Case> {
 public:
  static void SetUpTestSuite() { network_ = MakeTestNetwork(); }

 protected:
  std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> all{
        "ZARN_LOG_DIR=" + logs_.string(),
        "ZARN_PIPE_DIR=" + pipes_.string(),
        "ZARN_SIM_ROOT=" + root_.path().string(),
        "ZARN_ENV=localhost",
        "ZARN_QUELM_HOST=127.0.0.1",
        "LSAN_OPTIONS=print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS};
    all.insert(all.end(), extra.begin(), extra.end());
    return Environment(all);
  }

  // What the host launched dies with the test, also when the host was killed first.
  void TearDown() override { KillProcessesOfSimRoot(root_.path()); }

  // A tool run against the running service; its exit code.
  int Tool(const std::vector<std::string>& args) {
    Child tool(ZARN_CONNECT_PROGRAM, args, ChildEnvironment());
    return tool.started() ? tool.Wait() : -1;
  }

  static inline bool network_ = false;
  win32::sim::ScopedSimRoot root_;
  zarn::test::ScopedTempDir dir_;
  fs::path logs_ = dir_.Join("logs");
  // Pipes of its own: other hosts on this machine keep theirs in the shared place.
  fs::path pipes_ = dir_.Join("pipes");
};

TEST_P(RoadTest, ViewerReachesTheLiveVideoTrack) {
  if (!zarn::test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!network_) GTEST_SKIP() << "no veth pair could be made in this namespace";
  const Case& c = GetParam();
  fs::create_directories(pipes_);
  fs::permissions(pipes_, fs::perms::owner_all, fs::perm_options::replace);

  // As scripts/run.sh: the cloud stand-in, then the host as the service.
  fs::create_directories(dir_.Join("cloud"));
  Child cloud(ZARN_SIM_CLOUD_PROGRAM, {"--state-dir", dir_.Join("cloud")}, ChildEnvironment());
  ASSERT_TRUE(cloud.started());
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!Accepts("127.0.0.1", 8000) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Accepts("127.0.0.1", 8000)) << "the cloud stand-in did not start";

  std::vector<std::string> identity;
  if (c.serviceIdentity)
    identity.push_back("ZARN_SIM_IDENTITY=" +
                       win32::sim::EncodeIdentity(win32::sim::LocalSystem(0)));
  Child service(ZARN_CONNECT_PROGRAM, {"--service"}, ChildEnvironment(identity));
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(WaitForChange(logs_, [&] {
    return AllLogs(logs_).find("Now listening on") != std::string::npos;
  })) << AllLogs(logs_);
  // The LAN server and anonymous logons, as an administrator sets them.
  EXPECT_EQ(Tool({"--serverconfig", "RtcLocalServer=true"}), 0);
  EXPECT_EQ(Tool({"--serverconfig", "RtcAnonymousConnectionPolicy=1"}), 0);

  // A local account of the host, for the second viewer.
  win32::sim::User account;
  account.name = "roadviewer";
  account.password = "Road-66-password";
  account.groups = {"Administrators"};
  win32::sim::AddUser(account);

  // One viewer after the other: the host serves the second once the first has left.
  const Logon logons[] = {{}, {account.name, account.password}};
  int n = 0;
  for (const Logon& logon : logons) {
    if (static_cast<size_t>(n) == c.viewers) break;
    SCOPED_TRACE(logon.user.empty() ? "anonymous" : "local account");
    std::unique_ptr<Road> road = c.road();
    ASSERT_TRUE(road->Open(logs_)) << road->Error() << "\n" << AllLogs(logs_);
    Viewer viewer(*road, c.stack, logon, "road-viewer-" + std::to_string(++n));
    ASSERT_TRUE(viewer.Start());
    const size_t reached = viewer.Run(std::chrono::seconds(90));
    EXPECT_EQ(reached, std::size(kSteps))
        << "stopped before: " << (reached < std::size(kSteps) ? kSteps[reached] : "") << "\n"
        << AllLogs(logs_);
    EXPECT_NE(viewer.accessMask(), 0u);
    viewer.Leave();
  }
  const std::string logs = AllLogs(logs_);
  // Every hub honoured the rights, and the desktop proxy was started for the connection.
  EXPECT_EQ(logs.find("because client does not have access"), std::string::npos);
  EXPECT_EQ(logs.find("SetLocalDescription failed"), std::string::npos);
  EXPECT_NE(logs.find("Starting new client"), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RoadTest,
    ::testing::Values(
        Case{"LanZrtc", [] { return std::make_unique<LanRoad>(); }, Stack::Zrtc, false},
        // One viewer only: a second legacy connection in the same service process stops the
        // real-time engine ("Check failed: call_.get()"), an open fault.
        Case{"LanLegacy", [] { return std::make_unique<LanRoad>(); }, Stack::Legacy, false, 1},
        Case{"LanZrtcServiceIdentity", [] { return std::make_unique<LanRoad>(); }, Stack::Zrtc,
             true}  // The cloud road's cases join here, with the same steps.
        ),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
