// The whole road, from a change on the host's screen to the frame the viewer decodes, through the
// real processes: the cloud stand-in and ZarnConnect as the service (as the machine's service
// account) in a network namespace of its own with a veth pair, its RTC session proxy and desktop
// proxy capturing a private 1920 x 1080 Xvfb, and the outside viewer (zarn-sim-viewer's aiortc
// peer) over the LAN road, anonymous, on the zrtc stack. A drawer paints a counter band
// (sim/host/testing/CounterBand.h) 30 times a second for 20 s; the viewer reads the counter of each
// decoded frame; both keep the monotonic clock. Beside it, in the same run and in turn, three
// rounds each of two references to the same desktop: RoadReference.cpp, the same road through the
// real-time library in one process (its VP8 encoder with the host's settings and thread rule), and
// RoadShortestPath.cpp, the shortest path through the same libraries without it (XShm grab,
// libyuv, libvpx with one thread, a TCP connection, the viewer's decoding process). The targets
// stand against the shortest path.
//
// Each side reports, over its rounds: latency from drawn to the arrival at the viewer of the
// frame that first showed it (p50, p90, p99; the frame's last packet, or for the shortest path
// its last byte), the frames that carry a change decoded a second (the "time" of one such frame),
// CPU time of the host's processes (service, RTC session proxy, desktop proxies; /proc/<pid>/stat)
// or of the reference's one per decoded frame, the time from the viewer's offer to its first
// decoded frame, and the peak RSS of each process. A round that fails (the viewer never reached
// the video or decoded no counter) counts as one that decoded nothing, and fails the benchmark.
// One more round each with 1 % of the packets dropped (tc netem, or nftables where the kernel has
// no netem), when the namespace has either; and one host round whose last three quarters run
// beside 12 busy processes, for the desktop proxy's peak resident set against its steady one.
// The load average of the machine stands beside each round: the figures depend on it.
//
// Latency ends at the arrival, not at the decode: aiortc's jitter buffer hands a frame to the
// decoder only once a packet of the next frame arrives, so at the decode a sender that repeats
// its picture at 60 a second (the host) would be measured 17 ms sooner than one that sends only
// the 30 changes a second (the reference), for no difference on the road.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "RoadBench.h"
#include "testing/CounterBand.h"
#include "testing/CounterLog.h"
#include "testing/HostChild.h"
#include "testing/RoadHost.h"
#include "testing/TestNetwork.h"
#include "testing/XvfbDesktop.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn::host_test;
using namespace zarn::bench::road;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kChanges = 600;  // 20 s
constexpr double kPerSecond = 30;
constexpr int kRounds = 3;

// User and system CPU seconds of a process so far; 0 when it is gone.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name + 2));
  std::string field;
  // utime and stime are the 14th and 15th fields; the 3rd is the first after the name.
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process's peak resident set in MiB; 0 when it is gone.
double PeakRssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  return 0;
}

// The process's resident set in MiB now; 0 when it is gone.
double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  return 0;
}

// What one round measured.
struct Round {
  std::string error;  // empty when it ran
  CounterLog::Figures figures;
  double cpuSeconds = 0;
  std::map<std::string, double> peakRssMiB;  // by process role
  double steadyRssMiB = 0;                     // the desktop proxy's before an overload
  std::string load;
};

// The rounds of one side, taken together.
struct Side {
  std::vector<Round> rounds;
  std::string error;

  std::vector<double> Latencies() const {
    std::vector<double> all;
    for (const Round& r : rounds)
      all.insert(all.end(), r.figures.latencyMs.begin(), r.figures.latencyMs.end());
    return all;
  }
  // A failed round stays in: it decoded no change (0 a second) and adds no latency.
  double Fps() const {
    double sum = 0;
    for (const Round& r : rounds) sum += r.error.empty() ? r.figures.fps : 0;
    return rounds.empty() ? 0 : sum / static_cast<double>(rounds.size());
  }
  int Failed() const {
    return static_cast<int>(
        std::count_if(rounds.begin(), rounds.end(), [](const Round& r) { return !r.error.empty(); }));
  }
  double CpuMsPerFrame() const {
    double cpu = 0, frames = 0;
    for (const Round& r : rounds) {
      cpu += r.cpuSeconds;
      frames += r.figures.seen;
    }
    return frames > 0 ? cpu * 1000 / frames : 0;
  }
  double OfferToFirstFrameMs() const {
    std::vector<double> values;
    for (const Round& r : rounds)
      if (r.error.empty()) values.push_back(r.figures.offerToFirstFrameMs);
    return CounterLog::Quantile(values, 0.5);
  }
  std::map<std::string, double> PeakRssMiB() const {
    std::map<std::string, double> peak;
    for (const Round& r : rounds)
      for (const auto& [role, mib] : r.peakRssMiB) peak[role] = std::max(peak[role], mib);
    return peak;
  }
};

