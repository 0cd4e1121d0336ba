/*
 * Runs the message socket as a TLS server on its own I/O thread, against a blocking TLS client on
 * the test thread over loopback. Tests write raw frame bytes through the client; the socket's
 * listeners store the parsed messages and errors under mutex_ and set an event, which the test
 * waits for before it looks at the results. In the other direction, a test sends on the I/O thread
 * and reads the frame back from the client.
 */
#include "zarn/connect/cloud/AsyncSocketASIOProtobuff.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <mutex>

#include "cloud/FrameCodec.h"
#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunnerASIO.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/protocol/messages/lan.pb.h"

namespace zarn {
namespace {

using asio::ip::tcp;
using cloud::sim::FrameCodec;
using connect::ConnectLocalClientMesg;
using connect::ConnectLocalServerMesg;
using Socket = AsyncSocketASIOProtobuff<ConnectLocalClientMesg, ConnectLocalServerMesg>;

// Upper bound for each wait on an event, so that a message or error that never comes fails the
// test instead of hanging it.
const TimeVal kWait = TimeVal::FromMilliseconds(10000);

ConnectLocalClientMesg Signal(const std::string& connectionId) {
  ConnectLocalClientMesg message;
  message.mutable_peer_signal_after_hello()->set_connection_id(connectionId);
  return message;
}

class AsyncSocketASIOProtobuffTest : public ::testing::Test {
 protected:
  AsyncSocketASIOProtobuffTest() {
    // The lambda runs for the first fixture only; later ones in the process reuse its certificate
    // and key.
    static const auto identity = [] {
      CertificateHolder certificate;
      std::string key, der;
      EXPECT_TRUE(GenerateSelfSignedCertificate("zarn", certificate, key));
      certificate.GetDer(der);
      return std::make_pair(der, key);
    }();
    context_.use_certificate(asio::buffer(identity.first), asio::ssl::context::asn1);
    context_.use_private_key(asio::buffer(identity.second), asio::ssl::context::asn1);
    // The certificate is self-signed, so the client has no authority to check it against.
    client_context_.set_verify_mode(asio::ssl::verify_none);

    // Port 0 lets the system pick a free port. The client can connect before accept is called,
    // because the listening socket queues the connection; that is what lets one thread do both in
    // turn.
    tcp::acceptor acceptor(io_->io_context(), {asio::ip::address_v4::loopback(), 0});
    tls_.next_layer().connect(acceptor.local_endpoint());
    timeval timeout{10, 0};
    ::setsockopt(tls_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                 sizeof(timeout));
    // The socket belongs to its I/O thread, so it is created and started there. The listeners are
    // connected before the handshake starts, so no message or error can come before them. The
    // client's blocking handshake must stay outside this call, as the server side needs the I/O
    // thread to answer it.
    io_->RunSync([&] {
      socket_ = std::make_shared<Socket>(log_, acceptor.accept(), context_);
      socket_->Message.connect([this](ConnectLocalClientMesg& message) {
        std::lock_guard lock(mutex_);
        // Stored as a copy, because the socket reuses the message object for the next frame.
        received_.push_back(message);
        if (received_.size() >= expected_) got_.Set();
      });
      socket_->Error.connect([this](std::error_code error) {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
        failed_.Set();
      });
      socket_->StartServerHandshake();
    });
    tls_.handshake(asio::ssl::stream_base::client);
  }
  ~AsyncSocketASIOProtobuffTest() override {
    // Runs on the I/O thread while the mutex, vectors and events that the listeners use still
    // exist; members are destroyed only after this body.
    io_->RunSync([&] {
      socket_->Close();
      socket_.reset();
    });
  }

  void Write(const std::string& bytes) { asio::write(tls_, asio::buffer(bytes)); }
  // Waits for `count` messages in all.
  std::vector<ConnectLocalClientMesg> WaitForMessages(size_t count) {
    {
      // The count check and the Set or Reset share one lock with the listener, so a message cannot
      // arrive between them and have its Set undone. The lock is released before the wait, since
      // the listener needs it to store the message.
      std::lock_guard lock(mutex_);
      expected_ = count;
      // A message that met an earlier, smaller count may have set the event already.
      if (received_.size() >= count)
        got_.Set();
      else
        got_.Reset();
    }
    EXPECT_TRUE(got_.Wait(kWait, true));
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::error_code> Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // Reads one byte at a time until a whole frame is there, so that nothing of a following frame is
  // taken from the stream and lost with the local buffer.
  ConnectLocalServerMesg ReadServerMessage() {
    std::string input;
    char byte;
    for (;;) {
      const FrameCodec::Read frame = FrameCodec::Next(input);
      if (frame.status == FrameCodec::Status::Complete) {
        ConnectLocalServerMesg message;
        EXPECT_TRUE(message.ParseFromArray(frame.body.data(), int(frame.body.size())));
        return message;
      }
      asio::read(tls_, asio::buffer(&byte, 1));
      input += byte;
    }
  }

  // Declared ahead of the log component and the I/O thread, so it is constructed before them and
  // destroyed after them.
  test::ScopedLogCapture capture_;
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("pbtest", {});
  std::unique_ptr<ThreadRunnerASIO> io_ = ThreadRunnerASIO::Create("test.io");
  asio::ssl::context context_{asio::ssl::context::tls_server};
  asio::ssl::context client_context_{asio::ssl::context::tls_client};
  asio::io_context client_io_;
  // Must follow client_io_ and client_context_, which its initializer uses.
  asio::ssl::stream<tcp::socket> tls_{client_io_, client_context_};
  std::shared_ptr<Socket> socket_;
  std::mutex mutex_;
  size_t expected_ = 1;
  std::vector<ConnectLocalClientMesg> received_;
  std::vector<std::error_code> errors_;
  Event got_;
  Event failed_;
};

TEST_F(AsyncSocketASIOProtobuffTest, FramesInOneReadSplitFramesAndEmptyFrames) {
  Write(FrameCodec::TwoFrames(Signal("a"), Signal("b")));
  auto got = WaitForMessages(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].peer_signal_after_hello().connection_id(), "a");
  EXPECT_EQ(got[1].peer_signal_after_hello().connection_id(), "b");

