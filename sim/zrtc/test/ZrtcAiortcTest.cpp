/*
 * Runs the host's WebRTC side against an outside aiortc viewer started as a Python child process.
 * The viewer's offer comes in as a JSON line on a pipe, the host answers it, and the two then
 * exchange data channel messages while a second thread feeds video frames to the encoder. At the
 * end the script reports how many messages it echoed and how many frames it counted, and the test
 * compares these with its own figures. The order matters: offer, answer with a candidate in it,
 * connection, channel, then the closing message.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "VpxTestEncoder.h"
#include "ZrtcHost.h"
#include "ZrtcVideoSender.h"

extern char** environ;

namespace {

using nlohmann::json;
using zrtctest::Host;

// The outside viewer script run under the system python3, talking JSON lines on its pipes.
class Script {
 public:
  bool Start() {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the child except for the two duplicated onto 0 and
    // 1. Had the child inherited the write end of its own input, it would not see end of file when
    // the parent closes its end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"/usr/bin/python3", ZRTC_AIORTC_VIEWER, nullptr};
    const int rc =
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so that a read here reports end of file once the script
    // has exited.
    close(in[0]);
    close(out[1]);
    toScript_ = in[1];
    fromScript_ = out[0];
    return rc == 0;
  }
  ~Script() {
    if (toScript_ >= 0) close(toScript_);
    if (fromScript_ >= 0) close(fromScript_);
    if (pid_ > 0) {
      // Closing the pipes may not end the script, so it is also told to terminate. The wait then
      // reaps it and leaves no zombie behind.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Write(const json& message) {
    const std::string line = message.dump() + "\n";
    ASSERT_EQ(write(toScript_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next line as JSON, or null after `ms` without one.
  json Read(int ms) {
    while (true) {
      // One read can bring half a line or several, so a buffered line is served before polling,
      // and what follows it stays for the next call.
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        // With exceptions off, bad JSON gives a discarded value, which fails the callers'
        // is_object() check just as null does.
        return json::parse(line, nullptr, false);
      }
      pollfd p{fromScript_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = read(fromScript_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, n);
    }
  }

 private:
  pid_t pid_ = -1;
  int toScript_ = -1;
  int fromScript_ = -1;
  std::string buffer_;
};

bool AiortcInstalled() {
  return std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") == 0;
}

TEST(ZrtcAiortc, OfferAnsweredRtcEchoesAndVp8FramesDecoded) {
  if (!AiortcInstalled()) {
    GTEST_SKIP() << "python3-aiortc is not installed";
  }
  {
    zrtctest::VpxEncoderFactory encoders;
    Host host(encoders.handle());
    zrtctest::VideoSender sender(host.factory);
    bool added = false;
    // Must be set before Answer is called. The flag shows afterwards that the hook ran and that
    // the track was added.
    host.beforeAnswer = [&] { added = sender.AddTo(host.pc); };
    Script script;
    ASSERT_TRUE(script.Start());
    json offer = script.Read(20000);
    ASSERT_TRUE(offer.is_object()) << "no offer from the script";
    ASSERT_EQ(offer["type"], "offer");
    const std::string offerSdp = offer["sdp"];
    EXPECT_NE(offerSdp.find("127.0.0.1"), std::string::npos) << offerSdp;

    ASSERT_FALSE(host.Answer(offerSdp).empty());
    ASSERT_TRUE(added);
    // aiortc does not wait for trickled candidates: it gets the answer with the first ones in.
    ASSERT_TRUE(host.candidateArrived.Wait());
    ZRTC_SessionDescriptionOpaque* local = ZRTC_PeerConnection_GetLocalDescription(host.pc);
    ASSERT_NE(local, nullptr);
    // The description is read again here because it has gained the candidate since; Answer's own
    // result is checked just for being non-empty.
    const std::string answerSdp = zrtc::sim::Take(ZRTC_SessionDescription_GetSDP(local));
    ZRTC_Object_Release(local);
    ASSERT_NE(answerSdp.find("a=candidate:"), std::string::npos) << answerSdp;
    script.Write({{"type", "answer"}, {"sdp", answerSdp}});

    ASSERT_TRUE(host.connected.Wait(5000));
    // Frames every 25 ms while the channel echoes: at least three seconds, and on a busy machine
    // on until 90 have been encoded (at most 30 s), so the count below checks decoding, not the
    // machine's load.
    zrtctest::Event stop;
    std::thread feed([&] {
      const auto start = std::chrono::steady_clock::now();
      const auto enough = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed >= std::chrono::seconds(30)) return true;
        return elapsed >= std::chrono::seconds(3) && encoders.counters().encodedFrames >= 90;
      };
      while (!enough() && !stop.Wait(25)) sender.DeliverNext();
    });
    // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
    // ends the process. Declared after both the event and the thread, this guard runs before
    // either is destroyed.
    struct JoinFeed {
      zrtctest::Event& stop;
      std::thread& feed;
      ~JoinFeed() {
        stop.Set();
        if (feed.joinable()) feed.join();
      }
    } joinFeed{stop, feed};
    ASSERT_TRUE(host.channelArrived.Wait());
    // Sending waits for the channel to open on our side.
    struct Open {
      zrtctest::Event open;
    } open;
    void* stateRegistration = ZRTC_AddCallback_DataChannel_OnStateChange(
        host.channel, &open, [](void* context, int state) {
          if (state == 1) static_cast<Open*>(context)->open.Set();
        });
    // The state is read after the callback is registered, so an opening between the two steps is
    // not missed.
    if (ZRTC_DataChannel_GetState(host.channel) != 1) {
      ASSERT_TRUE(open.open.Wait());
    }
    constexpr int kMessages = 100;
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(zrtctest::Send(host.channel, "echo " + std::to_string(i)));
    }
    ASSERT_TRUE(host.WaitMessages(kMessages, 5000));
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_EQ(host.messages[i], "echo " + std::to_string(i));
    }
    // The callback holds a pointer to a local, so its registration goes before that local does.
    ZRTC_Object_Release(stateRegistration);

    feed.join();  // the frames are out
    script.Write({{"type", "done"}});
    json result = script.Read(10000);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["echoed"], kMessages);
    // The bound of 60 leaves room for a third of the 90 encoded frames to be lost or still
    // undecoded.
    EXPECT_GE(result["frames"].get<int>(), 60)
        << "encoded " << encoders.counters().encodedFrames << " of " << sender.delivered;
  }
  // Counted outside the block, once the host, sender and script are destroyed.
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0));
}

}  // namespace
