// The whole road, from a change on the host's screen to the frame the viewer decodes, through the
// real processes: the cloud stand-in and ZarnConnect as the service (as the machine's service
// account) in a network namespace of its own with a veth pair, its RTC session proxy and desktop
// proxy capturing a private 1920 x 1080 Xvfb, and the outside viewer (zarn-sim-viewer's aiortc
// peer) over the LAN road, anonymous, on the zrtc stack. A drawer paints a counter band
// (sim/host/testing/CounterBand.h) 30 times a second for 20 s; the viewer reads the counter of each
// decoded frame; both keep the monotonic clock. Beside it, in the same run and alternately, three
// rounds each: the reference (RoadReference.cpp), the shortest path through the same libraries in
// one process, to the same viewer over the same network.
//
// Each side reports, over its rounds: latency from drawn to decoded (p50, p90, p99 of every
// counter's first decode), the frames that carry a change decoded a second (the "time" of one
// such frame), CPU time of the host's processes (service, RTC session proxy, desktop proxies;
// /proc/<pid>/stat) or of the reference's one per decoded frame, the time from the viewer's offer
// to its first decoded frame, and the peak RSS of each process. One more round each with 1 % of
// the packets dropped (tc netem, or nftables where the kernel has no netem), when the namespace
// has either. The load average of the machine stands beside each round: the figures depend on it.
//
// The viewer's decoder hands a frame over once the next one starts to arrive, so every latency
// holds up to one frame interval of the viewer's own wait, on both sides alike.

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

// What one round measured.
struct Round {
  std::string error;  // empty when it ran
  CounterLog::Figures figures;
  double cpuSeconds = 0;
  std::map<std::string, double> peakRssMiB;  // by process role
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
  double Fps() const {
    double sum = 0;
    for (const Round& r : rounds) sum += r.figures.fps;
    return rounds.empty() ? 0 : sum / static_cast<double>(rounds.size());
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
    for (const Round& r : rounds) values.push_back(r.figures.offerToFirstFrameMs);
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

  // One viewer of the host, from its offer to the end of the changes.
  Round Project(const std::string& name) {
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
    Measure(round, drawer, log, processes);
    Stop(viewer);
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
               const std::map<pid_t, std::string>& processes) {
    round.load = LoadAverage();
    double before = 0;
    for (const auto& [pid, role] : processes) before += CpuSeconds(pid);
    drawer.Start(kChanges, kPerSecond);
    drawer.Wait();
    WaitUntil(std::chrono::seconds(5),
              [&] { return CounterLog::Read(log).LastCounter() == kChanges; });
    double after = 0;
    for (const auto& [pid, role] : processes) {
      after += CpuSeconds(pid);
      round.peakRssMiB[role] = std::max(round.peakRssMiB[role], PeakRssMiB(pid));
    }
    round.cpuSeconds = after - before;
    round.figures = CounterLog::Read(log).Measure(drawer.DrawTimes(), 1);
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
    runs.project.error = runs.reference.error = why;
    return runs;
  }
  // A round that fails is said and left out; the side goes on with the next.
  const auto keep = [](Side& side, Round round, const std::string& name, int n) {
    PrintRound(name.c_str(), n, round);
    if (round.error.empty()) {
      side.rounds.push_back(std::move(round));
    } else {
      side.error = round.error;
    }
  };
  for (int n = 1; n <= rounds; ++n) {
    const std::string tag = prefix + std::to_string(n);
    keep(runs.project, road.Project("road-" + tag), prefix + "project", n);
    keep(runs.reference, road.Reference("reference-" + tag), prefix + "reference", n);
  }
  return runs;
}

const Runs& Plain() {
  static const Runs runs = RunRounds(kRounds, "");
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
  state.counters["p50_ms"] = CounterLog::Quantile(latencies, 0.50);
  state.counters["p90_ms"] = CounterLog::Quantile(latencies, 0.90);
  state.counters["p99_ms"] = CounterLog::Quantile(latencies, 0.99);
  state.counters["cpu_ms_per_frame"] = side.CpuMsPerFrame();
  state.counters["offer_to_frame_ms"] = side.OfferToFirstFrameMs();
  for (const auto& [role, mib] : side.PeakRssMiB()) state.counters["rss_MiB_" + role] = mib;
  std::string load;
  for (const Round& r : side.rounds) load += (load.empty() ? "" : ", ") + r.load;
  state.SetLabel("load " + load);
}

void BM_RoadLatency(benchmark::State& state) { Report(state, Plain().project); }
void BM_RoadLatencyReference(benchmark::State& state) { Report(state, Plain().reference); }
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
BENCHMARK(BM_RoadLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadLatencyReference)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadLatencyLoss)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadLatencyLossReference)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_RoadLatency", "BM_RoadLatencyReference", "p50_ms", 1.3},
       {"BM_RoadLatency", "BM_RoadLatencyReference", "p90_ms", 0},
       {"BM_RoadLatency", "BM_RoadLatencyReference", "p99_ms", 1.5},
       // The time of one decoded frame that carries a change: the reference's frame rate over
       // ours; at most 1.11 is at least 0.9 of its rate.
       {"BM_RoadLatency", "BM_RoadLatencyReference", "time", 1.11},
       {"BM_RoadLatency", "BM_RoadLatencyReference", "cpu_ms_per_frame", 1.5},
       {"BM_RoadLatency", "BM_RoadLatencyReference", "offer_to_frame_ms", 0},
       {"BM_RoadLatencyLoss", "BM_RoadLatencyLossReference", "time", 0},
       {"BM_RoadLatencyLoss", "BM_RoadLatencyLossReference", "p99_ms", 0}});
}
