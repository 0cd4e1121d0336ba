// End to end, the person at the host answers a screen-sharing request: the cloud stand-in and
// the host program as the service under the machine's own account, in a network namespace whose
// veth pair gives the real-time engine a network, and the real agent of the person's session,
// which the service starts, on an X desktop of its own. Outside viewers (zarn-sim-viewer with its
// aiortc peer) ask through the cloud's signalling service to be let in, one after the other; the
// person answers each on the agent's toast with a click, or not at all, and each viewer hears the
// answer: let in to watch only, or refused with how the person answered.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/AgentToast.h"
#include "testing/HostChild.h"
#include "testing/RoadBase.h"
#include "testing/RoadCloud.h"
#include "viewer/ExternalPeer.h"
#include "win32/testing/XvfbDesktop.h"

namespace {

using namespace zarn::host_test;
using Clock = std::chrono::steady_clock;

// Room for the agent's request at the bottom right, clear of where the viewer clicks.
constexpr int kWidth = 800;
constexpr int kHeight = 600;

// How long the agent's request waits for the person's answer: then it has timed out.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// What the test allows beyond it for the answer to reach the viewer on a loaded machine.
constexpr auto kRoadTime = std::chrono::minutes(1);

// What the host logs when it drops the input of a viewer that may only watch.
constexpr const char* kInputDropped =
    "Dropping input inject because client does not have control access";

// One way the person at the host answers.
struct Answer {
  const char* name;
  std::optional<ToastButton> click;  // none: the person does not answer
  // How the viewer hears that it was refused (the person's answer); null: it is let in to watch.
  const char* refusal;
};

class InteractiveRoadTest : public RoadBase {
 protected:
  std::string AgentLogs() const { return Logs(host_.logs(), "Agent", nullptr); }
};

// One agent and one service for every answer, as the person's one session has them.
TEST_F(InteractiveRoadTest, TheViewerHearsThePersonsAnswer) {
  if (!cloud::viewer::ExternalPeer::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  // A window of an X application under everything the agent shows, which takes any input that
  // reaches the desktop.
  ASSERT_TRUE(xvfb->OpenInputWindow());
  // A viewer that ended early must not end the test through its closed input.
  signal(SIGPIPE, SIG_IGN);
  ASSERT_NO_FATAL_FAILURE(StartServiceAccountHost({}));

  const Answer answers[] = {{"View Only", ToastButton::ViewOnly, nullptr},
                            {"Ignore", ToastButton::Ignore, "Reject"},
                            {"no answer", std::nullopt, "Timeout"}};
  int n = 0;
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.name);
    const std::string connection = "person-" + std::to_string(++n);
    // Before the viewer: the pointer away from where it clicks, the clipboard another X client's.
    ASSERT_TRUE(xvfb->MovePointer(kWidth / 2, kHeight / 4));
    ASSERT_TRUE(xvfb->CopyToClipboard({{"UTF8_STRING", "copied before " + connection}}));
    const auto before = xvfb->WaitForInput(0, 0);
    Child viewer(ZARN_SIM_VIEWER_PROGRAM,
                 {"cloud", "--server", kRoadCloudAddress, "--email", kRoadAccount, "--conn",
                  connection, "--auth", "interactive", "--until", kLastStep, "--timeout-ms",
                  "480000", "--stay-ms", "600000", "--input"},
                 Environment({}));
    ASSERT_TRUE(viewer.started());

    // The request reaches the person's screen (the first one starts the agent).
    ASSERT_TRUE(WaitForChange(
        host_.logs(),
        [&] { return AgentLogs().find("Showing IAR for " + connection) != std::string::npos; }))
        << "the agent never showed the request of " << connection << "\n"
        << host_.AllLogs();
    const auto shown = Clock::now();
    win32::RECT toast{};
    std::string why;
    ASSERT_TRUE(WaitForToast(*xvfb, std::chrono::minutes(1), toast, why)) << why;
    if (answer.click) ASSERT_TRUE(ClickToastButton(*xvfb, toast, *answer.click));

    if (!answer.refusal) {
      // Let in: it watches the desktop, and nothing of its input reaches it.
      ASSERT_TRUE(viewer.ReadUntil("\"step\":\"video\"", std::chrono::minutes(6)))
          << viewer.output() << "\n"
          << host_.AllLogs();
      CheckRights(viewer, *xvfb, /*viewOnly=*/true, before, "copied at the host for " + connection);
      kill(viewer.pid(), SIGTERM);
      viewer.Wait();
      ViewerRun run;
      run.output = viewer.output();
      ReadSteps(run);
      EXPECT_EQ(run.FirstMissing(), "") << run.output;
      EXPECT_EQ(run.accessMask, 1u) << run.output;
      // The agent's hub for the connection dropped what it sent.
      EXPECT_NE(AgentLogs().find(connection + "] " + kInputDropped), std::string::npos)
          << AgentLogs();
    } else {
      // Refused: it says so with the person's answer and ends, the time-out not before its time.
      const bool told = viewer.ReadUntil("\"event\":\"failed\"", kRequestTimeout + kRoadTime);
      const auto refused = Clock::now();
      ASSERT_TRUE(told) << "no refusal reached the viewer\n"
                        << viewer.output() << "\n"
                        << host_.AllLogs();
      ViewerRun run;
      run.exitCode = viewer.WaitWithin(kRoadTime);
      run.output = viewer.output();
      ReadSteps(run);
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_EQ(run.FirstMissing(), "logon") << run.output;
      EXPECT_EQ(run.failed.value("error", ""), "the host sent an error") << run.output;
      EXPECT_EQ(run.failed.value("interactiveResult", ""), answer.refusal) << run.output;
      // The agent logs the request just before it shows it and starts its clock; the test reads
      // that line a moment later, so a time-out on time comes at most that moment early here.
      if (answer.click) {
        EXPECT_LT(refused - shown, kRequestTimeout) << "the click did not end the request";
      } else {
        EXPECT_GE(refused - shown, kRequestTimeout - std::chrono::seconds(2))
            << "the request timed out early";
      }
    }
    // The request has left the screen before the next one comes.
    ASSERT_TRUE(WaitForToastGone(*xvfb, std::chrono::minutes(1)));
  }
  // No sanitizer found a fault in the host's processes (checked while the X server still runs:
  // a process that loses its X connection exits at once, with its threads still running).
  EXPECT_EQ(host_.SanitizerReports(), "");
}

}  // namespace
