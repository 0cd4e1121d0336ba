// End to end, presenting this screen as a user runs it: the cloud stand-in and the host program
// as the service, in a network namespace whose veth pair gives the real-time engine a network,
// and the real agent of the person at the host on an X desktop of its own. Two outside viewers
// (zarn-sim-viewer with its aiortc peer) ask through the cloud's signalling service to be let in;
// the person lets each in by a click on "Allow Control" in the agent's screen-sharing request.
// Both become partners of the agent's presentation and hear of each other; the service starts one
// elevated desktop proxy for the agent, which carries the partners' input to the desktop.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/AgentToast.h"
#include "testing/HostChild.h"
#include "testing/RoadBase.h"
#include "testing/RoadCloud.h"
#include "testing/RoadHost.h"
#include "testing/TestNetwork.h"
#include "viewer/ExternalPeer.h"
#include "viewer/ViewerSteps.h"
#include "win32/SimCore.h"
#include "win32/testing/XvfbDesktop.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn::host_test;
using Clock = std::chrono::steady_clock;

// Room for the agent's screen-sharing request (391 x 162 at the bottom right) and the presenter
// bar (at the top centre, clear of where the viewer clicks); small enough for a sanitized build
// to encode many frames a second.
constexpr int kWidth = 800;
constexpr int kHeight = 600;

// What the service logs when it refuses to start a desktop proxy for a client.
constexpr const char* kRefused = "Refusing launchelevateddesktopproxyclient";

// The presenter-mode messages a viewer printed ({"event": "multiPartner", ...}).
std::vector<nlohmann::json> MultiPartnerMessages(const std::string& output) {
  std::vector<nlohmann::json> messages;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "multiPartner")
      messages.push_back(std::move(event));
  }
  return messages;
}

// The partner id the host gave the viewer (its PartnerInit); empty before it came.
std::string PartnerId(const std::string& output) {
  for (const auto& message : MultiPartnerMessages(output))
    if (message.contains("partnerInit")) return message["partnerInit"].get<std::string>();
  return {};
}

// The partner ids the viewer heard join.
std::set<std::string> PartnersJoined(const std::string& output) {
  std::set<std::string> ids;
  for (const auto& message : MultiPartnerMessages(output))
    if (message.contains("partnerJoined"))
      for (const auto& partner : message["partnerJoined"])
        ids.insert(partner.value("partnerId", ""));
  return ids;
}

// How many times `text` occurs in `logs`.
size_t Count(const std::string& logs, const std::string& text) {
  size_t count = 0;
  for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++count;
  return count;
}

class PresentingRoadTest : public RoadBase {
 protected:
  // The agent's log files.
  std::string AgentLogs() const { return Logs(host_.logs(), "Agent", nullptr); }

  // Waits until the agent has shown its screen-sharing request the `n`th time and the request
  // has slid in, then clicks "Allow Control" as the person at the host does.
  ::testing::AssertionResult AllowControl(win32::sim::XvfbDesktop& x, size_t n) {
    if (!WaitForChange(host_.logs(), [&] { return Count(AgentLogs(), "Showing IAR for ") >= n; }))
      return ::testing::AssertionFailure() << "the agent never showed request " << n << "\n"
                                           << host_.AllLogs();
    win32::RECT toast{};
    std::string why;
    if (!WaitForToast(x, std::chrono::minutes(1), toast, why))
      return ::testing::AssertionFailure() << "request " << n << ": " << why;
    if (!ClickToastButton(x, toast, ToastButton::AllowControl))
      return ::testing::AssertionFailure() << "no click";
    return ::testing::AssertionSuccess();
  }

  // A viewer that asks the person at the host to be let in, and stays.
  // It keeps the last picture it decoded in FramePath(connection).
  std::unique_ptr<Child> StartViewer(const std::string& connection, bool input) {
    std::vector<std::string> arguments = {
        "cloud",  "--server",     kRoadCloudAddress, "--email",     kRoadAccount,
        "--conn", connection,     "--auth",          "interactive", "--until",
        "video",  "--timeout-ms", "480000",          "--stay-ms",   "600000",
        "--save-frame", FramePath(connection)};
    if (input) arguments.push_back("--input");
    arguments.push_back("--mouse-stdin");
    return std::make_unique<Child>(ZARN_SIM_VIEWER_PROGRAM, arguments, Environment({}), false,
                                   true);
  }

