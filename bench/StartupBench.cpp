// The host program's start-up, `ZarnConnect --help` (it loads ZarnConnectCore, starts logging,
// creates the application object and prints the option list), beside a minimal Qt program that
// answers --help, in the same iteration: rounds alternate which of the two starts first, and
// each side's time is the median of its rounds. Printed beside it: the shared objects each loads
// (counted by the dynamic loader, those opened later by the program included) and the peak
// resident memory of each. Targets: at most twice the minimal program's time, at most 60 shared
// objects.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double ms = 0;
  long rssKib = 0;
  bool ok = false;
};

// Starts the program with its output discarded and `extraEnv` added, and waits for it.
Run Start(const std::string& program, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::string help = "--help";
  std::string name = program;
  char* argv[] = {name.data(), help.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  const auto begin = Clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return run;
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  run.rssKib = usage.ru_maxrss;
  run.ok = WIFEXITED(status);
  return run;
}

// The shared objects the dynamic loader mapped into one run of the program.
int CountLibraries(const std::string& program, const std::vector<std::string>& extraEnv,
                   const std::string& folder) {
  const std::string prefix = folder + "/ld-debug";
  std::vector<std::string> env(extraEnv);
  env.push_back("LD_DEBUG=files");
  env.push_back("LD_DEBUG_OUTPUT=" + prefix);
  if (!Start(program, env).ok) return -1;
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind("ld-debug", 0) != 0) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (line.find("generating link map") != std::string::npos) ++count;
    std::filesystem::remove(entry.path(), ec);
  }
  return count;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_HostStartup(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarn-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string folder = pattern;
  // The host's logs and the platform stand-ins' files go to a private folder.
  const std::vector<std::string> hostEnv = {"ZARN_LOG_DIR=" + folder + "/logs",
                                            "ZARN_SIM_ROOT=" + folder + "/sim"};
  const std::vector<std::string> qtEnv;
  constexpr int kRounds = 20;
  for (auto _ : state) {
    std::vector<double> host, qt, hostRss, qtRss;
    for (int round = 0; round < kRounds; ++round) {
      Run h, q;
      if (round % 2 == 0) {
        h = Start(ZARN_CONNECT_PROGRAM, hostEnv);
        q = Start(ZARN_MINIMAL_QT_PROGRAM, qtEnv);
      } else {
        q = Start(ZARN_MINIMAL_QT_PROGRAM, qtEnv);
        h = Start(ZARN_CONNECT_PROGRAM, hostEnv);
      }
      if (!h.ok || !q.ok) {
        state.SkipWithError("a program did not start and end");
        break;
      }
      host.push_back(h.ms);
      qt.push_back(q.ms);
      hostRss.push_back(double(h.rssKib));
      qtRss.push_back(double(q.rssKib));
    }
    state.counters["host_ms"] = Median(host);
    state.counters["qt_ms"] = Median(qt);
    state.counters["ratio"] = Median(host) / Median(qt);
    state.counters["host_rss_kib"] = Median(hostRss);
    state.counters["qt_rss_kib"] = Median(qtRss);
    state.counters["rss_ratio"] = Median(hostRss) / Median(qtRss);
    state.counters["host_libraries"] = CountLibraries(ZARN_CONNECT_PROGRAM, hostEnv, folder);
    state.counters["qt_libraries"] = CountLibraries(ZARN_MINIMAL_QT_PROGRAM, qtEnv, folder);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_HostStartup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_HostStartup", "minimal Qt program --help", "inline:ratio", 2.0},
       {"BM_HostStartup", "minimal Qt program, peak memory", "inline:rss_ratio", 0},
       {"BM_HostStartup", "shared objects loaded (count)", "inline:host_libraries", 60}});
}
