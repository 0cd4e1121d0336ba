// zarn-sim-cloud: the cloud stand-in as a program, for process-level tests and local runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "cloud/CloudServer.h"
#include "cloud/ScenarioFile.h"

namespace {

void Usage() {
  std::cerr << "usage: zarn-sim-cloud [--scenario FILE] [--ready-fd N] [--cloud-port P] "
               "[--web-port P] [--state-dir DIR] [--strict]\n"
               "Defaults: 127.0.0.1:8000 (signalling and REST) and 127.0.0.1:3000 (web), plain,\n"
               "tokens adopted, devices enrolled, account \"user@zarn.test\", state in\n"
               "$ZARN_SIM_ROOT/cloud/state.json.\n";
}

// Accepts a whole decimal number from 0 to 65535 and leaves `port` untouched on failure. "80x"
// fails because strtol stops at the x, and an empty text because nothing was read.
bool ParsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = uint16_t(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cloud::sim::CloudOptions options;
  options.cloudPort = 8000;
  options.webPort = 3000;
  options.tokens = cloud::sim::TokenPolicy::Adopt;
  options.autoEnrol = true;
  // Read before the arguments so that --state-dir can replace it; an empty variable counts as
  // unset.
  if (const char* root = std::getenv("ZARN_SIM_ROOT"); root != nullptr && *root != '\0') {
    options.stateDir = std::filesystem::path(root) / "cloud";
  }
  std::string scenarioFile;
  int readyFd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches no branch below and ends in the usage
    // text with exit code 2.
    const bool hasValue = i + 1 < argc;
    if (arg == "--scenario" && hasValue) {
      scenarioFile = argv[++i];
    } else if (arg == "--ready-fd" && hasValue) {
      readyFd = std::atoi(argv[++i]);
    } else if (arg == "--cloud-port" && hasValue) {
      if (!ParsePort(argv[++i], options.cloudPort)) return Usage(), 2;
    } else if (arg == "--web-port" && hasValue) {
      if (!ParsePort(argv[++i], options.webPort)) return Usage(), 2;
    } else if (arg == "--state-dir" && hasValue) {
      options.stateDir = argv[++i];
    } else if (arg == "--strict") {
      options.tokens = cloud::sim::TokenPolicy::Strict;
    } else {
      Usage();
      return 2;
    }
  }

  // SIGTERM and SIGINT end the program through sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before the server exists, because threads inherit the mask of the thread that creates
  // them. A signal that comes during start-up stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    std::optional<cloud::sim::ScenarioFile> scenario;
    if (!scenarioFile.empty()) {
      scenario = cloud::sim::ScenarioFile::Load(scenarioFile);
      // The options must be complete before the server is built from them. This runs after the
      // command line, so a value the scenario sets here replaces the one given there.
      scenario->ApplyTo(options);
    }
    if (options.stateDir.empty()) {
      std::cerr << "zarn-sim-cloud: ZARN_SIM_ROOT is not set; state is kept in memory only\n";
    }
    cloud::sim::CloudServer server(options);
    if (!server.Dir().Account("user@zarn.test")) {
      server.AddAccount({"user@zarn.test", "Zarn", "User", ""});
    }
    // The second half of the scenario needs a live server object, and is applied before Start.
    if (scenario) scenario->ApplyTo(server);
    const cloud::sim::Endpoints endpoints = server.Start();
    // Built from what Start returned, and written only after it, so a reader of this line can
    // connect at once.
    const std::string ready = "ready cloud=" + endpoints.signallingAddress +
                              " web=127.0.0.1:" + std::to_string(endpoints.webPort) + "\n";
    if (readyFd >= 0) {
      if (::write(readyFd, ready.data(), ready.size()) != ssize_t(ready.size())) {
        std::cerr << "zarn-sim-cloud: cannot write the ready line to fd " << readyFd << "\n";
      }
      ::close(readyFd);
    } else {
      std::cout << ready << std::flush;
    }
    int signal = 0;
    // The main thread sleeps here until SIGTERM or SIGINT; sigwait takes the signal without a
    // handler, so Stop runs as ordinary code.
    sigwait(&stopSignals, &signal);
    server.Stop();
  } catch (const std::exception& e) {
    std::cerr << "zarn-sim-cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