  // `dragger` presses the left button at (x, y) and takes the pointer, drags it by (20, 10);
  // meanwhile `clicker` clicks at (x + 100, y + 100) and reaches nothing; then `dragger` lets
  // go. The X window sees the drag's press and release alone.
  void DragWhileTheOtherClicks(Child& dragger, const std::string& draggerId, Child& clicker,
                               const std::string& clickerId, win32::sim::XvfbDesktop& x,
                               int atX, int atY, size_t buttonsBefore) {
    const std::string takes = ", to:" + draggerId;
    const size_t taken = Count(AgentLogs(), takes);
    const auto line = [](const char* verb, int px, int py) {
      return std::string(verb) + " " + std::to_string(px) + " " + std::to_string(py) + "\n";
    };
    ASSERT_TRUE(dragger.Write(line("down", atX, atY)));
    ASSERT_TRUE(WaitForChange(host_.logs(), [&] { return Count(AgentLogs(), takes) > taken; }))
        << draggerId << " never took the pointer\n"
        << AgentLogs();
    ASSERT_TRUE(dragger.Write(line("move", atX + 20, atY + 10)));
    // The host handled the click once the dragger hears of its release (one more than it heard
    // of before).
    const std::string released =
        "{\"button\":1,\"partnerId\":\"" + clickerId + "\",\"pressed\":false}";
    // What the dragger printed so far is read first: an earlier click's release must not count.
    dragger.ReadUntil(std::string(1, '\0'), std::chrono::milliseconds(500));
    const size_t heard = Count(dragger.output(), released);
    ASSERT_TRUE(clicker.Write(line("down", atX + 100, atY + 100) + line("up", atX + 100, atY + 100)));
    const auto wait = Clock::now() + std::chrono::minutes(1);
    while (Count(dragger.output(), released) <= heard && Clock::now() < wait)
      dragger.ReadUntil(std::string(1, '\0'), std::chrono::milliseconds(200));
    ASSERT_GT(Count(dragger.output(), released), heard) << dragger.output();
    ASSERT_TRUE(dragger.Write(line("up", atX + 20, atY + 10)));
    win32::sim::XvfbDesktop::InputSeen seen;
    const auto until = Clock::now() + std::chrono::minutes(1);
    do {
      seen = x.WaitForInput(0, buttonsBefore + 2);
    } while (seen.buttons.size() < buttonsBefore + 2 && Clock::now() < until);
    using Button = win32::sim::XvfbDesktop::ButtonSeen;
    const std::vector<Button> drag(seen.buttons.begin() + std::min(buttonsBefore, seen.buttons.size()),
                                   seen.buttons.end());
    EXPECT_EQ(drag, (std::vector<Button>{{1, true, atX, atY}, {1, false, atX + 20, atY + 10}}))
        << AgentLogs();
  }

  std::string FramePath(const std::string& connection) const {
    return dir_.Join(connection + ".i420");
  }

  // The mean luma of the last picture the viewer of `connection` decoded (I420, its luma plane
  // first, `width` x `height`); -1 before it saved one.
  double FrameLuma(const std::string& connection) const {
    std::ifstream file(FramePath(connection), std::ios::binary);
    std::vector<unsigned char> luma(size_t(kWidth) * size_t(kHeight));
    if (!file.read(reinterpret_cast<char*>(luma.data()), std::streamsize(luma.size()))) return -1;
    double sum = 0;
    for (unsigned char y : luma) sum += y;
    return sum / double(luma.size());
  }
};

