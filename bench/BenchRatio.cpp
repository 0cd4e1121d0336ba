#include "BenchRatio.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace zarn::bench {
namespace {

struct Result {
  double secondsPerIteration = 0;
  std::map<std::string, double> counters;
};

std::string Key(const benchmark::BenchmarkReporter::Run& run) {
  const auto& name = run.run_name;
  return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
}

// The console output, keeping each benchmark's result (the median when repeated).
class Reporter : public benchmark::ConsoleReporter {
 public:
  explicit Reporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed_.insert(Key(run));
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string key = Key(run);
      if (!median && results_.count(key)) continue;
      Result result;
      // The time the benchmark is measured by: real (or manual) time when it asks for it, else
      // the CPU time of its thread or, for "process_time", of the whole process, as Google
      // Benchmark itself rates them.
      const std::string& type = run.run_name.time_type;
      const bool cpu = type.empty() || type == "process_time";
      const double time = cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      result.secondsPerIteration = time / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [name, counter] : run.counters) result.counters[name] = counter.value;
      results_[key] = std::move(result);
    }
  }
  const Result* Find(const std::string& key) const {
    auto it = results_.find(key);
    return it == results_.end() ? nullptr : &it->second;
  }
  bool Failed(const std::string& key) const { return failed_.count(key) != 0; }
  bool AnyFailed() const { return !failed_.empty(); }

 private:
  std::map<std::string, Result> results_;
  std::set<std::string> failed_;  // benchmarks that ran and reported an error
};

std::optional<double> Counter(const Result& result, const std::string& name) {
  auto it = result.counters.find(name);
  if (it == result.counters.end()) return std::nullopt;
  return it->second;
}

// Ours divided by the reference's, as a cost: above 1 is worse.
std::optional<double> Value(const Result& ours, const Result& reference,
                            const std::string& measure) {
  if (measure == "time") {
    for (const char* rate : {"items_per_second", "bytes_per_second"}) {
      const auto a = Counter(ours, rate);
      const auto b = Counter(reference, rate);
      if (a && b && *a > 0) return *b / *a;
      // Nothing done where the reference did work: infinitely slower, not a fall-back to time.
      if (a && b && *a == 0 && *b > 0) return std::numeric_limits<double>::infinity();
    }
    if (reference.secondsPerIteration <= 0) return std::nullopt;
    return ours.secondsPerIteration / reference.secondsPerIteration;
  }
  const auto a = Counter(ours, measure);
  const auto b = Counter(reference, measure);
  if (!a || !b || *a < 0 || *b < 0) return std::nullopt;  // negative: not counted in this run
  // A reference that costs nothing (no allocations, say) still gives a row: equal is 1, and any
  // cost of ours above nothing is infinitely worse, so a new allocation fails its target.
  if (*b == 0) return *a == 0 ? 1.0 : std::numeric_limits<double>::infinity();
  return *a / *b;
}

}  // namespace

int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                  const std::vector<std::string>& defaultFlags) {
  // Colours only on a terminal, and never when turned off, as the library's own output does.
  bool color = isatty(STDOUT_FILENO) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--benchmark_color=false" || argument == "--benchmark_color=no") color = false;
  }
  // The library reads flags in order, the last one of a name winning.
  std::vector<std::string> flags = defaultFlags;
  std::vector<char*> arguments{argv[0]};
  for (std::string& flag : flags) arguments.push_back(flag.data());
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  Reporter reporter(color);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A missed target fails the program, and so does a benchmark that ran and failed: its pairs
  // say so as missed rather than being left out as if it had not been asked for.
  bool missed = reporter.AnyFailed();
  for (const Ratio& ratio : ratios) {
    char target[32] = "-";
    if (ratio.target > 0) std::snprintf(target, sizeof(target), "<=%.2f", ratio.target);
    static constexpr std::string_view kInline = "inline:";
    const bool inlineMeasure = ratio.measure.starts_with(kInline);
    if (reporter.Failed(ratio.benchmark) || (!inlineMeasure && reporter.Failed(ratio.reference))) {
      std::printf("ratio %s / %s %s failed %s MISSED\n", ratio.benchmark.c_str(),
                  ratio.reference.c_str(), ratio.measure.c_str(), target);
      missed = true;
      continue;
    }
    const Result* ours = reporter.Find(ratio.benchmark);
    if (!ours) continue;  // filtered out
    std::optional<double> value;
    if (inlineMeasure) {
      value = Counter(*ours, ratio.measure.substr(kInline.size()));
    } else {
      const Result* reference = reporter.Find(ratio.reference);
      if (!reference) continue;
      value = Value(*ours, *reference, ratio.measure);
    }
    if (!value) continue;
    const bool met = ratio.target <= 0 || *value <= ratio.target;
    const char* verdict = ratio.target <= 0 ? "-" : (met ? "ok" : "MISSED");
    missed = missed || !met;
    std::printf("ratio %s / %s %s %.2f %s %s\n", ratio.benchmark.c_str(), ratio.reference.c_str(),
                ratio.measure.c_str(), *value, target, verdict);
  }
  std::fflush(stdout);
  return missed ? 1 : 0;
}

}  // namespace zarn::bench