// The road and the reference on one X desktop, in this process's network namespace.
class Road {
 public:
  bool SetUp(std::string& why) {
    // A still picture under the band, as a desktop shows. As the machine's service account, the
    // service starts each connection's RTC session proxy as a process of its own, as it does on
    // Windows.
    return StartRoad(
        dir_, kWidth, kHeight,
        {"ZARN_SIM_IDENTITY=" + win32::sim::EncodeIdentity(win32::sim::LocalSystem(0))}, xvfb_,
        host_, port_, why);
  }

  // One viewer of the host, from its offer to the end of the changes. With `busy`, that many
  // processes spin from a quarter of the changes on, and the desktop proxy's resident set then
  // (its steady one) and its peak over the round are noted.
  Round Project(const std::string& name, int busy = 0) {
    Round round;
    // The last round's connection has ended with its processes.
    WaitUntil(std::chrono::seconds(30), [&] { return SessionProcesses().empty(); });
    const fs::path log = LogPath(name);
    CounterDrawer drawer(*xvfb_, kWidth);
    Child viewer(ZARN_SIM_VIEWER_PROGRAM,
                 {"lan", "--addr", std::string(kHostAddress) + ":" + std::to_string(port_),
                  "--conn", name, "--auth", "anonymous", "--until", "video", "--timeout-ms",
                  "60000", "--stay-ms", "600000", "--counter-log", log.string()},
                 Environment({}));
    if (!viewer.started() || !viewer.ReadUntil("\"step\":\"video\"")) {
      Stop(viewer);
      round.error = "the viewer did not reach the video: " + viewer.output();
      return round;
    }
    std::map<pid_t, std::string> processes = SessionProcesses();
    processes[host_->servicePid()] = "service";
    Measure(round, drawer, log, processes, busy);
    Stop(viewer);
    return round;
  }

  // The shortest path with its own viewer, over a TCP connection on the namespace's address.
  Round Shortest(const std::string& name) {
    Round round;
    const fs::path log = LogPath(name);
    CounterDrawer drawer(*xvfb_, kWidth);
    Child shortest(ZARN_ROAD_SHORTEST_PROGRAM,
                   {std::to_string(kWidth), std::to_string(kHeight), kHostAddress,
                    "--counter-log", log.string()},
                   Environment({"DISPLAY=" + xvfb_->Display()}), true);
    if (!shortest.started() || !WaitUntil(std::chrono::seconds(60), [&] {
          return !CounterLog::Read(log).frames().empty();
        })) {
      Stop(shortest);
      round.error = "the shortest path's viewer decoded nothing: " + shortest.output();
      return round;
    }
    Measure(round, drawer, log, {{shortest.pid(), "shortest"}});
    Stop(shortest);
    return round;
  }

  // The reference with its own viewer.
  Round Reference(const std::string& name) {
    Round round;
    const fs::path log = LogPath(name);
    CounterDrawer drawer(*xvfb_, kWidth);
    Child reference(
        ZARN_ROAD_REFERENCE_PROGRAM,
        {std::to_string(kWidth), std::to_string(kHeight), "--counter-log", log.string()},
        Environment({"DISPLAY=" + xvfb_->Display()}), true);
    if (!reference.started() || !WaitUntil(std::chrono::seconds(60), [&] {
          return !CounterLog::Read(log).frames().empty();
        })) {
      Stop(reference);
      round.error = "the reference's viewer decoded nothing: " + reference.output();
      return round;
    }
    Measure(round, drawer, log, {{reference.pid(), "reference"}});
    Stop(reference);
    return round;
  }

 private:
  fs::path LogPath(const std::string& name) const {
    const fs::path dir = fs::path(dir_.Join("counters"));
    fs::create_directories(dir);
    return dir / (name + ".log");
  }

  std::map<pid_t, std::string> SessionProcesses() const {
    return zarn::bench::road::SessionProcesses(host_->simRoot());
  }

