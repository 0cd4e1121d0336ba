// The peer connections server with its own connections on the real engines: the zrtc library's
// and the older stack's. These tests leave the zrtc log bridge alive for the rest of the process,
// so they run in a process of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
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
    server_->messageRunner.SetThread(&thread_);
    server_->SetIdentity(certificate, key);
    server_->iceTransportsType = webrtc::PeerConnectionInterface::kHostOnly;
  }
  ~PeerConnectionsServerConnectionsTest() override {
    for (RtcPeerInterface* connection : server_->GetPeerConnections()) {
      connection->Close(Reason::NoError);
    }
    // A connection that closes is erased one task later; one that never made its stack
    // connection goes with the server.
    PumpUntil([&] { return server_->GetPeerConnections().empty(); });
    server_.reset();
    PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::PeerConnection, 0, 20000));
  }

  // Serves the thread until `done` holds; false after `ms`.
  template <typename F>
  bool PumpUntil(F done, int ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      thread_.ProcessMessages(10);
    }
    return true;
  }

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
    if (type == RtcPeerInterface::PeerSignalDescription) ++answers;
  });

  const std::string zrtcOffer = ViewerLink::Description("offer", zrtcViewer.CreateOffer(), true);
  server_->OnPeerSignal("viewer", "conn-zrtc", zrtcOffer);
  server_->OnPeerSignal("viewer", "conn-legacy",
                        ViewerLink::Description("offer", legacyViewer.CreateOffer(), false));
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
  EXPECT_EQ(server_->GetPeerConnections().size(), 2u);
  EXPECT_EQ(Find("conn-zrtc"), zrtc);
}

}  // namespace
}  // namespace zarn
