// The peer connections server with its own connections on the real engines: the zrtc library's
// and the older stack's. These tests leave the zrtc log bridge alive for the rest of the process,
// so they run in a process of their own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtc/Thread.h"
#include "zarn/base/Logger.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/protocol/rtc/peer/PeerConnectionsServer.h"
#include "zarn/protocol/rtc/peer/testing/ViewerLink.h"
#include "zrtc/ZrtcSim.h"

namespace zarn {
namespace {

using test::ViewerLink;
using Reason = connect::PeerConnectionCloseMesg;

// The function-local static keeps the rtc::Thread of whichever thread calls this first, reusing
// one that is already attached and wrapping the thread otherwise. Later fixtures get the same
// object, so the tests have to run on that same thread.
rtc::Thread& TestThread() {
  static rtc::Thread* thread = [] {
    rtc::Thread* current = rtc::Thread::Current();
    return current ? current : rtc::ThreadManager::Instance()->WrapCurrentThread();
  }();
  return *thread;
}

class PeerConnectionsServerConnectionsTest : public ::testing::Test {
 protected:
  PeerConnectionsServerConnectionsTest() : thread_(TestThread()) {
    std::string certificate;
    std::string key;
    EXPECT_TRUE(PeerConnectionsServer::GenerateIdentity(&certificate, &key));
    server_ = std::make_unique<PeerConnectionsServer>(log_);
    // Thread, identity and transport type are set before a test sends its first signal, because
    // connections are created inside OnPeerSignal.
    server_->messageRunner.SetThread(&thread_);
    server_->SetIdentity(certificate, key);
    server_->iceTransportsType = webrtc::PeerConnectionInterface::kHostOnly;
  }
  ~PeerConnectionsServerConnectionsTest() override {
    // The tests' slots capture their locals, which are gone by now; closing still signals.
    server_->peerSignal.disconnect_all();
    for (RtcPeerInterface* connection : server_->GetPeerConnections()) {
      connection->Close(Reason::NoError);
    }
    // A connection that closes is erased one task later; one that never made its stack
    // connection goes with the server.
    PumpUntil([&] { return server_->GetPeerConnections().empty(); });
    server_.reset();
    // The condition never holds, so this serves the thread for the full 200 ms and lets tasks
    // still queued after the server's destruction run; nothing else serves this thread.
    PumpUntil([] { return false; }, 200);
    // The zrtc objects may go away later than the server, so the fixture waits for their count to
    // reach zero and fails the test if it does not.
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::PeerConnection, 0, 20000));
  }

  // Serves the thread until `done` holds; false after `ms`.
  template <typename F>
  bool PumpUntil(F done, int ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the deadline, so one that already holds succeeds even when
    // time is up. Each round serves messages for about 10 ms, so a slow handler can overrun `ms`.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      thread_.ProcessMessages(10);
    }
    return true;
  }

  // The pointer is borrowed from the server, and null when no connection has the id. Do not keep
  // it across a close, since a later pump may run the task that erases the connection.
  RtcPeerInterface* Find(const std::string& id) {
    for (RtcPeerInterface* connection : server_->GetPeerConnections()) {
      if (connection->GetConnectionId() == id) return connection;
    }
    return nullptr;
  }

  rtc::Thread& thread_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::unique_ptr<PeerConnectionsServer> server_;
};

TEST_F(PeerConnectionsServerConnectionsTest, TheOffersZrtcFlagChoosesTheConnectionAndIdsAreKept) {
  zrtc::sim::ViewerOptions options;
  options.channels = "rtc";
  zrtc::sim::Viewer zrtcViewer(options);
  zrtc::sim::Viewer legacyViewer(options);
  ASSERT_TRUE(zrtcViewer.valid());
  ASSERT_TRUE(legacyViewer.valid());
  int answers = 0;
  server_->peerSignal.connect([&](RtcPeerInterface::PeerSignalType type, const std::string&,
                                  const std::string&, const std::string&, const std::string&) {
    // Candidates go out through the same signal, so only descriptions are counted as answers.
    if (type == RtcPeerInterface::PeerSignalDescription) ++answers;
  });

  const std::string zrtcOffer = ViewerLink::Description("offer", zrtcViewer.CreateOffer(), true);
  server_->OnPeerSignal("viewer", "conn-zrtc", zrtcOffer);
  server_->OnPeerSignal("viewer", "conn-legacy",
                        ViewerLink::Description("offer", legacyViewer.CreateOffer(), false));
  // No pumping is needed before the lookup: OnPeerSignal creates the connection before it returns,
  // and only the answer comes later.
  RtcPeerInterface* zrtc = Find("conn-zrtc");
  RtcPeerInterface* legacy = Find("conn-legacy");
  ASSERT_NE(zrtc, nullptr);
  ASSERT_NE(legacy, nullptr);
  EXPECT_TRUE(zrtc->IsZrtcConnection());
  EXPECT_FALSE(legacy->IsZrtcConnection());
  // Both are real connections: each answers its offer.
  EXPECT_TRUE(PumpUntil([&] { return answers >= 2; })) << answers;

  // The same id again reaches the connection it already has.
  server_->OnPeerSignal("viewer", "conn-zrtc", zrtcOffer);
  // Both checks are needed: a connection replaced under the same id would also leave the count at
  // two, but the pointer would differ.
  EXPECT_EQ(server_->GetPeerConnections().size(), 2u);
  EXPECT_EQ(Find("conn-zrtc"), zrtc);
}