  // Draws the changes and measures the processes over them: from the first change to the
  // decode of the last (or 5 s after it was drawn).
  void Measure(Round& round, CounterDrawer& drawer, const fs::path& log,
               const std::map<pid_t, std::string>& processes, int busy = 0) {
    round.load = LoadAverage();
    double before = 0;
    for (const auto& [pid, role] : processes) before += CpuSeconds(pid);
    drawer.Start(kChanges, kPerSecond);
    std::vector<pid_t> spinning;
    if (busy > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(kChanges / kPerSecond / 4));
      for (const auto& [pid, role] : processes)
        if (role == "desktopproxy") round.steadyRssMiB = std::max(round.steadyRssMiB, RssMiB(pid));
      for (int i = 0; i < busy; ++i) {
        const pid_t pid = fork();
        if (pid == 0)
          for (volatile uint64_t n = 0;; n = n + 1) {
          }
        if (pid > 0) spinning.push_back(pid);
      }
      round.load += " (then " + std::to_string(busy) + " busy processes)";
    }
    drawer.Wait();
    WaitUntil(std::chrono::seconds(5),
              [&] { return CounterLog::Read(log).LastCounter() == kChanges; });
    double after = 0;
    for (const auto& [pid, role] : processes) {
      after += CpuSeconds(pid);
      round.peakRssMiB[role] = std::max(round.peakRssMiB[role], PeakRssMiB(pid));
    }
    for (const pid_t pid : spinning) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (busy > 0) round.load += ", " + LoadAverage() + " at the end";
    round.cpuSeconds = after - before;
    round.figures = CounterLog::Read(log).Measure(drawer.DrawTimes(), 1, true);
    // Without a counter there is nothing to divide by: a failed round, not a free one.
    if (round.figures.seen == 0) round.error = "no frame the viewer decoded showed a counter";
  }

  zarn::test::ScopedTempDir dir_;
  std::unique_ptr<win32::sim::XvfbDesktop> xvfb_;
  std::unique_ptr<RoadHost> host_;
  uint16_t port_ = 0;
};

void PrintRound(const char* side, int n, const Round& round) {
  if (!round.error.empty()) {
    std::printf("road %s round %d: %s\n", side, n, round.error.c_str());
    return;
  }
  const auto& f = round.figures;
  std::printf(
      "road %s round %d: %d of %d changes decoded, %.1f a second; latency p50 %.1f ms, p90 %.1f "
      "ms, p99 %.1f ms; CPU %.2f ms a frame; offer to first frame %.0f ms; load %s\n",
      side, n, f.seen, kChanges, f.fps, f.p50, f.p90, f.p99,
      f.seen ? round.cpuSeconds * 1000 / f.seen : 0.0, f.offerToFirstFrameMs, round.load.c_str());
  std::fflush(stdout);
}

struct Runs {
  Side project;
  Side reference;
  Side shortest;
};

// Set up at the first use; the host, its desktop and its folders go at the program's exit.
Road& TheRoad(std::string& why) {
  static std::string setUpError;
  static const std::unique_ptr<Road> road = [] {
    auto made = std::make_unique<Road>();
    made->SetUp(setUpError);
    return made;
  }();
  why = setUpError;
  return *road;
}

// Project and reference alternately, `rounds` each.
Runs RunRounds(int rounds, const std::string& prefix) {
  Runs runs;
  std::string why;
  Road& road = TheRoad(why);
  if (!why.empty()) {
    runs.project.error = runs.reference.error = runs.shortest.error = why;
    return runs;
  }
  // A round that fails is said and counted (no change decoded, no latency); the side goes on
  // with the next.
  const auto keep = [](Side& side, Round round, const std::string& name, int n) {
    PrintRound(name.c_str(), n, round);
    if (!round.error.empty()) side.error = round.error;
    side.rounds.push_back(std::move(round));
  };
  for (int n = 1; n <= rounds; ++n) {
    const std::string tag = prefix + std::to_string(n);
    keep(runs.project, road.Project("road-" + tag), prefix + "project", n);
    keep(runs.reference, road.Reference("reference-" + tag), prefix + "reference", n);
    keep(runs.shortest, road.Shortest("shortest-" + tag), prefix + "shortest", n);
  }
  return runs;
}

bool plainRan = false;
bool overloadRan = false;

const Runs& Plain() {
  static const Runs runs = RunRounds(kRounds, "");
  plainRan = true;
  return runs;
}

// Drops 1 % of the packets on the namespace's loopback, which carries the veth pair's traffic
// (both ends are local addresses of the namespace), with tc netem or, in a kernel without it,
// nftables' random numbers on every packet delivered; the command that undoes it, or nullopt when
// neither is at hand.
std::optional<std::string> DropOnePercent() {
  if (std::system("tc qdisc add dev lo root netem loss 1% 2>/dev/null") == 0)
    return "tc qdisc del dev lo root 2>/dev/null";
  if (std::system("nft add table inet zarn_road_loss 2>/dev/null && "
                  "nft add chain inet zarn_road_loss input "
                  "'{ type filter hook input priority 0; }' 2>/dev/null && "
                  "nft add rule inet zarn_road_loss input iifname lo "
                  "numgen random mod 100 == 0 drop 2>/dev/null") == 0)
    return "nft delete table inet zarn_road_loss 2>/dev/null";
  std::system("nft delete table inet zarn_road_loss 2>/dev/null");
  return std::nullopt;
}

