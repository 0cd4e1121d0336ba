#pragma once

// What the road benchmarks share: the machine's load, the end of a program of a round, waiting
// for a state, and running the benchmark program again inside a network namespace of its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/HostChild.h"
#include "testing/RoadHost.h"
#include "testing/TestNetwork.h"
#include "testing/XvfbDesktop.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn::bench::road {

// The load average over 1, 5 and 15 minutes, as /proc/loadavg has it.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Asks a program of the round to end and reads the rest of its output; one that does not end
// within 10 s is killed.
inline void Stop(zarn::host_test::Child& child) {
  kill(child.pid(), SIGTERM);
  if (child.WaitWithin(std::chrono::seconds(10)) < 0) {
    kill(child.pid(), SIGKILL);
    child.Wait();
  }
}

// Polls `done` every 50 ms; false when it did not hold within `limit`.
template <typename Done>
bool WaitUntil(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The RTC session proxies and desktop proxies a host of `simRoot` runs, by role ("rtcproxy",
// "desktopproxy").
inline std::map<pid_t, std::string> SessionProcesses(const std::filesystem::path& simRoot) {
  std::map<pid_t, std::string> found;
  for (const auto& role : {"--rtcproxy", "--desktopproxy"})
    for (const pid_t pid : zarn::host_test::ProcessesOfSimRoot(simRoot, role))
      found[pid] = std::string(role).substr(2);
  return found;
}

// A road benchmark's site in `dir`: the namespace's veth pair, a private Xvfb of `width` x `height`
// showing a still picture, and on it the cloud stand-in and the host as the service (with
// `environment` added), which lets anonymous viewers in over the LAN on `port`. The programs are
// those the benchmark was built with. False with the reason.
inline bool StartRoad(zarn::test::ScopedTempDir& dir, int width, int height,
                      const std::vector<std::string>& environment,
                      std::unique_ptr<win32::sim::XvfbDesktop>& xvfb,
                      std::unique_ptr<zarn::host_test::RoadHost>& host, uint16_t& port,
                      std::string& why) {
  if (!zarn::host_test::MakeTestNetwork()) {
    why = "no veth pair could be made in this namespace";
    return false;
  }
  xvfb = win32::sim::XvfbDesktop::Start(width, height, &why);
  if (!xvfb) return false;
  xvfb->PutImage(0, 0, width, height, win32::sim::XvfbDesktop::Picture(width, height, 7).data());
  host = std::make_unique<zarn::host_test::RoadHost>(
      zarn::host_test::RoadPrograms{ZARN_CONNECT_PROGRAM, ZARN_SIM_CLOUD_PROGRAM,
                                    ZARN_LSAN_SUPPRESSIONS},
      dir.Join("road"), dir.Join("simroot"));
  host->SetDisplay(xvfb->Display());
  if (!host->StartCloud(why) || !host->StartService(environment, why)) return false;
  if (host->Tool({"--serverconfig", "RtcAnonymousConnectionPolicy=1", "--serverconfig",
                  "RtcLocalServer=true"}) != 0) {
    why = "the host did not take its settings";
    return false;
  }
  port = host->LanPort();
  if (port == 0) why = "the host's local server never listened";
  return port != 0;
}

// The road needs a network namespace of its own: runs this program (`argv`) again inside one
// through `netns` (zarn-sim-netns) and returns its exit code. Without a namespace it says so for
// `name` and passes.
inline int RunInNetworkNamespace(const char* netns, char** argv, const char* name) {
  std::vector<char*> arguments{const_cast<char*>(netns), const_cast<char*>("--")};
  for (char** a = argv; *a; ++a) arguments.push_back(*a);
  arguments.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv(netns, arguments.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    std::printf("%s: skipped, no network namespace can be made here\n", name);
    return 0;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace zarn::bench::road
