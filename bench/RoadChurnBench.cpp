// Viewers coming and going on the whole road, through the real processes: the cloud stand-in and
// ZarnConnect as the service (as scripts/run.sh starts it; ZARN_CHURN_IDENTITY=service runs it as
// the machine's service account) in a network namespace of its own with a veth pair, each
// connection's RTC session proxy and desktop proxy capturing a private Xvfb, and the outside viewer
// (zarn-sim-viewer's aiortc peer) over the LAN road, anonymous. A counter band changes the screen
// 10 times a second throughout, so that every viewer has a picture to decode.
//
// First N viewers one after the other (ZARN_CHURN_VIEWERS, default 30; the first
// ZARN_CHURN_WARMUP, default 10, warm the service up), each until its first decoded frame, then M
// at once (ZARN_CHURN_AT_ONCE, default 4), ZARN_CHURN_ROUNDS times (default 2). Reported: the
// service's resident set per 100 connections after the warm-up (target: under 1 KB a connection),
// its descriptors, threads and children after each phase; the peak resident set of the RTC
// session proxies and desktop proxies; and the time from each viewer's offer to its first decoded
// frame (p50, p99, worst; every viewer must decode within 5 s). Beside it, in the same run, the
// reference (RoadReference.cpp, the shortest path through the same libraries in one process, one
// process per viewer) serves ZARN_CHURN_REFERENCES viewers (default 5) one after the other on the
// same desktop: its offer to first frame and its peak resident set stand beside the host's.
// ZARN_CHURN_BUSY=4 runs everything beside that many busy loops. The load average of the machine
// is printed with every phase.
//
// ZARN_CHURN_SOAK_MINUTES=30 adds a soak after those phases: one viewer watches throughout while
// others come and go one after another for that long, and halfway through the watcher's desktop
// proxy is killed once. At the end the watcher must still be decoding (a frame within the last
// 5 s); the service's figures are printed every 100 connections, and its growth a connection over
// the soak stands beside the churn's.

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

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kFirstFrameLimitMs = 5000;

int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// A field of /proc/<pid>/status in its own unit (kB for the sizes); 0 when the process is gone.
double StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr);
  return 0;
}

