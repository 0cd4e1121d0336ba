#pragma once

// Test support: carries the signalling envelopes (delimited PeerConnectionMesg) between a host
// peer connection and a viewer that speaks plain SDP: the library's in-process viewer or an
// outside one. What the connection sends is decoded and handed to the viewer end; what the
// viewer produces is wrapped as the viewer's messages and handed to the connection on its
// runner.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"
#include "zrtc/ZrtcSim.h"

extern "C" char** environ;

namespace zarn::test {

// What ViewerLink needs of a viewer.
class ViewerEnd {
 public:
  virtual ~ViewerEnd() = default;
  // Answers the host's offer; empty when it cannot.
  virtual std::string Answer(const std::string& offerSdp) = 0;
  virtual bool SetAnswer(const std::string& answerSdp) = 0;
  virtual bool AddCandidate(const std::string& mid, int index, const std::string& line) = 0;
};

class InProcessViewerEnd : public ViewerEnd {
 public:
  explicit InProcessViewerEnd(zrtc::sim::Viewer& viewer) : viewer_(viewer) {}
  std::string Answer(const std::string& offerSdp) override { return viewer_.Answer(offerSdp); }
  bool SetAnswer(const std::string& sdp) override { return viewer_.SetAnswer(sdp); }
  bool AddCandidate(const std::string& mid, int index, const std::string& line) override {
    return viewer_.AddCandidate(mid, index, line);
  }

 private:
  zrtc::sim::Viewer& viewer_;
};

// The outside viewer on aiortc (sim/zrtc/test/aiortc_viewer.py under the system python3), talking
// JSON lines on its pipes. It offers once and takes the answer with at least one candidate in it,
// so the answer is held back until the host's first candidate. It answers the host's later
// offers (the host renegotiating to add its tracks): the test hands them over with Write as
// {"type": "offer"} lines and passes the viewer's {"type": "answer"} lines back to the host.
class AiortcViewerEnd : public ViewerEnd {
 public:
  static bool Installed() {
    return std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") == 0;
  }

