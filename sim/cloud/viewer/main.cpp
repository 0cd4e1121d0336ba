// zarn-sim-viewer: the test viewer as a program. JSON lines out; the exit code says whether the
// expectation held (0), it did not (1), or the command line was wrong (2).
//
//   lan --link 'zarn://host:port/?...SSLFingerprint=...' | --addr HOST:PORT [--fingerprint F]
//       [--no-hello] [--conn ID] [--offer DATA] [--expect server-hello|answer] [--timeout-ms N]
//       (the connection id is a fresh "lan-viewer-" one for each run unless --conn names one)
//   lan ... --until STEP [--auth A] [--legacy] [--code C] [--stay-ms N] [--offer-audio]
//       [--frames N] [--save-frame PATH] [--prefer-codec MIME] [--input]
//       [--virtual-displays N] [--counter-log PATH] [--usb mouse|FILE] [--audio-out FILE]: the
//       viewer steps (below) on the LAN
//   cloud --server HOST:PORT [--tls --ca FILE] (--email E [--web HOST:PORT] | --token T)
//         [--host ID] [--code C] [--auth anonymous|interactive|pass:USER:PASSWORD] [--legacy]
//         [--until STEP] [--stay-ms N] [--conn ID] [--timeout-ms N] [--offer-audio] [--frames N]
//         [--save-frame PATH] [--prefer-codec MIME] [--input] [--virtual-displays N]
//         [--counter-log PATH] [--usb mouse|FILE] [--audio-out FILE]
//       signs on as the account (a token for --email comes from the stand-in's control port,
//       default port 3000 of the server's host), takes the device --host or the first one its
//       presence shows, and runs the viewer steps through the signalling service with an
//       aiortc peer: offer, answer, ice, rtc, peerInfo, logon, desktop, video (--until, default
//       logon, names the last; --stay-ms keeps the connection that long after it). One JSON line
//       per step; a failure names the step it stopped at ("stay" when the session was lost while
//       the viewer stayed: the host closed it, ICE failed, the "rtc" channel closed, the host's
//       LAN connection ended or the host sent nothing for 90 s), and the exit code is then 1.
//       An offer the host refuses is answered with a close message, printed with its reason.
//       An error the host sends is printed with its code and, when the person at the host
//       refused the viewer, their answer ("interactiveResult": "Reject", "Timeout", ...).
//       The connection id is a fresh "cloud-viewer-" one for each run unless --conn names one.
//       --offer-audio: the offer also sends and receives audio, as a viewer with a microphone does.
//       The "video" step waits for
//       --frames decoded frames (default 1) and reports their rate and size; --save-frame keeps
//       the last decoded frame in PATH while the viewer runs (a PNG for a ".png" path, else its
//       I420 planes). --prefer-codec (e.g. video/H264) lists that video codec first in the
//       viewer's descriptions; the "video" step names the codec the frames were decoded with.
//       --input: once the "video" step is reached the viewer types, clicks and offers its
//       clipboard text ({"event":"inputSent"}), and fetches the host's clipboard text when the
//       host announces one; every clipboard message of the host is printed ({"event":
//       "clipboard"}).
//       --mouse-stdin: each line of standard input "down X Y", "up X Y" (the left button) or
//       "move X Y" goes to the host as a mouse event once the "rtc" channel is open, and is
//       printed ({"event":"mouseSent","command":...}).
//       Every presenter-mode message of the host is printed ({"event": "multiPartner", with
//       "partnerInit" (the viewer's partner id), "partnerJoined" (the partners), "partnerLeft"
//       or "partnerInput", which names the button and whether it went down for a relayed
//       button)}).
//       --virtual-displays N: once the desktop stream is there, the viewer asks for N virtual
//       displays (1280 x 720 at 60 Hz) and prints the host's display reports ("virtualDisplays":
//       their availability; "displayConfig": the host's displays).
//       --counter-log appends the time of the offer and of each decoded frame, with the counter
//       its band shows, to PATH (see sim/host/testing/CounterBand.h).
//       --audio-out FILE: the desktop stream is asked for with its audio, and the audio track
//       received is recorded to FILE as WAV (16-bit, at the track's rate and channels; what the
//       host did not send within the track's timeline is written as silence).
//       --usb mouse|FILE: the viewer redirects a USB device to the host: once the host says its
//       USB server is ready ({"event":"usb","ready":true}; a viewer the host gives no input
//       right hears {"event":"usb","ready":false,"unavailable":N}) it plugs the device in
//       ({"event":"usbPlugged"}), answers each control request of its class ({"event":
//       "usbControl"}), sends its interrupt IN reports ({"event":"usbReportsSent"}) and, as it
//       leaves, unplugs it ({"event":"usbUnplugged"}). "mouse" is a three-button wheel mouse
//       (viewer/UsbDevice.h); FILE a JSON description of the device in that header's form.
//   swarm --addr HOST:PORT [--count N] [--ramp N/s] --mix KIND:WEIGHT,... [--spoof-conn ID]
//         [--lifetime-ms N] [--slow-hello-step-ms N]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include <httplib.h>

