#include "testing/RoadHost.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "testing/TestNetwork.h"

namespace zarn::host_test {

namespace fs = std::filesystem;

namespace {

// `variable` as this process has it, with `extra`, writing reports to files named from `path`
// (the sanitizer adds each process's id).
std::string SanitizerOptions(const char* variable, const std::string& extra,
                             const fs::path& path) {
  const char* inherited = std::getenv(variable);
  std::string options = std::string(variable) + "=";
  if (inherited && *inherited) options += std::string(inherited) + ":";
  return options + extra + "log_path=" + path.string();
}

}  // namespace

RoadHost::RoadHost(RoadPrograms programs, fs::path dir, fs::path simRoot)
    : programs_(std::move(programs)),
      dir_(std::move(dir)),
      simRoot_(std::move(simRoot)),
      logs_(dir_ / "logs"),
      pipes_(dir_ / "pipes") {
  // Pipes of its own: other hosts on this machine keep theirs in the shared place.
  fs::create_directories(pipes_);
  fs::create_directories(dir_ / "sanitizer");
  fs::permissions(pipes_, fs::perms::owner_all, fs::perm_options::replace);
}

RoadHost::~RoadHost() {
  service_.reset();
  cloud_.reset();
  KillProcessesOfSimRoot(simRoot_);
}

std::vector<std::string> RoadHost::ChildEnvironment(const std::vector<std::string>& extra) const {
  std::vector<std::string> all{
      "ZARN_LOG_DIR=" + logs_.string(),
      "ZARN_PIPE_DIR=" + pipes_.string(),
      "ZARN_SIM_ROOT=" + simRoot_.string(),
      "ZARN_ENV=localhost",
      "ZARN_QUELM_HOST=127.0.0.1",
      "LSAN_OPTIONS=print_suppressions=0:suppressions=" + programs_.lsanSuppressions,
      // An abort (a failed assertion, an escaped exception, Qt's fatal message) is reported
      // with its stack like any other fault.
      SanitizerOptions("ASAN_OPTIONS", "handle_abort=1:", dir_ / "sanitizer" / "asan"),
      SanitizerOptions("UBSAN_OPTIONS", "", dir_ / "sanitizer" / "ubsan")};
  if (!display_.empty()) all.push_back("DISPLAY=" + display_);
  // The host keeps its settings under the user's configuration folder: a run's own, so that no
  // road run reads what another (or the person's own host) left there.
  const bool ownConfig = std::any_of(extra.begin(), extra.end(), [](const std::string& entry) {
    return entry.rfind("XDG_CONFIG_HOME=", 0) == 0;
  });
  if (!ownConfig) all.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
  // The road tests find and click the agent's windows by their sizes in pixels of a 96 dpi
  // screen; the windows at other dots per inch are tested on their own.
  all.push_back("QT_FONT_DPI=96");
  all.insert(all.end(), extra.begin(), extra.end());
  return Environment(all);
}

bool RoadHost::StartCloud(std::string& why) {
  fs::create_directories(dir_ / "cloud");
  cloud_ = std::make_unique<Child>(
      programs_.cloud, std::vector<std::string>{"--state-dir", (dir_ / "cloud").string()},
      ChildEnvironment());
  if (!cloud_->started()) {
    why = "the cloud stand-in did not start";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Accepts("127.0.0.1", 8000) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (Accepts("127.0.0.1", 8000)) return true;
  why = "the cloud stand-in did not answer";
  return false;
}

bool RoadHost::StartService(const std::vector<std::string>& extra, std::string& why) {
  service_ = std::make_unique<Child>(programs_.connect, std::vector<std::string>{"--service"},
                                     ChildEnvironment(extra));
  if (!service_->started()) {
    why = "the service did not start";
    return false;
  }
  if (WaitForChange(logs_, [&] { return AllLogs().find("Now listening on") != std::string::npos; }))
    return true;
  why = "the service never listened\n" + AllLogs();
  return false;
}

int RoadHost::Tool(const std::vector<std::string>& arguments) const {
  Child tool(programs_.connect, arguments, ChildEnvironment());
  return tool.started() ? tool.Wait() : -1;
}

uint16_t RoadHost::LanPort() const {
  static const std::regex listening("Started listening: [0-9.]+:([0-9]+)");
  std::smatch match;
  std::string text;  // what `match` points into
  const bool found = WaitForChange(logs_, [&] {
    text = AllLogs();
    return std::regex_search(text, match, listening);
  });
  return found ? static_cast<uint16_t>(std::stoi(match[1].str())) : 0;
}

std::string RoadHost::SanitizerReports() const {
  static const std::regex finding(
      "ERROR: (Address|Leak|Thread|Memory)Sanitizer: [a-z]|runtime error:|SUMMARY: "
      "[A-Za-z]+Sanitizer");
  std::string reports;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "sanitizer", ec)) {
    const std::string text = zarn::test::ReadWholeFile(entry.path());
    if (std::regex_search(text, finding))  // not the tracer's crash alone, say
      reports += "--- " + entry.path().filename().string() + "\n" + text;
  }
  return reports;
}

std::string RoadHost::SanitizerOutput(pid_t pid) const {
  std::string text;
  for (const char* kind : {"asan.", "ubsan."}) {
    const fs::path file = dir_ / "sanitizer" / (kind + std::to_string(pid));
    if (fs::exists(file)) text += zarn::test::ReadWholeFile(file);
  }
  return text;
}

std::string RoadHost::AllLogs() const {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(logs_, ec))
    if (entry.path().extension() == ".log") text += zarn::test::ReadWholeFile(entry.path());
  return text;
}

}  // namespace zarn::host_test