TEST_F(PresentingRoadTest, PartnersLetInByThePersonJoinThePresentationAndReachTheDesktop) {
  if (!cloud::viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  // A window of an X application under everything the agent shows later, which takes the
  // partners' clicks.
  ASSERT_TRUE(xvfb->OpenInputWindow());
  // The desktop's picture (the bare X desktop is black, as a blanked screen would be).
  const auto picture = win32::sim::XvfbDesktop::Picture(kWidth, kHeight, 7);
  ASSERT_TRUE(xvfb->PutImage(0, 0, kWidth, kHeight, picture.data()));

  // The agent logs where the focus goes.
  fs::create_directories(host_.logs());
  std::ofstream(host_.logs() / "AgentLogger.cfg")
      << R"([{"regex": ".*multipartner", "level": "debug"}])";
  // A viewer that ended early must not end the test through its closed input.
  signal(SIGPIPE, SIG_IGN);
  // As scripts/run.sh, but the service as the machine's own account: it starts the agent of the
  // person's session, with whom the screen-sharing request lies.
  ASSERT_NO_FATAL_FAILURE(StartServiceAccountHost({}));

  // The first viewer, let in: it is told its partner id, and the service starts the agent's
  // desktop proxy, which connects to the agent.
  const auto first = StartViewer("partner-1", false);
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(AllowControl(*xvfb, 1));
  ASSERT_TRUE(first->ReadUntil("\"partnerInit\"", std::chrono::minutes(6)))
      << first->output() << "\n"
      << host_.AllLogs();
  ASSERT_TRUE(
      WaitForChange(host_.logs(), [&] { return Count(AgentLogs(), "Client connected") >= 1; }))
      << "the agent's desktop proxy never connected\n"
      << host_.AllLogs();
  ASSERT_TRUE(WaitForToastGone(*xvfb, std::chrono::minutes(1)));

  // The second, at once: let in the same way, it clicks once it sees the desktop.
  const auto second = StartViewer("partner-2", true);
  ASSERT_TRUE(second->started());
  ASSERT_TRUE(AllowControl(*xvfb, 2));
  ASSERT_TRUE(second->ReadUntil("\"partnerInit\"", std::chrono::minutes(6)))
      << second->output() << "\n"
      << host_.AllLogs();
  const std::string firstId = PartnerId(first->output());
  const std::string secondId = PartnerId(second->output());
  EXPECT_FALSE(firstId.empty());
  EXPECT_FALSE(secondId.empty());
  EXPECT_NE(firstId, secondId);
  // Each hears of the other.
  EXPECT_TRUE(second->ReadUntil("\"partnerId\":\"" + firstId + "\"")) << second->output();
  EXPECT_TRUE(first->ReadUntil("\"partnerId\":\"" + secondId + "\"")) << first->output();
  EXPECT_EQ(PartnersJoined(first->output()).count(secondId), 1u) << first->output();
  EXPECT_EQ(PartnersJoined(second->output()).count(firstId), 1u) << second->output();

  // While presenting, the person sees the presenter bar at the top and the desktop around it;
  // nothing blanks the screen.
  const auto barShown = [&] {
    int width = 0;
    const auto screen = xvfb->GrabScreen(&width);
    if (screen.empty()) return false;
    bool bar = false;
    for (int y = 0; y < 40 && !bar; ++y)
      for (int x = 0; x < width && !bar; ++x) bar = screen[size_t(y) * width + x] == 0xFF39424Bu;
    return bar;
  };
  EXPECT_TRUE(Poll(barShown, std::chrono::seconds(30))) << "no presenter bar on the screen";
  EXPECT_TRUE(DrawnAt(*xvfb, {0, 0, kWidth, 40}));
  {
    int width = 0;
    const auto screen = xvfb->GrabScreen(&width);
    std::set<uint32_t> colours(screen.begin(), screen.end());
    EXPECT_GT(colours.size(), 2u) << "the screen shows one colour";
    // Away from the bar, the requests and the pointers, the desktop's picture shows.
    int differing = 0;
    for (int y = 400; y < 560; ++y)
      for (int x = 20; x < 80; ++x)
        differing += (screen[size_t(y) * width + x] & 0xFFFFFFu) !=
                     (picture[size_t(y) * kWidth + x] & 0xFFFFFFu);
    EXPECT_EQ(differing, 0) << "the desktop is covered";
  }

  // The second viewer's click reaches the X application's window where it clicked.
  ASSERT_TRUE(second->ReadUntil("\"event\":\"inputSent\"", std::chrono::minutes(2)))
      << second->output() << "\n"
      << host_.AllLogs();
  win32::sim::XvfbDesktop::InputSeen seen;
  const auto until = Clock::now() + std::chrono::minutes(1);
  do {  // each wait gives up after 10 s
    seen = xvfb->WaitForInput(0, 2);
  } while (seen.buttons.size() < 2 && Clock::now() < until);
  // The viewer's press and release carry no position of their own: they act where its move
  // put the pointer.
  using Steps = cloud::viewer::ViewerSteps;
  using Button = win32::sim::XvfbDesktop::ButtonSeen;
  EXPECT_EQ(seen.buttons, (std::vector<Button>{{1, true, Steps::kClickX, Steps::kClickY},
                                               {1, false, Steps::kClickX, Steps::kClickY}}))
      << host_.AllLogs();

  // Both partners drive the pointer in turn: each drags while the other clicks, and the focus
  // moves between them.
  DragWhileTheOtherClicks(*first, firstId, *second, secondId, *xvfb, 200, 150, 2);
  DragWhileTheOtherClicks(*second, secondId, *first, firstId, *xvfb, 400, 300, 4);
  EXPECT_NE(AgentLogs().find("Focus changing: from:" + firstId + ", to:" + secondId),
            std::string::npos)
      << AgentLogs();

  // One desktop proxy for the agent all along, and no launch refused.
  const std::string logs = host_.AllLogs();
  EXPECT_EQ(Count(AgentLogs(), "Client connected"), 1u) << AgentLogs();
  EXPECT_EQ(logs.find(kRefused), std::string::npos) << logs;

  // What the partners see is the desktop, not black (an opaque window over the screen turned
  // every partner's picture black).
  for (const char* connection : {"partner-1", "partner-2"}) {
    const double luma = FrameLuma(connection);
    EXPECT_GT(luma, 40) << connection << " sees a black picture";
  }

  kill(second->pid(), SIGTERM);
  kill(first->pid(), SIGTERM);
  second->Wait();
  first->Wait();
  // No sanitizer found a fault in the host's processes (checked while the X server still runs:
  // a process that loses its X connection exits at once, with its threads still running).
  EXPECT_EQ(host_.SanitizerReports(), "");
}

}  // namespace
