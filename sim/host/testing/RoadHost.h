#pragma once

// The host as a user runs it on the road: the cloud stand-in and the host program as the
// service, the way scripts/run.sh starts them, each with the run's own log, pipe and stand-in
// folders, on the X desktop the run names. Used by the road test and the road benchmark in the
// network namespace of TestNetwork.h. Not thread-safe: one thread drives it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/HostChild.h"

namespace zarn::host_test {

struct RoadPrograms {
  std::string connect;           // ZarnConnect
  std::string cloud;             // zarn-sim-cloud
  std::string lsanSuppressions;  // for sanitized builds of the host
};

class RoadHost {
 public:
  // `dir` holds the run's logs, pipes and the cloud's state; `simRoot` the stand-ins' state.
  RoadHost(RoadPrograms programs, std::filesystem::path dir, std::filesystem::path simRoot);
  // Stops the service and the cloud stand-in, and kills what the host launched: its children
  // outlive a killed service and would keep the caller's output open.
  ~RoadHost();
  RoadHost(const RoadHost&) = delete;
  RoadHost& operator=(const RoadHost&) = delete;

  // The X display the host's children capture (empty: none).
  void SetDisplay(std::string display) { display_ = std::move(display); }
  // The environment of a host process: the run's folders, the local cloud, `extra` last.
  std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra = {}) const;

  // The cloud stand-in on its fixed ports; false with the reason when it did not answer in 30 s.
  bool StartCloud(std::string& why);
  // The host program as the service with `extra` in its environment; false with its logs when it
  // did not listen on its pipes within a minute.
  bool StartService(const std::vector<std::string>& extra, std::string& why);
  // A tool run of the host program against the running service; its exit code.
  int Tool(const std::vector<std::string>& arguments) const;
  // The port the host's local server reports; 0 when it never listened.
  uint16_t LanPort() const;

  // Every log file of the run (the service, its children, the tools), concatenated.
  std::string AllLogs() const;
  // What the sanitizers reported in the host's processes so far (a sanitized build writes each
  // process's report to a file of the run instead of an output nobody reads), concatenated; empty
  // when there was none. LeakSanitizer's own tracer crashing at a process's exit is no report.
  std::string SanitizerReports() const;
  // Everything the sanitizers wrote in the host's process `pid`, that crash included.
  std::string SanitizerOutput(pid_t pid) const;
  const std::filesystem::path& logs() const { return logs_; }
  const std::filesystem::path& pipes() const { return pipes_; }
  const std::filesystem::path& simRoot() const { return simRoot_; }
  pid_t servicePid() const { return service_ ? service_->pid() : -1; }

 private:
  const RoadPrograms programs_;
  const std::filesystem::path dir_;
  const std::filesystem::path simRoot_;
  const std::filesystem::path logs_;
  const std::filesystem::path pipes_;
  std::string display_;
  std::unique_ptr<Child> cloud_;
  std::unique_ptr<Child> service_;
};

}  // namespace zarn::host_test
