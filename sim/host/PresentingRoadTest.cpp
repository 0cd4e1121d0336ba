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
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/HostChild.h"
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
constexpr int kToastWidth = 391;
constexpr int kToastHeight = 162;
// "Allow Control": the first of the request's three buttons, each a third of its row at y 120.
constexpr int kAllowControlX = 10 + 60;
constexpr int kAllowControlY = 120 + 15;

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

class PresentingRoadTest : public ::testing::Test {
 protected:
  static bool Network() {
    static const bool made = MakeTestNetwork();
    return made;
  }

  // The agent's log files.
  std::string AgentLogs() const { return Logs(host_.logs(), "Agent", nullptr); }

  // Waits until the agent has shown its screen-sharing request the `n`th time and the request
  // has slid in, then clicks "Allow Control" as the person at the host does.
  ::testing::AssertionResult AllowControl(win32::sim::XvfbDesktop& x, size_t n) {
    if (!WaitForChange(host_.logs(), [&] { return Count(AgentLogs(), "Showing IAR for ") >= n; }))
      return ::testing::AssertionFailure() << "the agent never showed request " << n << "\n"
                                           << host_.AllLogs();
    const int left = kWidth - 1 - kToastWidth;
    const int top = kHeight - 1 - kToastHeight;
    if (!Poll([&] { return ToastShown(x, left); }, std::chrono::minutes(1)))
      return ::testing::AssertionFailure() << "request " << n << " never slid in";
    if (!x.Click(left + kAllowControlX, top + kAllowControlY))
      return ::testing::AssertionFailure() << "no click";
    return ::testing::AssertionSuccess();
  }

  // Waits until the request the person answered has gone from the screen (it slides out).
  bool ToastGone(win32::sim::XvfbDesktop& x) {
    return Poll([&] { return !ToastShown(x, std::nullopt); }, std::chrono::minutes(1));
  }

  // Whether a request is on the screen at the bottom right (fully slid in: at `left`).
  static bool ToastShown(win32::sim::XvfbDesktop& x, std::optional<int> left) {
    for (const auto& window : x.MappedTopLevelWindows())
      if (window.rect.right == kWidth - 1 && window.rect.bottom - window.rect.top == kToastHeight &&
          (!left || window.rect.left == *left))
        return true;
    return false;
  }

  // A viewer that asks the person at the host to be let in, and stays.
  std::unique_ptr<Child> StartViewer(const std::string& connection, bool input) {
    std::vector<std::string> arguments = {
        "cloud",  "--server",     kRoadCloudAddress, "--email",     kRoadAccount,
        "--conn", connection,     "--auth",          "interactive", "--until",
        "video",  "--timeout-ms", "480000",          "--stay-ms",   "600000"};
    if (input) arguments.push_back("--input");
    return std::make_unique<Child>(ZARN_SIM_VIEWER_PROGRAM, arguments, Environment({}));
  }

  win32::sim::ScopedSimRoot root_;
  zarn::test::ScopedTempDir dir_;
  RoadHost host_{{ZARN_CONNECT_PROGRAM, ZARN_SIM_CLOUD_PROGRAM, ZARN_LSAN_SUPPRESSIONS},
                 dir_.path(),
                 root_.path()};
};

TEST_F(PresentingRoadTest, PartnersLetInByThePersonJoinThePresentationAndReachTheDesktop) {
  if (!cloud::viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  // A window of an X application under everything the agent shows later, which takes the
  // partners' clicks.
  ASSERT_TRUE(xvfb->OpenInputWindow());

  // As scripts/run.sh, but the service as the machine's own account: it starts the agent of the
  // person's session, with whom the screen-sharing request lies.
  std::string why;
  ASSERT_TRUE(host_.StartCloud(why)) << why;
  fs::create_directories(dir_.Join("config"));
  ASSERT_TRUE(host_.StartService(
      {"ZARN_SIM_IDENTITY=" + win32::sim::EncodeIdentity(win32::sim::LocalSystem(0)),
       "XDG_CONFIG_HOME=" + dir_.Join("config")},
      why))
      << why;
  ASSERT_FALSE(AuthoriseDeviceForTheAccount().empty())
      << "the device never held a token of " << kRoadAccount << "\n"
      << CloudState().dump() << "\n"
      << host_.AllLogs();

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
  ASSERT_TRUE(ToastGone(*xvfb));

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

  // One desktop proxy for the agent all along, and no launch refused.
  const std::string logs = host_.AllLogs();
  EXPECT_EQ(Count(AgentLogs(), "Client connected"), 1u) << AgentLogs();
  EXPECT_EQ(logs.find(kRefused), std::string::npos) << logs;

  kill(second->pid(), SIGTERM);
  kill(first->pid(), SIGTERM);
  second->Wait();
  first->Wait();
  // No sanitizer found a fault in the host's processes (checked while the X server still runs:
  // a process that loses its X connection exits at once, with its threads still running).
  EXPECT_EQ(host_.SanitizerReports(), "");
}

}  // namespace