const std::optional<Runs>& Lossy() {
  static const std::optional<Runs> runs = []() -> std::optional<Runs> {
    std::string why;
    TheRoad(why);
    const std::optional<std::string> undo = DropOnePercent();
    if (!undo) {
      std::printf(
          "road with 1%% loss: skipped, neither tc netem nor nftables is available in this "
          "namespace\n");
      return std::nullopt;
    }
    Runs lossy = RunRounds(1, "loss-");
    std::system(undo->c_str());
    return lossy;
  }();
  return runs;
}

void Report(benchmark::State& state, const Side& side) {
  if (side.rounds.empty()) {
    state.SkipWithError(side.error.empty() ? "no round ran" : side.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const double fps = side.Fps();
  for (auto _ : state) state.SetIterationTime(fps > 0 ? 1 / fps : 0);
  const std::vector<double> latencies = side.Latencies();
  state.counters["items_per_second"] = fps;
  state.counters["failed_rounds"] = side.Failed();
  // No latency without a decoded change: no figure rather than a latency of 0.
  if (!latencies.empty()) {
    state.counters["p50_ms"] = CounterLog::Quantile(latencies, 0.50);
    state.counters["p90_ms"] = CounterLog::Quantile(latencies, 0.90);
    state.counters["p99_ms"] = CounterLog::Quantile(latencies, 0.99);
    state.counters["cpu_ms_per_frame"] = side.CpuMsPerFrame();
    state.counters["offer_to_frame_ms"] = side.OfferToFirstFrameMs();
  }
  for (const auto& [role, mib] : side.PeakRssMiB()) state.counters["rss_MiB_" + role] = mib;
  std::string load;
  for (const Round& r : side.rounds) load += (load.empty() ? "" : ", ") + r.load;
  state.SetLabel("load " + load);
}

// One more host round whose last three quarters run beside kOverloadBusy busy processes: the
// desktop proxy keeps a bounded number of frames while its encoder is late, so its peak resident
// set stays near the one it had before.
constexpr int kOverloadBusy = 12;

const Round& Overload() {
  overloadRan = true;
  static const Round round = [] {
    std::string why;
    Road& road = TheRoad(why);
    Round overload;
    if (!why.empty()) {
      overload.error = why;
    } else {
      overload = road.Project("overload", kOverloadBusy);
      if (overload.error.empty() && overload.steadyRssMiB <= 0)
        overload.error = "no desktop proxy was running to measure";
    }
    PrintRound("overload project", 1, overload);
    return overload;
  }();
  return round;
}

void BM_RoadLatency(benchmark::State& state) { Report(state, Plain().project); }
void BM_RoadLatencyReference(benchmark::State& state) { Report(state, Plain().reference); }
void BM_RoadLatencyShortest(benchmark::State& state) { Report(state, Plain().shortest); }
void ReportLossy(benchmark::State& state, Side Runs::*side) {
  if (!Lossy()) {
    state.SkipWithError("no way to drop packets in this namespace");
    for (auto _ : state) {
    }
    return;
  }
  Report(state, *Lossy().*side);
}
void BM_RoadLatencyLoss(benchmark::State& state) { ReportLossy(state, &Runs::project); }
void BM_RoadLatencyLossReference(benchmark::State& state) { ReportLossy(state, &Runs::reference); }
void BM_RoadLatencyLossShortest(benchmark::State& state) { ReportLossy(state, &Runs::shortest); }
// The desktop proxy's peak resident set in the overload round over its steady one (measured in
// the same round before the busy processes started).
void BM_RoadOverload(benchmark::State& state) {
  const Round& round = Overload();
  for (auto _ : state) state.SetIterationTime(round.figures.fps > 0 ? 1 / round.figures.fps : 0);
  state.counters["items_per_second"] = round.error.empty() ? round.figures.fps : 0;
  state.counters["failed_rounds"] = round.error.empty() ? 0 : 1;
  if (round.error.empty()) {
    const auto peak = round.peakRssMiB.find("desktopproxy");
    const double peakMiB = peak == round.peakRssMiB.end() ? 0 : peak->second;
    state.counters["steady_rss_MiB"] = round.steadyRssMiB;
    state.counters["peak_rss_MiB"] = peakMiB;
    state.counters["peak_over_steady"] = peakMiB / round.steadyRssMiB;
  }
  state.SetLabel("load " + round.load);
}
#define ROAD_BENCHMARK(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
ROAD_BENCHMARK(BM_RoadLatency);
ROAD_BENCHMARK(BM_RoadLatencyReference);
ROAD_BENCHMARK(BM_RoadLatencyShortest);
ROAD_BENCHMARK(BM_RoadLatencyLoss);
ROAD_BENCHMARK(BM_RoadLatencyLossReference);
ROAD_BENCHMARK(BM_RoadLatencyLossShortest);
ROAD_BENCHMARK(BM_RoadOverload);

// Every round that ran and failed (the viewer decoded nothing, or never reached the video)
// misses the targets: said here as a ratio line of its own, and the program fails.
int FailedRounds() {
  int failed = 0;
  const auto say = [&failed](const char* benchmark, const char* reference, int count) {
    if (count == 0) return;
    failed += count;
    std::printf("ratio %s / %s failed_rounds %d <=0 MISSED\n", benchmark, reference, count);
  };
  // Only what this run asked for: a filtered-out benchmark leaves its rounds unrun.
  if (plainRan) {
    say("BM_RoadLatency", "BM_RoadLatencyShortest", Plain().project.Failed());
    say("BM_RoadLatencyReference", "BM_RoadLatencyShortest", Plain().reference.Failed());
    say("BM_RoadLatencyShortest", "BM_RoadLatencyShortest", Plain().shortest.Failed());
  }
  if (overloadRan) say("BM_RoadOverload", "steady RSS", Overload().error.empty() ? 0 : 1);
  std::fflush(stdout);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("ZARN_SIM_NETNS")) {
    // The viewer (of both sides alike) runs at nice -10 unless the environment says otherwise:
    // on a busy machine, a viewer at the host's priority fell behind its own decoding, and both
    // sides' latencies grew to seconds, which measured the viewer rather than the road.
    setenv("ZARN_SIM_VIEWER_NICE", "-10", 0);
    std::printf("road latency: the viewers run at nice %s\n", std::getenv("ZARN_SIM_VIEWER_NICE"));
    std::fflush(stdout);
    return RunInNetworkNamespace(ZARN_SIM_NETNS_PROGRAM, argv, "road latency");
  }
  const int status = zarn::bench::RunWithRatios(
      argc, argv,
      {// The targets stand against the shortest path; the like-for-like reference through the
       // real-time library shows what that library's road costs on its own.
       {"BM_RoadLatency", "BM_RoadLatencyShortest", "p50_ms", 1.3},
       {"BM_RoadLatency", "BM_RoadLatencyShortest", "p90_ms", 0},
       {"BM_RoadLatency", "BM_RoadLatencyShortest", "p99_ms", 1.5},
       // The time of one decoded frame that carries a change: the reference's frame rate over
       // ours; at most 1.11 is at least 0.9 of its rate.
       {"BM_RoadLatency", "BM_RoadLatencyShortest", "time", 1.11},
       {"BM_RoadLatency", "BM_RoadLatencyShortest", "cpu_ms_per_frame", 1.5},
       {"BM_RoadLatency", "BM_RoadLatencyShortest", "offer_to_frame_ms", 0},
       {"BM_RoadLatency", "BM_RoadLatencyReference", "p50_ms", 0},
       {"BM_RoadLatency", "BM_RoadLatencyReference", "p99_ms", 0},
       {"BM_RoadLatency", "BM_RoadLatencyReference", "time", 0},
       {"BM_RoadLatency", "BM_RoadLatencyReference", "cpu_ms_per_frame", 0},
       {"BM_RoadLatencyReference", "BM_RoadLatencyShortest", "p50_ms", 0},
       {"BM_RoadLatencyReference", "BM_RoadLatencyShortest", "p99_ms", 0},
       {"BM_RoadLatencyReference", "BM_RoadLatencyShortest", "cpu_ms_per_frame", 0},
       {"BM_RoadLatencyLoss", "BM_RoadLatencyLossShortest", "time", 0},
       {"BM_RoadLatencyLoss", "BM_RoadLatencyLossShortest", "p99_ms", 0},
       {"BM_RoadLatencyLoss", "BM_RoadLatencyLossReference", "time", 0},
       {"BM_RoadLatencyLoss", "BM_RoadLatencyLossReference", "p99_ms", 0},
       {"BM_RoadOverload", "steady RSS", "inline:peak_over_steady", 1.5}});
  return FailedRounds() > 0 ? 1 : status;
}
