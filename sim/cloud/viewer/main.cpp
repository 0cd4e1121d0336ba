// zarn-sim-viewer: the test viewer as a program. JSON lines out; the exit code says whether the
// expectation held (0), it did not (1), or the command line was wrong (2).
//
//   lan --link 'zarn://host:port/?...SSLFingerprint=...' | --addr HOST:PORT [--fingerprint F]
//       [--no-hello] [--conn ID] [--offer DATA] [--expect server-hello|answer] [--timeout-ms N]
//   swarm --addr HOST:PORT [--count N] [--ramp N/s] --mix KIND:WEIGHT,... [--spoof-conn ID]
//         [--lifetime-ms N] [--slow-hello-step-ms N]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "viewer/LanSignalling.h"
#include "viewer/Swarm.h"

namespace {

using cloud::viewer::LanSignalling;
using cloud::viewer::LanSignallingOptions;
using cloud::viewer::Swarm;
using cloud::viewer::SwarmOptions;

int Usage() {
  std::fprintf(stderr,
               "usage: zarn-sim-viewer lan (--link L | --addr HOST:PORT [--fingerprint F]) "
               "[--no-hello] [--conn ID] [--offer DATA] [--expect server-hello|answer] "
               "[--timeout-ms N]\n"
               "       zarn-sim-viewer swarm --addr HOST:PORT [--count N] [--ramp N/s] "
               "--mix KIND:WEIGHT,... [--spoof-conn ID] [--lifetime-ms N] "
               "[--slow-hello-step-ms N]\n");
  return 2;
}

// Options after the command: "--name value" pairs and bare flags.
bool ParseArgs(int argc, char** argv, const std::vector<std::string>& flags,
               std::map<std::string, std::string>& out) {
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0) return false;
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      out[name] = "1";
    } else if (i + 1 < argc) {
      out[name] = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

bool SplitAddress(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::stoul(digits);
  if (value == 0 || value > 65535) return false;
  host = text.substr(0, colon);
  port = uint16_t(value);
  return true;
}

bool ToInt(const std::map<std::string, std::string>& args, const std::string& name, long& value) {
  auto found = args.find(name);
  if (found == args.end()) return true;
  if (found->second.empty() || found->second.size() > 9 ||
      found->second.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::stol(found->second);
  return true;
}

int Lan(const std::map<std::string, std::string>& args) {
  LanSignallingOptions options;
  if (args.count("--link")) {
    auto parsed = cloud::viewer::ParseLanLink(args.at("--link"));
    if (!parsed) return Usage();
    options = *parsed;
  } else if (!args.count("--addr") ||
             !SplitAddress(args.at("--addr"), options.host, options.port)) {
    return Usage();
  }
  if (args.count("--fingerprint")) options.fingerprint = args.at("--fingerprint");
  options.hello = !args.count("--no-hello");
  long timeout = 10000;
  if (!ToInt(args, "--timeout-ms", timeout)) return Usage();
  const std::string expect = args.count("--expect") ? args.at("--expect") : "server-hello";
  if (expect != "server-hello" && expect != "answer") return Usage();
  const std::string connection = args.count("--conn") ? args.at("--conn") : "lan-viewer";

  LanSignalling viewer(options);
  if (!viewer.Open(std::chrono::milliseconds(timeout))) {
    std::cout << nlohmann::json{{"event", "error"}, {"error", viewer.Error()}}.dump() << std::endl;
    return 1;
  }
  std::cout << nlohmann::json{{"event", "connected"}}.dump() << std::endl;
  if (args.count("--offer")) viewer.SendPeerSignal(connection, args.at("--offer"));
  bool met = false;
  if (expect == "server-hello") {
    met = viewer.WaitFor(
        [](const auto& received) {
          for (const auto& m : received) {
            if (m.has_server_hello()) return true;
          }
          return false;
        },
        std::chrono::milliseconds(timeout));
  } else {
    met = viewer.WaitForPeerSignal(connection, std::chrono::milliseconds(timeout)).has_value();
  }
  for (const auto& message : viewer.Received()) {
    nlohmann::json line = {{"event", "received"}};
    if (message.has_server_hello()) {
      line["serverHello"] = {{"helloFlag", message.server_hello().hello_flag()},
                             {"serverFlag", message.server_hello().server_flag()}};
    }
    if (message.has_peer_signal()) {
      line["peerSignal"] = {{"connectionId", message.peer_signal().connection_id()},
                            {"bytes", message.peer_signal().data().size()}};
    }
    std::cout << line.dump() << std::endl;
  }
  viewer.Close();
  return met ? 0 : 1;
}

int RunSwarm(const std::map<std::string, std::string>& args) {
  SwarmOptions options;
  if (!args.count("--addr") || !SplitAddress(args.at("--addr"), options.host, options.port)) {
    return Usage();
  }
  long count = options.count, lifetime = options.lifetime.count(),
       step = options.slowHelloStep.count();
  if (!ToInt(args, "--count", count) || !ToInt(args, "--lifetime-ms", lifetime) ||
      !ToInt(args, "--slow-hello-step-ms", step)) {
    return Usage();
  }
  options.count = int(count);
  options.lifetime = std::chrono::milliseconds(lifetime);
  options.slowHelloStep = std::chrono::milliseconds(step);
  if (args.count("--ramp")) {
    std::string ramp = args.at("--ramp");
    if (ramp.size() > 2 && ramp.substr(ramp.size() - 2) == "/s") ramp.resize(ramp.size() - 2);
    if (ramp.empty() || ramp.find_first_not_of("0123456789.") != std::string::npos) return Usage();
    options.ramp = std::stod(ramp);
  }
  if (!args.count("--mix")) return Usage();
  auto mix = Swarm::ParseMix(args.at("--mix"));
  if (!mix) return Usage();
  options.mix = *mix;
  if (args.count("--spoof-conn")) options.spoofConnectionId = args.at("--spoof-conn");

  Swarm swarm(options);
  const auto records = swarm.Run();
  if (records.empty()) {
    std::cout << nlohmann::json{{"event", "error"}, {"error", "address refused"}}.dump()
              << std::endl;
    return 1;
  }
  for (const std::string& line : Swarm::Summary(records)) std::cout << line << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::map<std::string, std::string> args;
  const std::string command = argv[1];
  if (command == "lan") {
    if (!ParseArgs(argc, argv, {"--no-hello"}, args)) return Usage();
    return Lan(args);
  }
  if (command == "swarm") {
    if (!ParseArgs(argc, argv, {}, args)) return Usage();
    return RunSwarm(args);
  }
  return Usage();
}
