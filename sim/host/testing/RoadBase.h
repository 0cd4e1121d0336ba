#pragma once

// The road tests' fixture and their outside viewer: the host as scripts/run.sh starts it (the
// cloud stand-in and the service) in a folder and stand-in state of the test's own, on the
// network namespace's veth pair, and zarn-sim-viewer run to its end with what it reached. For
// test programs that name the programs (ZARN_CONNECT_PROGRAM, ZARN_SIM_CLOUD_PROGRAM,
// ZARN_SIM_VIEWER_PROGRAM, ZARN_LSAN_SUPPRESSIONS).

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
#include "viewer/ViewerSteps.h"
#include "win32/SimCore.h"
#include "win32/testing/XvfbDesktop.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn::host_test {

// ---- The viewer ---------------------------------------------------------------------------

// The viewer's last step: decoded frames of the desktop's video track.
inline constexpr const char* kLastStep = "video";

// What one run of the outside viewer reached.
struct ViewerRun {
  std::set<std::string> steps;
  uint32_t accessMask = 0;
  int exitCode = -1;
  bool vanished = false;
  std::string output;
  nlohmann::json failed;  // its {"event": "failed", ...} line; null when it failed nowhere

  double fps = 0;     // decoded frames a second when the last step was reached
  std::string codec;  // what the frames were decoded as ("video/VP8", "video/H264")

  // The first step of the road up to `last` it did not reach; empty when it reached them all.
  std::string FirstMissing(const std::string& last = kLastStep) const {
    for (const std::string& step : cloud::viewer::ViewerSteps::Order()) {
      if (!steps.count(step)) return step;
      if (step == last) break;
    }
    return {};
  }
};

// Reads the viewer's JSON lines into `run`.
inline void ReadSteps(ViewerRun& run) {
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    if (event.value("event", "") == "failed" && run.failed.is_null()) run.failed = event;
    if (event.value("event", "") != "step") continue;
    run.steps.insert(event.value("step", ""));
    if (event.contains("accessMask")) run.accessMask = event["accessMask"].get<uint32_t>();
    if (event.value("step", "") == "video") {
      run.fps = event.value("fps", 0.0);
      if (event["codec"].is_string()) run.codec = event["codec"].get<std::string>();
    }
  }
}

// Runs zarn-sim-viewer with `arguments` to its end and reads its JSON lines. With `vanishWhen`
// the viewer is killed, as a viewer that vanishes, once that holds (checked at every change of
// the logs in `logs`); `vanished` tells whether it held.
inline ViewerRun RunViewer(const std::vector<std::string>& arguments,
                           const std::function<bool()>& vanishWhen = {},
                           const std::filesystem::path& logs = {}) {
  ViewerRun run;
  Child viewer(ZARN_SIM_VIEWER_PROGRAM, arguments, Environment({}));
  if (!viewer.started()) return run;
  if (vanishWhen) {
    run.vanished = WaitForChange(logs, vanishWhen);
    kill(viewer.pid(), SIGKILL);
  }
  run.exitCode = viewer.Wait();
  run.output = viewer.output();
  ReadSteps(run);
  return run;
}

// ---- Rights ----------------------------------------------------------------------------------