  ConnectLocalClientMesg big = Signal("c");
  big.mutable_peer_signal_after_hello()->set_data(std::string(200, 'd'));  // two-byte prefix
  // Each byte is a write of its own, so the reader can meet the frame with half a prefix or part
  // of a body and must leave it in the buffer until the rest arrives.
  for (char byte : FrameCodec::Frame(big)) Write(std::string(1, byte));
  // A prefix of 0 makes a complete frame of one byte, which parses to an empty message and is
  // still emitted.
  Write(FrameCodec::ZeroLength());
  got = WaitForMessages(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].SerializeAsString(), big.SerializeAsString());
  EXPECT_EQ(got[3].ByteSizeLong(), 0u);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(AsyncSocketASIOProtobuffTest, UnparsableFrameIsSkippedAndTheNextReadInTheSamePass) {
  Write(FrameCodec::UnparsableThen(Signal("good")));
  const auto got = WaitForMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].peer_signal_after_hello().connection_id(), "good");
  // The bad frame comes first, so its log line has been written by the time the good message
  // arrives.
  EXPECT_TRUE(capture_->Contains("Unable to parse message from stream - skipping", "pbtest"));
  EXPECT_TRUE(Errors().empty());
}

// One bad prefix and the error it must raise; the name becomes part of the test's name, so it may
// hold only characters that googletest accepts there.
struct PrefixCase {
  const char* name;
  std::string bytes;
  InboundFrameError error;
};

class InboundPrefixTest : public AsyncSocketASIOProtobuffTest,
                          public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(InboundPrefixTest, ClosesTheConnection) {
  Write(GetParam().bytes);
  ASSERT_TRUE(failed_.Wait(kWait, false));
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0], MakeErrorCode(GetParam().error));
  char byte;
  std::error_code end;
  // The client sees the close as a failed read. The overload with an error code is used because
  // the other one would throw.
  tls_.read_some(asio::buffer(&byte, 1), end);
  EXPECT_TRUE(end);
}

// The first case sends a prefix and no body: 262145 is above the default limit of 262144, so it is
// refused before any body byte arrives. A prefix counts as malformed when its fifth byte still has
// the top bit set, as PeekInboundFrame reads no further.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, InboundPrefixTest,
    ::testing::Values(
        PrefixCase{"OneOverTheLimit", FrameCodec::Varint32(256 * 1024 + 1),
                   InboundFrameError::kFrameTooLarge},
        PrefixCase{"AllOnes", FrameCodec::PrefixAllOnes(), InboundFrameError::kFrameTooLarge},
        // Behind a good frame in the same write, so the check runs between frames too.
        PrefixCase{"SixBytesAfterAGoodFrame",
                   FrameCodec::Frame(Signal("ok")) + FrameCodec::SixByteVarint(),
                   InboundFrameError::kMalformedPrefix}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncSocketASIOProtobuffTest, FrameAtTheInboundLimitIsTaken) {
  ConnectLocalClientMesg message = Signal("limit");
  auto* data = message.mutable_peer_signal_after_hello()->mutable_data();
  // mutable_data() already makes the empty field count in the size, with a one-byte length.
  // Filling it grows two lengths from one byte to three, the field's own and that of the message
  // around it, hence the 4. The assertion below checks the sum.
  data->assign(256 * 1024 - message.ByteSizeLong() - 4, 'x');
  ASSERT_EQ(message.ByteSizeLong(), 256u * 1024);
  Write(FrameCodec::Frame(message));
  const auto got = WaitForMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].peer_signal_after_hello().connection_id(), "limit");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(AsyncSocketASIOProtobuffTest, OversizedOutboundIsDroppedAndLaterOnesStillGoOut) {
  ConnectLocalServerMesg huge;
  // The data alone is as large as the whole frame may be, so the field's overhead and the prefix
  // push it over the limit.
  huge.mutable_peer_signal()->set_data(std::string(Socket::kMaxOutboundFrame, 'x'));
  ConnectLocalServerMesg small;
  small.mutable_peer_signal()->set_connection_id("after");
  io_->RunSync([&] {
    socket_->Send(huge);
    socket_->Send(small);
  });
  // The first frame the client reads is already the small one, which shows that no part of the
  // huge one was sent.
  EXPECT_EQ(ReadServerMessage().peer_signal().connection_id(), "after");
  EXPECT_TRUE(capture_->Contains("Could not serialize", "pbtest"));
}

}  // namespace
}  // namespace zarn
