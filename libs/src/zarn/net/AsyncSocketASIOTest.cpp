/*
 * Runs the socket against a real TLS client over loopback TCP. The socket under test is driven on
 * the I/O thread through RunSync, while the test thread plays the peer with blocking calls on
 * tls_, or on client_ for the plain bytes beneath it. Results come back through mutex-guarded
 * members, atomics and events. A test calls Connect first; where TLS is wanted,
 * StartServerHandshake must come before ClientHandshake, which blocks until the server side
 * answers.
 */
#include "zarn/net/AsyncSocketASIO.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <mutex>

#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunnerASIO.h"
#include "zarn/net/SelfSignedCertificate.h"

namespace zarn {
namespace {

using asio::ip::tcp;

const TimeVal kWait = TimeVal::FromMilliseconds(10000);

// Records what the base class hands to OnData.
class RecordingSocket : public AsyncSocketASIO {
 public:
  using AsyncSocketASIO::AsyncSocketASIO;
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  Event gotData;
  std::atomic<int> reads{0};
  std::atomic<bool> holdAfterRead{false};

 protected:
  void OnData(asio::streambuf& buffer) override {
    ++reads;
    // The exchange makes the hold a one-shot: only the next read is held, and reads after the
    // resume go on as usual.
    if (holdAfterRead.exchange(false)) HoldReads();
    {
      std::lock_guard lock(mutex_);
      received_.append(static_cast<const char*>(buffer.data().data()), buffer.size());
    }
    buffer.consume(buffer.size());
    // Set last, so a test woken by the event finds the bytes already in received_.
    gotData.Set();
  }

 private:
  std::mutex mutex_;
  std::string received_;
};

const std::pair<std::string, std::string>& Identity() {
  // Made once for all tests: first is the certificate, second its private key, both loaded as DER
  // by the fixture. A failed generation shows up in the test that asks first.
  static const auto identity = [] {
    CertificateHolder certificate;
    std::string key;
    EXPECT_TRUE(GenerateSelfSignedCertificate("zarn", certificate, key));
    std::string der;
    certificate.GetDer(der);
    return std::make_pair(der, key);
  }();
  return identity;
}

class AsyncSocketASIOTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which Connect reads back from the acceptor.
  AsyncSocketASIOTest() : acceptor_(io_->io_context(), {asio::ip::address_v4::loopback(), 0}) {
    context_.use_certificate(asio::buffer(Identity().first), asio::ssl::context::asn1);
    context_.use_private_key(asio::buffer(Identity().second), asio::ssl::context::asn1);
    client_context_.set_verify_mode(asio::ssl::verify_none);
  }
  ~AsyncSocketASIOTest() override {
    // Closing on the I/O thread keeps this from racing with a completion. Close also silences the
    // pending operations, so the Error handler, which captures the fixture, is not called for them
    // while the members are being destroyed.
    io_->RunSync([&] {
      if (socket_) socket_->Close();
      socket_.reset();
      acceptor_.close();
    });
  }

  // Connects a plain client and wraps the accepted end in the socket under test, on the I/O
  // thread, with the error signal counted.
  void Connect() {
    // The listening acceptor's backlog completes this connection, so the client can connect first
    // and the accept below finds it waiting.
    client_.connect(acceptor_.local_endpoint());
    timeval timeout{10, 0};
    ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    io_->RunSync([&] {
      socket_ = std::make_shared<RecordingSocket>(acceptor_.accept(), context_);
      socket_->Error.connect([this](std::error_code error) {
        // The handler runs on the I/O thread while the tests read errors_ from their own, hence
        // the lock. The event is set after the push, so a test it wakes finds the error recorded.
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
        failed_.Set();
      });
    });
  }
  void ClientHandshake() { tls_.handshake(asio::ssl::stream_base::client); }
  std::vector<std::error_code> Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

