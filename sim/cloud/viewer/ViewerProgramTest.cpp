// The zarn-sim-viewer program's cloud road against the stand-in, with the test playing the
// device: sign-on with the account's token from the control port, the device found through
// presence, the offer relayed with the share code, the device's answer taken.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/CloudServer.h"
#include "cloud/FrameCodec.h"
#include "viewer/CloudSignalling.h"
#include "viewer/ExternalPeer.h"
#include "viewer/TestClient.h"
#include "zarn/protocol/messages/peer_connection.pb.h"

// Handed to posix_spawn so that the program runs with the test's own environment.
extern char** environ;

namespace cloud::sim {
namespace {

using testing::Client;
using testing::kWait;
using zarn::connect::ConnectServerMesg;

// The viewer program's exit code and its JSON lines.
struct ProgramRun {
  // Stays -1 unless the program exits by itself; one ended by a signal keeps -1 too.
  int exitCode = -1;
  std::vector<nlohmann::json> lines;
  std::string Text() const {
    std::string text;
    for (const auto& line : lines) text += line.dump() + "\n";
    return text;
  }
  // A line without the key counts as having an empty value, so it does not match a named event or
  // step. With `step` left empty the event alone decides.
  bool Has(const std::string& event, const std::string& step = {}) const {
    for (const auto& line : lines) {
      if (line.value("event", "") == event && (step.empty() || line.value("step", "") == step))
        return true;
    }
    return false;
  }
};

// Starts the program; `Finish` reads its output to the end and reaps it.
class ViewerProgram {
 public:
  // Runs the program with its standard output on a pipe; standard error stays the test's. The
  // arguments are taken by value because argv needs pointers to writable text that lives until the
  // spawn.
  explicit ViewerProgram(std::vector<std::string> args) {
    int fds[2];
    // Both pipe ends are close-on-exec, while the copy made by dup2 is not, so the program holds
    // the write end as its standard output alone.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string program = ZARN_SIM_VIEWER_PROGRAM;
    std::vector<char*> argv = {program.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The pid is reset on failure so that the destructor does not signal or wait for a process
    // that was never started.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go, or the read in `Finish` would never see the end of the
    // output.
    close(fds[1]);
    out_ = fds[0];
  }
  // Cleans up when a failed ASSERT leaves the test before `Finish`: the program is killed and
  // reaped, so it does not outlive the test.
  ~ViewerProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Reads until the program closes its output, then collects the exit status. Reading first
  // matters, as a program blocked on a full pipe would never exit. The 120 seconds limit each wait
  // for more output, not the whole run.
  ProgramRun Finish() {
    ProgramRun run;
    std::string text;
    char buffer[4096];
    for (pollfd p{out_, POLLIN, 0}; poll(&p, 1, 120000) == 1;) {
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, size_t(n));
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    // The pid is reaped and may be reused by the system, so the destructor must not signal it.
    pid_ = -1;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Splits at newlines; text after the last newline is not taken as a line.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      run.lines.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
    }
    return run;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(ViewerProgramTest, CloudRoadSignsOnFindsTheDeviceAndTakesItsAnswer) {
  // The program makes its offer with the aiortc peer, so the test is skipped where that is not
  // installed.
  if (!viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  CloudServer server{CloudOptions{}};
  server.AddAccount({"user@zarn.test", "Zoe", "Ames", ""});
  const Endpoints ep = server.Start();
  const DeviceId id = server.EnrolDevice("dev-view");
  // The device holds a token of the account: the two share presence.
  zarn::connect::ConnectZarnMesg presence;
  presence.mutable_server_list()->add_servers()->set_protocol_name("rtc");
  viewer::CloudSignalling device(
      Client(ep, 2, {server.DeviceToken(id), server.IssueAccountToken("user@zarn.test")},
             FrameCodec::Frame(presence)));
  ASSERT_TRUE(device.Open()) << device.Error();
  // The device has to be signed on before the program starts, since the program looks for one that
  // is online.
  ASSERT_TRUE(server.WaitForSignOn(id, kWait));

  ViewerProgram viewer({"cloud", "--server", "127.0.0.1:" + std::to_string(ep.cloudPort), "--web",
                        "127.0.0.1:" + std::to_string(ep.webPort), "--email", "user@zarn.test",
                        "--code", "123456", "--legacy", "--until", "answer", "--timeout-ms",
                        "60000"});
  // The predicate passes over other server messages until a relayed one comes. The 90 seconds
  // outlast the program's own 60, so a program that gives up has ended by the time this fails.
  const auto offer = device.WaitForMessage(
      [](const ConnectServerMesg& m) { return m.has_incomming(); }, std::chrono::seconds(90));
  ASSERT_TRUE(offer) << server.Transcript();
  EXPECT_FALSE(offer->incomming().unauthorized());
  zarn::connect::ConnectZarnMesg relayed;
  // Two layers are unpacked: the relayed bytes are a plain message, while the peer signal's data
  // inside it carries a length prefix and needs ParseDelimited.
  ASSERT_TRUE(relayed.ParseFromString(offer->incomming().data()));
  EXPECT_EQ(relayed.peer_signal().connection_id().rfind("cloud-viewer-", 0), 0u);
  EXPECT_EQ(relayed.peer_signal().pre_connect_auth_code(), "123456");
  zarn::connect::PeerConnectionMesg sdp;
  ASSERT_TRUE(FrameCodec::ParseDelimited(relayed.peer_signal().data(), sdp));
  EXPECT_EQ(sdp.sdp().type(), "offer");
  // The result of --legacy on the command line.
  EXPECT_FALSE(sdp.sdp().rtcv2());
  EXPECT_NE(sdp.sdp().sdp().find("webrtc-datachannel"), std::string::npos);

  // The device answers on the same connection.
  zarn::connect::PeerConnectionMesg answer;
  answer.mutable_sdp()->set_type("answer");
  // A bare version line is enough, because the run was asked to go no further than the "answer"
  // step.
  answer.mutable_sdp()->set_sdp("v=0\r\n");
  zarn::connect::ConnectZarnMesg reply;
  reply.mutable_peer_signal()->set_connection_id(relayed.peer_signal().connection_id());
  reply.mutable_peer_signal()->set_data(FrameCodec::Frame(answer));
  zarn::connect::ConnectClientMesg send;
  // The reply goes to the client id the offer came with; together with the connection id above it
  // ties the answer to this viewer.
  send.mutable_send()->set_client_id(offer->incomming().client_id());
  send.mutable_send()->set_data(reply.SerializeAsString());
  device.Send(send);

  const ProgramRun run = viewer.Finish();
  EXPECT_EQ(run.exitCode, 0) << run.Text();
  EXPECT_TRUE(run.Has("signedOn")) << run.Text();
  EXPECT_TRUE(run.Has("device")) << run.Text();
  EXPECT_TRUE(run.Has("step", "offer")) << run.Text();
  EXPECT_TRUE(run.Has("step", "answer")) << run.Text();
  EXPECT_THAT(server.Violations(), ::testing::IsEmpty()) << server.Transcript();
}

// Each run offers on a connection id of its own, so a second run is not refused as the first
// one's; an offer the device refuses (a close for its connection) ends the run at once, with the
// reason printed and exit code 1.
TEST(ViewerProgramTest, EachRunHasItsOwnConnectionAndARefusedOfferEndsIt) {
  if (!viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  CloudServer server{CloudOptions{}};
  server.AddAccount({"user@zarn.test", "Zoe", "Ames", ""});
  const Endpoints ep = server.Start();
  const DeviceId id = server.EnrolDevice("dev-refuse");
  // No presence is announced here: the program is told which device to use with --host.
  viewer::CloudSignalling device(
      Client(ep, 2, {server.DeviceToken(id), server.IssueAccountToken("user@zarn.test")}, {}));
  ASSERT_TRUE(device.Open()) << device.Error();
  ASSERT_TRUE(server.WaitForSignOn(id, kWait));
  // The run aims for "video" with a 90-second limit, so ending soon after the refusal can only
  // come from the refusal, not from reaching the goal or timing out.
  const std::vector<std::string> args = {"cloud",
                                         "--server",
                                         "127.0.0.1:" + std::to_string(ep.cloudPort),
                                         "--web",
                                         "127.0.0.1:" + std::to_string(ep.webPort),
                                         "--email",
                                         "user@zarn.test",
                                         "--host",
                                         "dev-refuse",
                                         "--until",
                                         "video",
                                         "--timeout-ms",
                                         "90000"};

  std::vector<std::string> connections;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    ViewerProgram viewer(args);
    // The second run accepts only an id that differs from the first one's, so the first offer
    // cannot be taken for the second. A program that reused its id would make this wait time out.
    const auto offer = device.WaitForMessage(
        [&](const ConnectServerMesg& m) {
          zarn::connect::ConnectZarnMesg relayed;
          return m.has_incomming() && relayed.ParseFromString(m.incomming().data()) &&
                 (connections.empty() || relayed.peer_signal().connection_id() != connections[0]);
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(offer) << server.Transcript();
    zarn::connect::ConnectZarnMesg relayed;
    ASSERT_TRUE(relayed.ParseFromString(offer->incomming().data()));
    connections.push_back(relayed.peer_signal().connection_id());

    // The device refuses it, as the host does an offer for a connection another viewer holds.
    zarn::connect::PeerConnectionMesg close;
    close.mutable_close()->set_reason(zarn::connect::PeerConnectionCloseMesg::ServiceNotAvailable);
    zarn::connect::ConnectZarnMesg reply;
    reply.mutable_peer_signal()->set_connection_id(connections.back());
    reply.mutable_peer_signal()->set_data(FrameCodec::Frame(close));
    zarn::connect::ConnectClientMesg send;
    send.mutable_send()->set_client_id(offer->incomming().client_id());
    send.mutable_send()->set_data(reply.SerializeAsString());
    // Taken before the close is sent, so the measured time covers its delivery and the program's
    // exit. The 30 seconds allowed are well below the 90 of --timeout-ms.
    const auto refused = std::chrono::steady_clock::now();
    device.Send(send);

    const ProgramRun ran = viewer.Finish();
    EXPECT_LT(std::chrono::steady_clock::now() - refused, std::chrono::seconds(30))
        << "the viewer waited out its time-out";
    EXPECT_EQ(ran.exitCode, 1) << ran.Text();
    ASSERT_FALSE(ran.lines.empty());
    // The failure must be the last line printed. It names "answer", the first step not reached,
    // and gives the reason both as the enum's name and as its number.
    const nlohmann::json& failed = ran.lines.back();
    EXPECT_EQ(failed.value("event", ""), "failed") << ran.Text();
    EXPECT_EQ(failed.value("step", ""), "answer") << ran.Text();
    EXPECT_EQ(failed.value("error", ""), "the host refused the offer") << ran.Text();
    EXPECT_EQ(failed.value("reasonName", ""), "ServiceNotAvailable") << ran.Text();
    EXPECT_EQ(failed.value("reason", 0), 4) << ran.Text();
  }
  // Guards the two indexed reads below.
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_NE(connections[0], connections[1]);
  for (const std::string& connection : connections)
    EXPECT_EQ(connection.rfind("cloud-viewer-", 0), 0u) << connection;
  EXPECT_THAT(server.Violations(), ::testing::IsEmpty()) << server.Transcript();
}

// Without the device online, and with a bad command line, the program says so and fails.
TEST(ViewerProgramTest, CloudRoadFailuresAreReported) {
  CloudServer server{CloudOptions{}};
  server.AddAccount({"user@zarn.test", "Zoe", "Ames", ""});
  const Endpoints ep = server.Start();
  const std::string address = "127.0.0.1:" + std::to_string(ep.cloudPort);
  const std::string web = "127.0.0.1:" + std::to_string(ep.webPort);
  // Exit code 1 stands for a run that failed and 2 for a command line that was refused; the latter
  // cases have no error text to compare.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string error;  // in the error line
  };
  const Case cases[] = {
      {{"cloud", "--server", address, "--web", web, "--email", "nobody@zarn.test"},
       1,
       "no account token"},
      {{"cloud", "--server", address, "--web", web, "--email", "user@zarn.test", "--timeout-ms",
        "2000"},
       1,
       "no device of the account is online"},
      {{"cloud", "--server", address}, 2, ""},
      {{"cloud", "--server", address, "--token", "t", "--until", "picture"}, 2, ""},
      {{"cloud", "--server", address, "--token", "t", "--auth", "guess"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    // The temporary program object lives until the end of this statement, so `Finish` has reaped
    // the process before it is destroyed.
    const ProgramRun run = ViewerProgram(c.args).Finish();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.Text();
    if (!c.error.empty()) {
      ASSERT_FALSE(run.lines.empty());
      EXPECT_NE(run.lines.back().value("error", "").find(c.error), std::string::npos) << run.Text();
    }
  }
}

}  // namespace
}  // namespace cloud::sim