  // `args` follow the script on its command line.
  bool Start(const char* script, const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<const char*> argv = {"/usr/bin/python3", script};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const int rc =
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toScript_ = in[1];
    fromScript_ = out[0];
    return rc == 0;
  }
  ~AiortcViewerEnd() override {
    if (toScript_ >= 0) close(toScript_);
    if (fromScript_ >= 0) close(fromScript_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The next line as JSON, or null after `ms` without one.
  nlohmann::json Read(int ms) {
    while (true) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        const std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return nlohmann::json::parse(line, nullptr, false);
      }
      pollfd p{fromScript_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = read(fromScript_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool Write(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    return write(toScript_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  std::string Answer(const std::string&) override { return {}; }
  bool SetAnswer(const std::string& sdp) override {
    answer_ = sdp;
    return true;
  }
  bool AddCandidate(const std::string& mid, int index, const std::string& line) override {
    if (!answered_ && !answer_.empty()) {
      const std::string section = "a=mid:" + mid + "\r\n";
      const size_t at = answer_.find(section);
      if (at == std::string::npos) return false;
      answer_.insert(at + section.size(), "a=" + line + "\r\n");
      answered_ = true;
      return Write({{"type", "answer"}, {"sdp", answer_}});
    }
    return Write({{"type", "candidate"}, {"mid", mid}, {"index", index}, {"candidate", line}});
  }

 private:
  pid_t pid_ = -1;
  int toScript_ = -1;
  int fromScript_ = -1;
  std::string buffer_;
  std::string answer_;
  bool answered_ = false;
};

class ViewerLink {
 public:
  struct Sent {
    RtcPeerInterface::PeerSignalType type;
    std::string peerId;
    connect::PeerConnectionMesg message;
  };

  ViewerLink(RtcPeerInterface& connection, ViewerEnd& viewer, std::string peerId = "viewer")
      : connection_(connection), viewer_(viewer), peerId_(std::move(peerId)) {
    connections_.Add(
        connection_.outgoingSignal.connect(SignalConnections::SameThreadWithLifetimeCheck(
            connections_, [this](RtcPeerInterface::PeerSignalType type, const std::string& peer,
                                 const std::string& bytes) { OnOutgoing(type, peer, bytes); })));
  }
  ~ViewerLink() { connections_.DisconnectAll(true); }

  // The delimited form of a message.
  static std::string Encode(const connect::PeerConnectionMesg& message) {
    return DelimitedMessageBytes(message);
  }
  static bool Decode(const std::string& bytes, connect::PeerConnectionMesg& message) {
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 static_cast<int>(bytes.size()));
    uint32_t size = 0;
    if (!input.ReadVarint32(&size)) return false;
    input.PushLimit(static_cast<int>(size));
    return message.ParseFromCodedStream(&input);
  }
  static std::string Description(const std::string& type, const std::string& sdp,
                                 bool rtcv2 = true) {
    connect::PeerConnectionMesg message;
    message.mutable_sdp()->set_type(type);
    message.mutable_sdp()->set_sdp(sdp);
    message.mutable_sdp()->set_rtcv2(rtcv2);
    return Encode(message);
  }
  static std::string Candidate(const std::string& mid, int index, const std::string& line) {
    connect::PeerConnectionMesg message;
    message.mutable_ice_candidate()->set_candidate(line);
    message.mutable_ice_candidate()->set_sdp_mid(mid);
    message.mutable_ice_candidate()->set_sdp_mline_index(index);
    return Encode(message);
  }
  static std::string CloseMessage(connect::PeerConnectionCloseMesg_CloseReason reason) {
    connect::PeerConnectionMesg message;
    message.mutable_close()->set_reason(reason);
    return Encode(message);
  }

  // Hands the viewer's offer to the connection at once (call on the connection's runner).
  void Offer(const std::string& offerSdp) { Deliver(Description("offer", offerSdp)); }
  void Deliver(const std::string& bytes) { connection_.OnReceivedSignalFromPeer(peerId_, bytes); }

  const std::vector<Sent>& sent() const { return sent_; }
  size_t Count(RtcPeerInterface::PeerSignalType type) const {
    size_t n = 0;
    for (const Sent& s : sent_) n += s.type == type ? 1 : 0;
    return n;
  }
  // Whether every description the viewer end took was applied.
  bool ok() const { return ok_; }
  // When false, messages are recorded but not passed on.
  void SetForwarding(bool on) { forwarding_ = on; }

 private:
  void OnOutgoing(RtcPeerInterface::PeerSignalType type, const std::string& peer,
                  const std::string& bytes) {
    Sent sent{type, peer, {}};
    if (!Decode(bytes, sent.message)) ok_ = false;
    sent_.push_back(sent);
    if (!forwarding_) return;
    const connect::PeerConnectionMesg& message = sent_.back().message;
    if (message.has_sdp()) {
      if (message.sdp().type() == "offer") {
        // The host renegotiates: the viewer's answer goes back on the runner, after this call.
        const std::string answer = viewer_.Answer(message.sdp().sdp());
        if (answer.empty()) {
          ok_ = false;
          return;
        }
        const std::string reply = Description("answer", answer);
        connection_.GetRunner()->RunAsyncTracked(
            [this, reply] { Deliver(reply); },
            std::weak_ptr<SignalConnections::ControlBlock>(connections_.GetToken()));
      } else if (!viewer_.SetAnswer(message.sdp().sdp())) {
        ok_ = false;
      }
    }
    if (message.has_ice_candidate()) {
      viewer_.AddCandidate(message.ice_candidate().sdp_mid(),
                           message.ice_candidate().sdp_mline_index(),
                           message.ice_candidate().candidate());
    }
  }

  RtcPeerInterface& connection_;
  ViewerEnd& viewer_;
  std::string peerId_;
  std::vector<Sent> sent_;
  bool ok_ = true;
  bool forwarding_ = true;
  SignalConnections connections_;
};

}  // namespace zarn::test