  // Declared first because acceptor_ is built from its context; members are destroyed in reverse,
  // so the acceptor and the socket go before the context they run on.
  std::unique_ptr<ThreadRunnerASIO> io_ = ThreadRunnerASIO::Create("test.io");
  asio::ssl::context context_{asio::ssl::context::tls_server};
  asio::ssl::context client_context_{asio::ssl::context::tls_client};
  tcp::acceptor acceptor_;
  asio::io_context client_io_;
  asio::ssl::stream<tcp::socket> tls_{client_io_, client_context_};
  tcp::socket& client_ = tls_.next_layer();
  std::shared_ptr<RecordingSocket> socket_;
  std::mutex mutex_;
  std::vector<std::error_code> errors_;
  Event failed_;
};

TEST_F(AsyncSocketASIOTest, QueuedBeforeTheHandshakeGoesOutInOrderAfterIt) {
  Connect();
  io_->RunSync([&] {
    socket_->Send("first,");
    socket_->Send("second,");
    socket_->StartServerHandshake();
    // Nothing can be written before the handshake completes, so all three strings wait in the
    // queue and leave together: 6 + 7 + 5 = 18 bytes.
    socket_->Send("third");
  });
  ClientHandshake();
  std::string got(18, '\0');
  asio::read(tls_, asio::buffer(got));
  EXPECT_EQ(got, "first,second,third");
  asio::write(tls_, asio::buffer(std::string("hello")));
  ASSERT_TRUE(socket_->gotData.Wait(kWait, false));
  EXPECT_EQ(socket_->Received(), "hello");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(AsyncSocketASIOTest, SendsDuringAWriteFollowInSendOrder) {
  Connect();
  io_->RunSync([&] { socket_->StartServerHandshake(); });
  ClientHandshake();
  const std::string big(300000, 'x');
  // The client's handshake may return before the server's completion has run. Then all six strings
  // go out in one write instead of two, and the peer reads the same bytes.
  io_->RunSync([&] {
    socket_->Send(big);  // still in flight when the next ones are queued
    for (char c = 'a'; c <= 'e'; ++c) socket_->Send(std::string(1, c));
  });
  std::string got(big.size() + 5, '\0');
  asio::read(tls_, asio::buffer(got));
  EXPECT_EQ(got, big + "abcde");
}

// A peer that does not read: what waits for it is bounded, and passing the bound ends the
// connection once.
TEST_F(AsyncSocketASIOTest, QueueBeyondItsBoundFailsTheConnectionOnce) {
  Connect();
  io_->RunSync([&] { socket_->StartServerHandshake(); });
  ClientHandshake();
  const std::string chunk(64 * 1024, 'q');
  // 1048576 / 65536 = 16 chunks fill the queue exactly. They are sent within one task on the I/O
  // thread, so no write completion can free space in between: "x" is the first byte too many, and
  // "y" meets a connection that has already failed.
  constexpr size_t kFit = AsyncSocketASIO::kMaxQueuedBytes / (64 * 1024);
  io_->RunSync([&] {
    for (size_t i = 0; i < kFit; ++i) socket_->Send(chunk);
    EXPECT_TRUE(Errors().empty());
    socket_->Send("x");
    socket_->Send("y");
  });
  ASSERT_TRUE(failed_.Wait(kWait, false));
  // Gives the I/O thread another turn before counting, so that a second error from the operations
  // the close ended would be seen.
  io_->RunSync([] {});
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0], std::make_error_code(std::errc::no_buffer_space));
}

// A receiver that cannot keep up holds its reads: what the peer sends meanwhile stays in the
// kernel until it resumes, then arrives whole and in order; a resume without a hold is nothing.
TEST_F(AsyncSocketASIOTest, HeldReadsWaitForTheResume) {
  Connect();
  io_->RunSync([&] { socket_->StartServerHandshake(); });
  ClientHandshake();
  socket_->holdAfterRead = true;
  asio::write(tls_, asio::buffer(std::string("first,")));
  ASSERT_TRUE(socket_->gotData.Wait(kWait, true));
  asio::write(tls_, asio::buffer(std::string("second,")));
  asio::write(tls_, asio::buffer(std::string("third")));
  for (int i = 0; i < 3; ++i) io_->RunSync([] {});  // a read would have had its turns
  EXPECT_EQ(socket_->reads.load(), 1);
  EXPECT_EQ(socket_->Received(), "first,");
  // Resuming is allowed from the test thread because the work is posted. The two later strings may
  // arrive in one read or several, so the loop below waits for all 18 bytes and not for a number
  // of reads.
  socket_->ResumeReads();
  socket_->ResumeReads();  // the first resume started the read: this one finds no hold
  while (socket_->Received().size() < 18) ASSERT_TRUE(socket_->gotData.Wait(kWait, true));
  EXPECT_EQ(socket_->Received(), "first,second,third");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(AsyncSocketASIOTest, PeerCloseGivesOneErrorAndNoMoreReads) {
  Connect();
  io_->RunSync([&] { socket_->StartServerHandshake(); });
  ClientHandshake();
  asio::write(tls_, asio::buffer(std::string("x")));
  ASSERT_TRUE(socket_->gotData.Wait(kWait, false));
  std::error_code ignored;
  // The result does not matter: on the end of stream the socket under test closes TCP without a
  // TLS shutdown of its own.
  tls_.shutdown(ignored);
  client_.close();
  ASSERT_TRUE(failed_.Wait(kWait, false));
  io_->RunSync([] {});
  ASSERT_EQ(Errors().size(), 1u);
  // The read that ended in the error never reached OnData, so only the one that brought "x"
  // counts.
  EXPECT_EQ(socket_->reads.load(), 1);
}

TEST_F(AsyncSocketASIOTest, FailedHandshakeGivesOneErrorAndNoData) {
  Connect();
  io_->RunSync([&] {
    socket_->Send("never");
    socket_->StartServerHandshake();
  });
  // Sent beneath TLS, so the server's handshake meets bytes that are no TLS record and fails.
  asio::write(client_, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(failed_.Wait(kWait, false));
  std::string rest;
  std::error_code end;
  char byte;
  while (client_.read_some(asio::buffer(&byte, 1), end) == 1) rest += byte;
  // The server may still send TLS bytes of its own before closing, so the test looks only for the
  // queued text, which must not leave before a handshake succeeds.
  EXPECT_EQ(rest.find("never"), std::string::npos);
  io_->RunSync([] {});
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_EQ(socket_->reads.load(), 0);
  EXPECT_FALSE(socket_->Connected());
}

}  // namespace
}  // namespace zarn