// What a viewer started with --input did on the host's X desktop, and what of the host's clipboard
// reached it. With every right its keys, its click and its clipboard text arrive, and a text
// copied at the host then reaches it; a viewer that may only watch changes nothing (its keys,
// pointer and clipboard stay away for 10 s, long after the same input of a full viewer arrives)
// and hears nothing of the host's clipboard. The desktop's input window is open, the pointer
// elsewhere and the clipboard another X client's before the viewer starts; `before` is what the
// window had received then.
inline void CheckRights(Child& viewer, win32::sim::XvfbDesktop& x, bool viewOnly,
                        const win32::sim::XvfbDesktop::InputSeen& before,
                        const std::string& hostText) {
  using Steps = cloud::viewer::ViewerSteps;
  using Button = win32::sim::XvfbDesktop::ButtonSeen;
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(viewer.ReadUntil("\"event\":\"inputSent\"")) << viewer.output();
  const std::string typed = Steps::kTyped;
  win32::sim::XvfbDesktop::InputSeen seen;
  const auto until = Clock::now() + std::chrono::seconds(viewOnly ? 0 : 60);
  do {  // each wait gives up after 10 s
    seen = x.WaitForInput(before.text.size() + typed.size(), before.buttons.size() + 2);
  } while (seen.buttons.size() < before.buttons.size() + 2 && Clock::now() < until);
  const std::string text = seen.text.substr(before.text.size());
  const std::vector<Button> buttons(seen.buttons.begin() + before.buttons.size(),
                                    seen.buttons.end());
  const auto pointer = x.PointerPosition();
  const bool pointed = pointer && pointer->x == Steps::kClickX && pointer->y == Steps::kClickY;
  const std::optional<std::string> pasted = [&] {
    std::optional<std::string> now;
    for (int tries = viewOnly ? 1 : 30; tries > 0; --tries) {
      now = x.PasteFromClipboard("UTF8_STRING");
      if (now == Steps::kClipboardText) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return now;
  }();
  if (viewOnly) {
    EXPECT_EQ(text, "") << "a view-only viewer's keys reached the desktop";
    EXPECT_TRUE(buttons.empty()) << "a view-only viewer's click reached the desktop";
    EXPECT_FALSE(pointed) << "a view-only viewer moved the desktop's pointer";
    EXPECT_NE(pasted, Steps::kClipboardText) << "a view-only viewer's copy reached the desktop";
  } else {
    EXPECT_EQ(text, typed);
    EXPECT_EQ(buttons, (std::vector<Button>{{1, true, Steps::kClickX, Steps::kClickY},
                                            {1, false, Steps::kClickX, Steps::kClickY}}));
    EXPECT_TRUE(pointed);
    EXPECT_EQ(pasted.value_or("(nothing)"), Steps::kClipboardText);
  }

  // The host's clipboard: another X client copies.
  ASSERT_TRUE(x.CopyToClipboard({{"UTF8_STRING", hostText}}));
  const bool arrived =
      viewer.ReadUntil("\"text\":\"" + hostText + "\"",
                       viewOnly ? std::chrono::seconds(10) : std::chrono::seconds(60));
  if (viewOnly) {
    EXPECT_FALSE(arrived) << "the host's clipboard reached a view-only viewer";
    EXPECT_EQ(viewer.output().find("\"event\":\"clipboard\""), std::string::npos)
        << "a view-only viewer heard of the host's clipboard\n"
        << viewer.output();
  } else {
    EXPECT_TRUE(arrived) << "the host's clipboard text did not reach the viewer\n"
                         << viewer.output();
  }
}

// ---- The host --------------------------------------------------------------------------------

// The road's host in a folder and stand-in state of the test's own, on the namespace's veth
// pair (made once for the whole program).
class RoadBase : public ::testing::Test {
 protected:
  static bool Network() {
    static const bool made = MakeTestNetwork();
    return made;
  }

  // As scripts/run.sh starts the host (the service with `environment`), then anonymous viewers
  // let in on the LAN, as an administrator sets it: the port of the host's LAN server.
  void StartLanHost(const std::vector<std::string>& environment, uint16_t& port) {
    std::string why;
    ASSERT_TRUE(host_.StartCloud(why)) << why;
    ASSERT_TRUE(host_.StartService(environment, why)) << why;
    ASSERT_EQ(host_.Tool({"--serverconfig", "RtcAnonymousConnectionPolicy=1", "--serverconfig",
                          "RtcLocalServer=true"}),
              0);
    port = host_.LanPort();
    ASSERT_NE(port, 0) << "the host's local server never listened\n" << host_.AllLogs();
  }

  // As scripts/run.sh starts the host with ZARN_RUN_SERVICE_ACCOUNT=1: the service as the
  // machine's own account (with `environment`), which serves the agent of the person's session
  // and starts it when a viewer asks the person to be let in; then the device made a device of
  // the account, for viewers on the cloud road.
  void StartServiceAccountHost(const std::vector<std::string>& environment) {
    std::string why;
    ASSERT_TRUE(host_.StartCloud(why)) << why;
    std::vector<std::string> all = {"ZARN_SIM_IDENTITY=" +
                                    win32::sim::EncodeIdentity(win32::sim::LocalSystem(0))};
    all.insert(all.end(), environment.begin(), environment.end());
    ASSERT_TRUE(host_.StartService(all, why)) << why;
    ASSERT_FALSE(AuthoriseDeviceForTheAccount().empty())
        << "the device never held a token of " << kRoadAccount << "\n"
        << CloudState().dump() << "\n"
        << host_.AllLogs();
  }

  win32::sim::ScopedSimRoot root_;
  zarn::test::ScopedTempDir dir_;
  RoadHost host_{{ZARN_CONNECT_PROGRAM, ZARN_SIM_CLOUD_PROGRAM, ZARN_LSAN_SUPPRESSIONS},
                 dir_.path(),
                 root_.path()};
};

}  // namespace zarn::host_test