size_t Descriptors(pid_t pid) {
  std::error_code ec;
  size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// The service's figures at one moment.
struct Snapshot {
  double rssKiB = 0;
  size_t descriptors = 0;
  int threads = 0;
  size_t children = 0;  // RTC session proxies and desktop proxies still running
  std::string load;
};

// Spinning processes beside the benchmark, as other work on the machine.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

struct Results {
  std::string error;
  std::vector<double> firstFrameMs;      // every host viewer's offer to first decoded frame
  std::vector<double> referenceFrameMs;  // every reference viewer's
  int late = 0;                          // host viewers without a frame within 5 s
  double serviceBytesPerConnection = 0;  // after the warm-up
  double sessionProxyPeakMiB = 0;
  double desktopProxyPeakMiB = 0;
  double referencePeakMiB = 0;
  std::vector<std::pair<std::string, Snapshot>> snapshots;
  // The soak, when one ran.
  int soakConnections = 0;
  double soakMinutes = 0;
  double soakBytesPerConnection = 0;
  std::string soakFault;  // empty when the watcher still decoded at the end
};

class Churn {
 public:
  bool SetUp(std::string& why) {
    std::vector<std::string> identity;
    if (const char* who = std::getenv("ZARN_CHURN_IDENTITY"); who && std::string(who) == "service")
      identity.push_back("ZARN_SIM_IDENTITY=" +
                         win32::sim::EncodeIdentity(win32::sim::LocalSystem(0)));
    if (!StartRoad(dir_, kWidth, kHeight, identity, xvfb_, host_, port_, why)) return false;
    drawer_ = std::make_unique<CounterDrawer>(*xvfb_, kWidth);
    drawer_->Start(1'000'000, 10);
    return true;
  }

  Results Run() {
    Results results;
    const int viewers = Setting("ZARN_CHURN_VIEWERS", 30);
    const int warmup = std::min(Setting("ZARN_CHURN_WARMUP", 10), viewers - 1);
    const int atOnce = Setting("ZARN_CHURN_AT_ONCE", 4);
    const int rounds = Setting("ZARN_CHURN_ROUNDS", 2);
    const int references = Setting("ZARN_CHURN_REFERENCES", 5);
    const pid_t service = host_->servicePid();
    int n = 0;
    double warmRss = 0;
    for (int i = 1; i <= viewers; ++i) {
      Serve({"churn-" + std::to_string(++n)}, results);
      if (i == warmup) {
        results.snapshots.emplace_back("the warm-up", Take(service));
        warmRss = results.snapshots.back().second.rssKiB;
      }
    }
    results.snapshots.emplace_back(std::to_string(viewers) + " one after another", Take(service));
    results.serviceBytesPerConnection =
        (results.snapshots.back().second.rssKiB - warmRss) * 1024 / (viewers - warmup);
    for (int round = 1; round <= rounds; ++round) {
      std::vector<std::string> names;
      for (int i = 0; i < atOnce; ++i) names.push_back("churn-" + std::to_string(++n));
      Serve(names, results);
      results.snapshots.emplace_back(
          std::to_string(atOnce) + " at once, round " + std::to_string(round), Take(service));
    }
    if (const int minutes = Setting("ZARN_CHURN_SOAK_MINUTES", 0); minutes > 0)
      Soak(minutes, ++n, results);
    for (int i = 1; i <= references; ++i) Reference("reference-" + std::to_string(i), results);
    return results;
  }

 private:
  // Viewers started together, each until its first decoded frame; then they leave and their
  // connections' processes end.
  void Serve(const std::vector<std::string>& names, Results& results) {
    std::vector<std::unique_ptr<Child>> viewers;
    std::vector<fs::path> logs;
    for (const std::string& name : names) {
      logs.push_back(LogPath(name));
      viewers.push_back(std::make_unique<Child>(
          ZARN_SIM_VIEWER_PROGRAM,
          std::vector<std::string>{
              "lan", "--addr", std::string(kHostAddress) + ":" + std::to_string(port_), "--conn",
              name, "--auth", "anonymous", "--until", "video", "--frames", "1", "--timeout-ms",
              "30000", "--stay-ms", "60000", "--counter-log", logs.back().string()},
          Environment({})));
    }
    for (size_t i = 0; i < viewers.size(); ++i) {
      Child& viewer = *viewers[i];
      const bool decoded = viewer.started() && viewer.ReadUntil("\"step\":\"video\"");
      const double ms = CounterLog::Read(logs[i]).Measure({}, 1).offerToFirstFrameMs;
      if (!decoded || ms <= 0) {
        ++results.late;
        std::printf("churn: %s decoded nothing: %s\n", names[i].c_str(), viewer.output().c_str());
      } else {
        results.firstFrameMs.push_back(ms);
        if (ms > kFirstFrameLimitMs) ++results.late;
      }
    }
    // Their processes' peaks, while they run.
    for (const auto& [pid, role] : SessionProcesses()) {
      const double mib = StatusField(pid, "VmHWM") / 1024;
      double& peak = role == "rtcproxy" ? results.sessionProxyPeakMiB : results.desktopProxyPeakMiB;
      peak = std::max(peak, mib);
    }
    for (auto& viewer : viewers) Stop(*viewer);
    WaitUntil(std::chrono::seconds(30), [&] { return SessionProcesses().size() <= staying_; });
  }

  // One viewer watching for `minutes` while others come and go; its desktop proxy killed once,
  // halfway.
  void Soak(int minutes, int n, Results& results) {
    const pid_t service = host_->servicePid();
    const fs::path watcherLog = LogPath("soak-watcher");
    Child watcher(ZARN_SIM_VIEWER_PROGRAM,
                  {"lan", "--addr", std::string(kHostAddress) + ":" + std::to_string(port_),
                   "--conn", "soak-watcher", "--auth", "anonymous", "--until", "video", "--frames",
                   "1", "--timeout-ms", "30000", "--stay-ms",
                   std::to_string((minutes + 5) * 60'000), "--counter-log", watcherLog.string()},
                  Environment({}));
    if (!watcher.started() || !watcher.ReadUntil("\"step\":\"video\"")) {
      results.soakFault = "the watcher never decoded: " + watcher.output();
      return;
    }
    staying_ = SessionProcesses().size();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::minutes(minutes);
    const auto half = start + std::chrono::minutes(minutes) / 2;
    bool killed = false;
    int64_t killedAt = 0;
    double rssAt100 = 0;
    int at100 = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (!killed && std::chrono::steady_clock::now() >= half) {
        // Only the watcher's connection runs between two viewers.
        for (const auto& [pid, role] : SessionProcesses())
          if (role == "desktopproxy") kill(pid, SIGKILL);
        killed = true;
        killedAt = CounterDrawer::Now();
      }
      Serve({"soak-" + std::to_string(n++)}, results);
      ++results.soakConnections;
      if (results.soakConnections % 100 == 0) {
        results.snapshots.emplace_back(
            std::to_string(results.soakConnections) + " soak connections", Take(service));
        if (at100 == 0) {
          at100 = results.soakConnections;
          rssAt100 = results.snapshots.back().second.rssKiB;
        }
      }
    }
    results.soakMinutes =
        std::chrono::duration<double, std::ratio<60>>(std::chrono::steady_clock::now() - start)
            .count();
    results.snapshots.emplace_back("the soak", Take(service));
    if (at100 > 0 && results.soakConnections > at100)
      results.soakBytesPerConnection = (results.snapshots.back().second.rssKiB - rssAt100) * 1024 /
                                       (results.soakConnections - at100);

    // Still watching: its session alive, a frame decoded in the last 5 s, and frames after its
    // desktop proxy was killed.
    const CounterLog seen = CounterLog::Read(watcherLog);
    const int64_t now = CounterDrawer::Now();
    const int64_t last = seen.frames().empty() ? 0 : seen.frames().back().decoded;
    const bool resumed = std::any_of(seen.frames().begin(), seen.frames().end(),
                                     [&](const CounterLog::Frame& f) { return f.decoded > killedAt; });
    if (watcher.WaitWithin(std::chrono::seconds(0)) != -1)
      results.soakFault = "the watcher ended: " + watcher.output();
    else if (!resumed)
      results.soakFault = "the watcher decoded nothing after its desktop proxy was killed";
    else if (now - last > 5'000'000'000)
      results.soakFault = "the watcher's last frame was " + std::to_string((now - last) / 1'000'000) +
                          " ms before the end";
    Stop(watcher);
    staying_ = 0;
    WaitUntil(std::chrono::seconds(30), [&] { return SessionProcesses().empty(); });
  }

  void Reference(const std::string& name, Results& results) {
    const fs::path log = LogPath(name);
    Child reference(
        ZARN_ROAD_REFERENCE_PROGRAM,
        {std::to_string(kWidth), std::to_string(kHeight), "--counter-log", log.string()},
        Environment({"DISPLAY=" + xvfb_->Display()}), true);
    const bool decoded = reference.started() && WaitUntil(std::chrono::seconds(30), [&] {
                           return !CounterLog::Read(log).frames().empty();
                         });
    if (decoded) {
      results.referenceFrameMs.push_back(CounterLog::Read(log).Measure({}, 1).offerToFirstFrameMs);
      results.referencePeakMiB =
          std::max(results.referencePeakMiB, StatusField(reference.pid(), "VmHWM") / 1024);
    } else {
      std::printf("churn: the reference's viewer %s decoded nothing\n", name.c_str());
    }
    Stop(reference);
  }

  Snapshot Take(pid_t service) {
    Snapshot s;
    s.rssKiB = StatusField(service, "VmRSS");
    s.descriptors = Descriptors(service);
    s.threads = static_cast<int>(StatusField(service, "Threads"));
    s.children = SessionProcesses().size();
    s.load = LoadAverage();
    return s;
  }

  std::map<pid_t, std::string> SessionProcesses() const {
    return zarn::bench::road::SessionProcesses(host_->simRoot());
  }

  fs::path LogPath(const std::string& name) const {
    const fs::path dir = fs::path(dir_.Join("counters"));
    fs::create_directories(dir);
    return dir / (name + ".log");
  }

  zarn::test::ScopedTempDir dir_;
  std::unique_ptr<win32::sim::XvfbDesktop> xvfb_;
  std::unique_ptr<RoadHost> host_;
  std::unique_ptr<CounterDrawer> drawer_;
  uint16_t port_ = 0;
  size_t staying_ = 0;  // session processes of a viewer that stays while others come and go
};

const Results& TheResults() {
  static const Results results = [] {
    Results r;
    BusyLoops busy(Setting("ZARN_CHURN_BUSY", 0));
    Churn churn;
    if (!churn.SetUp(r.error)) return r;
    r = churn.Run();
    for (const auto& [phase, s] : r.snapshots)
      std::printf(
          "churn: service after %s: RSS %.1f MiB, %zu descriptors, %d threads, %zu session "
          "processes running; load %s\n",
          phase.c_str(), s.rssKiB / 1024, s.descriptors, s.threads, s.children, s.load.c_str());
    std::printf(
        "churn: service %.0f bytes a connection after the warm-up (%.1f KiB per 100 "
        "connections; target under 1 KB a connection)\n",
        r.serviceBytesPerConnection, r.serviceBytesPerConnection * 100 / 1024);
    if (r.soakConnections > 0)
      std::printf(
          "soak: %d connections in %.1f minutes beside one watcher; service %.0f bytes a "
          "connection after the first 100; watcher: %s\n",
          r.soakConnections, r.soakMinutes, r.soakBytesPerConnection,
          r.soakFault.empty() ? "still decoding at the end" : r.soakFault.c_str());
    else if (!r.soakFault.empty())
      std::printf("soak: %s\n", r.soakFault.c_str());
    std::printf("churn: %zu viewers decoded, %d without a frame within 5 s\n",
                r.firstFrameMs.size(), r.late);
    if (!r.firstFrameMs.empty())
      std::printf(
          "churn: offer to first frame p50 %.0f ms, p99 %.0f ms, worst %.0f ms; RTC session "
          "proxies' peak RSS %.1f MiB, desktop proxies' %.1f MiB\n",
          CounterLog::Quantile(r.firstFrameMs, 0.5), CounterLog::Quantile(r.firstFrameMs, 0.99),
          *std::max_element(r.firstFrameMs.begin(), r.firstFrameMs.end()), r.sessionProxyPeakMiB,
          r.desktopProxyPeakMiB);
    std::fflush(stdout);
    return r;
  }();
  return results;
}

void Report(benchmark::State& state, const std::vector<double>& firstFrameMs, double peakMiB) {
  const Results& r = TheResults();
  if (!r.error.empty() || firstFrameMs.empty()) {
    state.SkipWithError(r.error.empty() ? "no viewer decoded a frame" : r.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const double p50 = CounterLog::Quantile(firstFrameMs, 0.5);
  for (auto _ : state) state.SetIterationTime(p50 / 1000);
  state.counters["first_frame_p50_ms"] = p50;
  state.counters["first_frame_p99_ms"] = CounterLog::Quantile(firstFrameMs, 0.99);
  state.counters["first_frame_worst_ms"] =
      *std::max_element(firstFrameMs.begin(), firstFrameMs.end());
  state.counters["peak_rss_MiB"] = peakMiB;
  state.SetLabel("load " + LoadAverage());
}

void BM_RoadChurn(benchmark::State& state) {
  const Results& r = TheResults();
  Report(state, r.firstFrameMs, r.sessionProxyPeakMiB + r.desktopProxyPeakMiB);
  state.counters["service_bytes_per_connection"] = r.serviceBytesPerConnection;
  state.counters["rtcproxy_peak_MiB"] = r.sessionProxyPeakMiB;
  state.counters["desktopproxy_peak_MiB"] = r.desktopProxyPeakMiB;
  state.counters["late_viewers"] = r.late;
  if (r.soakConnections > 0) {
    state.counters["soak_connections"] = r.soakConnections;
    state.counters["soak_service_bytes_per_connection"] = r.soakBytesPerConnection;
  }
  if (r.late > 0) state.SkipWithError("a viewer decoded nothing within 5 s");
  else if (!r.soakFault.empty()) state.SkipWithError(r.soakFault.c_str());
}

void BM_RoadChurnReference(benchmark::State& state) {
  const Results& r = TheResults();
  Report(state, r.referenceFrameMs, r.referencePeakMiB);
}

BENCHMARK(BM_RoadChurn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadChurnReference)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("ZARN_SIM_NETNS")) {
    // As the road latency benchmark: the viewers at nice -10, so that a busy machine measures the
    // host rather than the viewers' own decoding.
    setenv("ZARN_SIM_VIEWER_NICE", "-10", 0);
    return RunInNetworkNamespace(ZARN_SIM_NETNS_PROGRAM, argv, "road churn");
  }
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_RoadChurn", "BM_RoadChurnReference", "first_frame_p50_ms", 0},
       {"BM_RoadChurn", "BM_RoadChurnReference", "first_frame_p99_ms", 0},
       {"BM_RoadChurn", "BM_RoadChurnReference", "first_frame_worst_ms", 0},
       {"BM_RoadChurn", "BM_RoadChurnReference", "peak_rss_MiB", 0}});
}