#include "viewer/CloudSignalling.h"
#include "viewer/LanSignalling.h"
#include "viewer/Swarm.h"
#include "viewer/UsbDevice.h"
#include "viewer/ViewerSteps.h"

namespace {

using cloud::viewer::CloudSignalling;
using cloud::viewer::CloudSignallingOptions;
using cloud::viewer::LanSignalling;
using cloud::viewer::LanSignallingOptions;
using cloud::viewer::Swarm;
using cloud::viewer::SwarmOptions;

using cloud::viewer::ViewerSteps;
using cloud::viewer::ViewerStepsOptions;

int Usage() {
  std::fprintf(stderr,
               "usage: zarn-sim-viewer lan (--link L | --addr HOST:PORT [--fingerprint F]) "
               "[--no-hello] [--conn ID] [--offer DATA] [--expect server-hello|answer] "
               "[--timeout-ms N] [--until STEP [--auth A] [--legacy] [--code C] [--stay-ms N] "
               "[--offer-audio] [--frames N] [--save-frame PATH] [--prefer-codec MIME] [--input]"
               " [--mouse-stdin] [--virtual-displays N] [--counter-log PATH] [--usb mouse|FILE]"
               " [--audio-out FILE]]\n"
               "       zarn-sim-viewer cloud --server HOST:PORT [--tls --ca FILE] "
               "(--email E [--web HOST:PORT] | --token T) [--host ID] [--code C] "
               "[--auth anonymous|interactive|pass:USER:PASSWORD] [--legacy] [--until STEP] "
               "[--stay-ms N] [--conn ID] [--timeout-ms N] [--offer-audio] [--frames N] "
               "[--save-frame PATH] [--prefer-codec MIME] [--input] [--mouse-stdin]"
               " [--virtual-displays N] [--counter-log PATH] [--usb mouse|FILE] [--audio-out FILE]\n"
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

// The viewer steps' options from the command line; false when one is wrong.
bool StepsOptions(const std::map<std::string, std::string>& args, long timeout,
                  ViewerStepsOptions& options) {
  options.rtcv2 = !args.count("--legacy");
  options.offerAudio = args.count("--offer-audio") > 0;
  options.timeout = std::chrono::milliseconds(timeout);
  if (args.count("--until")) options.until = args.at("--until");
  if (!ViewerSteps::IsStep(options.until)) return false;
  if (args.count("--auth")) options.auth = args.at("--auth");
  long stay = 0;
  if (!ToInt(args, "--stay-ms", stay)) return false;
  options.stay = std::chrono::milliseconds(stay);
  long frames = 1;
  if (!ToInt(args, "--frames", frames) || frames < 1) return false;
  options.minFrames = static_cast<int>(frames);
  if (args.count("--save-frame")) options.saveFrame = args.at("--save-frame");
  if (args.count("--prefer-codec")) options.preferCodec = args.at("--prefer-codec");
  options.input = args.count("--input") > 0;
  options.mouseFromStdin = args.count("--mouse-stdin") > 0;
  long displays = 0;
  if (!ToInt(args, "--virtual-displays", displays) || displays > 8) return false;
  options.virtualDisplays = static_cast<int>(displays);
  if (args.count("--counter-log")) options.counterLog = args.at("--counter-log");
  if (args.count("--audio-out")) options.audioOut = args.at("--audio-out");
  if (args.count("--usb")) {
    std::string error;
    options.usbDevice = cloud::viewer::LoadUsbDevice(args.at("--usb"), error);
    if (!options.usbDevice) {
      std::fprintf(stderr, "--usb: %s\n", error.c_str());
      return false;
    }
  }
  return options.auth == "anonymous" || options.auth == "interactive" ||
         options.auth.rfind("pass:", 0) == 0;
}

// A connection id of its own for each run: the host refuses an offer for a connection id that
// another viewer's session holds, so a second run must not reuse the first one's.
std::string FreshConnectionId(const std::string& prefix) {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string id = prefix + "-";
  for (int i = 0; i < 12; ++i) id += kHex[random() % 16];
  return id;
}

void PrintError(const std::string& error) {
  std::cout << nlohmann::json{{"event", "error"}, {"error", error}}.dump() << std::endl;
}

int Cloud(const std::map<std::string, std::string>& args) {
  CloudSignallingOptions options;
  if (!args.count("--server") || !SplitAddress(args.at("--server"), options.host, options.port)) {
    return Usage();
  }
  options.tls = args.count("--tls") > 0;
  if (args.count("--ca")) options.caFile = args.at("--ca");
  if (options.tls && options.caFile.empty()) return Usage();
  long timeout = 60000;
  ViewerStepsOptions stepsOptions;
  if (!ToInt(args, "--timeout-ms", timeout) || !StepsOptions(args, timeout, stepsOptions))
    return Usage();
  if (args.count("--token") == args.count("--email")) return Usage();
  if (args.count("--token")) {
    options.tokens = {args.at("--token")};
  } else {
    // The stand-in issues account tokens on its control port.
    std::string webHost = options.host;
    uint16_t webPort = 3000;
    if (args.count("--web") && !SplitAddress(args.at("--web"), webHost, webPort)) return Usage();
    httplib::Client web(webHost, webPort);
    web.set_connection_timeout(std::chrono::seconds(10));
    const auto token =
        web.Get("/_sim/token", httplib::Params{{"email", args.at("--email")}}, httplib::Headers{});
    if (!token || token->status != 200) {
      PrintError("no account token for " + args.at("--email") + " from " + webHost + ":" +
                 std::to_string(webPort) +
                 (token ? " (" + std::to_string(token->status) + " " + token->body + ")" : ""));
      return 1;
    }
    options.tokens = {token->body};
  }
  const std::string connection =
      args.count("--conn") ? args.at("--conn") : FreshConnectionId("cloud-viewer");
  const std::string code = args.count("--code") ? args.at("--code") : "";

  CloudSignalling signalling(options);
  std::string device = args.count("--host") ? args.at("--host") : "";
  std::mutex deviceMutex;
  std::unique_ptr<ViewerSteps> steps;
  steps = std::make_unique<ViewerSteps>(
      stepsOptions,
      [&](const std::string& data) {
        std::lock_guard lock(deviceMutex);
        signalling.SendPeerSignal(device, connection, data, code);
      },
      std::cout);
  signalling.OnPeerSignal(
      [&](const std::string& sender, const zarn::connect::ConnectZarnMesgPeerSignal& signal) {
        {
          std::lock_guard lock(deviceMutex);
          if (sender != device || signal.connection_id() != connection) return;
        }
        steps->OnSignal(signal.data());
      });
  if (!signalling.Open(std::chrono::milliseconds(timeout))) {
    PrintError(signalling.Error());
    return 1;
  }
  if (!signalling.WaitForMessage(
          [](const zarn::connect::ConnectServerMesg& m) { return m.has_connected(); },
          std::chrono::milliseconds(timeout))) {
    PrintError(signalling.Ended() ? "the service closed the connection" : "not signed on");
    return 1;
  }
  std::cout << nlohmann::json{{"event", "signedOn"}}.dump() << std::endl;
  if (device.empty()) {
    // The first device online that shares the account (viewers are "v-" ids).
    std::string found;
    // Read from the messages themselves: the waiter holds the client's lock.
    signalling.WaitFor(
        [&](const std::vector<zarn::connect::ConnectServerMesg>& received) {
          std::map<std::string, bool> online;
          for (const auto& m : received) {
            if (m.has_presence()) online[m.presence().client_id()] = m.presence().online();
            if (m.has_presence_all_offline()) online.clear();
          }
          for (const auto& [id, isOnline] : online) {
            if (isOnline && id.rfind("v-", 0) != 0) {
              found = id;
              return true;
            }
          }
          return false;
        },
        std::chrono::milliseconds(std::min(timeout, 10000L)));
    if (found.empty()) {
      PrintError("no device of the account is online; name one with --host");
      return 1;
    }
    std::lock_guard lock(deviceMutex);
    device = found;
  }
  std::cout << nlohmann::json{{"event", "device"}, {"id", device}}.dump() << std::endl;
  const bool reached = steps->Run();
  signalling.Close();
  return reached ? 0 : 1;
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
  const std::string connection =
      args.count("--conn") ? args.at("--conn") : FreshConnectionId("lan-viewer");

  LanSignalling viewer(options);
  std::unique_ptr<ViewerSteps> steps;
  if (args.count("--until")) {
    ViewerStepsOptions stepsOptions;
    if (!StepsOptions(args, timeout, stepsOptions)) return Usage();
    const std::string code = args.count("--code") ? args.at("--code") : "";
    steps = std::make_unique<ViewerSteps>(
        stepsOptions,
        [&viewer, connection, code](const std::string& data) {
          viewer.SendPeerSignal(connection, data, code);
        },
        std::cout);
    viewer.OnPeerSignal([&steps, connection](const zarn::connect::ConnectZarnMesgPeerSignal& s) {
      if (s.connection_id() == connection) steps->OnSignal(s.data());
    });
    viewer.OnEnded([&steps](const std::string& why) {
      steps->OnRoadEnded("the host closed the LAN connection (" + why + ")");
    });
  }
  if (!viewer.Open(std::chrono::milliseconds(timeout))) {
    std::cout << nlohmann::json{{"event", "error"}, {"error", viewer.Error()}}.dump() << std::endl;
    return 1;
  }
  std::cout << nlohmann::json{{"event", "connected"}}.dump() << std::endl;
  if (steps) {
    const bool reached = steps->Run();
    viewer.Close();
    return reached ? 0 : 1;
  }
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
    if (!ParseArgs(argc, argv, {"--no-hello", "--legacy", "--offer-audio", "--input", "--mouse-stdin"}, args))
      return Usage();
    return Lan(args);
  }
  if (command == "cloud") {
    if (!ParseArgs(argc, argv, {"--tls", "--legacy", "--offer-audio", "--input", "--mouse-stdin"}, args))
      return Usage();
    return Cloud(args);
  }
  if (command == "swarm") {
    if (!ParseArgs(argc, argv, {}, args)) return Usage();
    return RunSwarm(args);
  }
  return Usage();
}