// A loopback TCP server that sends back what each accepted connection sends, one connection at
// a time, on a thread of its own.
class EchoServer {
 public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one, and getsockname then writes it back into
    // `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // On failure port_ stays 0 and no thread starts; the test checks port() before it goes on.
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    // The order matters: the flag ends Serve, the join waits for it, and only then is the listener
    // closed, so the thread never polls a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }

 private:
  bool Ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      // The 50 ms limit bounds how long a stop goes unnoticed. A hang-up also counts as ready, and
      // the read that follows then ends the connection.
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Serve() {
    while (Ready(listener_)) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char buffer[65536];
      while (Ready(client)) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        // A write may take only part of the data. If 65536 bytes were read and 40000 written, the
        // next round sends the remaining 25536 from buffer + 40000.
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = write(client, buffer + sent, static_cast<size_t>(n - sent));
          if (w <= 0) break;
          sent += w;
        }
      }
      close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on one thread while Serve reads it on another.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(PeerConnectionsServerConnectionsTest, AnAiortcViewersRdpChannelTunnelsToTheLocalPort) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  EchoServer echo;
  ASSERT_NE(echo.port(), 0);
  ConnectServerInfo rdp;
  rdp.name = "rdp";
  rdp.protocol = "rdp";
  rdp.address = "127.0.0.1";
  rdp.port = echo.port();
  // The tunnel list and the wider transport setting below must be in place before the offer
  // creates the connection.
  server_->SetTunnels({rdp});
  server_->iceTransportsType = webrtc::PeerConnectionInterface::kAll;

  std::vector<connect::PeerConnectionMesg> sent;
  server_->peerSignal.connect([&](RtcPeerInterface::PeerSignalType, const std::string&,
                                  const std::string&, const std::string& bytes,
                                  const std::string&) {
    connect::PeerConnectionMesg message;
    if (ViewerLink::Decode(bytes, message)) sent.push_back(message);
  });

  // 4 MiB is 64 times the echo server's buffer, so the data has to cross the tunnel in many
  // pieces, in both directions.
  constexpr int kBytes = 4 * 1024 * 1024;
  test::AiortcViewerEnd viewer;
  ASSERT_TRUE(viewer.Start(ZARN_AIORTC_TUNNEL_VIEWER, {"rdp", std::to_string(kBytes)}));
  const nlohmann::json offer = viewer.Read(30000);
  ASSERT_TRUE(offer.is_object());
  ASSERT_EQ(offer.value("type", ""), "offer");
  // No zrtc flag: the older stack's connection.
  server_->OnPeerSignal("aiortc", "conn-rdp",
                        ViewerLink::Description("offer", offer.value("sdp", ""), false));
  RtcPeerInterface* connection = Find("conn-rdp");
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->IsZrtcConnection());
  ASSERT_TRUE(PumpUntil([&] { return !sent.empty(); }));
  // The answer must be the first message out; the candidate loop below relies on that by starting
  // at index 1.
  ASSERT_EQ(sent[0].sdp().type(), "answer");
  ASSERT_TRUE(viewer.Write({{"type", "answer"}, {"sdp", sent[0].sdp().sdp()}}));

  nlohmann::json result;
  size_t forwarded = 1;
  const bool done = PumpUntil(
      [&] {
        // `forwarded` lives outside the lambda and `sent` grows while the thread is pumped, so
        // each call goes on where the last stopped and passes each candidate once.
        for (; forwarded < sent.size(); ++forwarded) {
          const auto& c = sent[forwarded].ice_candidate();
          // A message without a candidate reads as an empty string here, the protobuf default, and
          // is skipped.
          if (c.candidate().empty()) continue;
          viewer.Write({{"type", "candidate"},
                        {"mid", c.sdp_mid()},
                        {"index", c.sdp_mline_index()},
                        {"candidate", c.candidate()}});
        }
        // A zero wait keeps the thread free to serve the connection; anything but an object means
        // the result is not there yet.
        result = viewer.Read(0);
        return result.is_object();
      },
      120000);
  ASSERT_TRUE(done);
  EXPECT_EQ(result.value("type", ""), "result");
  // The defaults 0 and false make a missing field fail the check.
  EXPECT_EQ(result.value("bytes", 0), kBytes);
  EXPECT_TRUE(result.value("intact", false)) << result.dump();
}

}  // namespace
}  // namespace zarn
