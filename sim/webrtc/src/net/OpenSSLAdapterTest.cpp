/*
 * Runs the adapter against a loopback TLS server and checks which certificate chains end in a
 * connect event and which in a close with EPROTO. The fixture creates, uses and deletes the
 * adapter on thread_, captures its log lines there, and resets the global callback, roots and log
 * stream afterwards. A separate test covers the PEM helpers and the random seeding.
 */
#include "rtc/OpenSSLAdapter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "cloud/TestPki.h"
#include "rtc/Logging.h"
#include "rtc/NetSim.h"
#include "rtc/SSLIdentity.h"
#include "rtc/Stream.h"
#include "testing/LoopbackServer.h"
#include "testing/RtcTestThread.h"

namespace rtc {
namespace {

using cloud::sim::ServerCert;
using cloud::sim::TestPki;

// Keeps the adapter's log lines for the assertions.
class LogLines : public StreamInterface {
 public:
  // Borrows the string, which must outlive the stream; TearDown removes the stream before log_ is
  // destroyed.
  explicit LogLines(std::string* out) : out_(out) {}
  StreamState GetState() const override { return SS_OPEN; }
  StreamResult Read(void*, size_t, size_t*, int*) override { return SR_EOS; }
  StreamResult Write(const void* data, size_t len, size_t* written, int*) override {
    out_->append(static_cast<const char*>(data), len);
    if (written) *written = len;
    return SR_SUCCESS;
  }
  void Close() override {}

 private:
  std::string* out_;
};

// Overrules any chain error OpenSSL finds, leaving just the host name and blocked key checks to
// refuse.
bool AcceptAll(void*) { return true; }

class OpenSSLAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { LogMessage::LogToStream(new LogLines(&log_), LS_VERBOSE); }
  void TearDown() override {
    // The adapter goes first and on its own thread, because it owns the socket that the final
    // LiveSockets check expects to be gone.
    thread_.Run([&] { adapter_.reset(); });
    LogMessage::LogToStream(nullptr, LS_NONE);
    InitializeSSL(nullptr);
    sim::ClearTrustedCertificates();
    EXPECT_EQ(sim::LiveSockets(), 0);
  }
  // Serves `kind` and starts the adapter's handshake for `host`.
  void Start(ServerCert kind, const std::string& host, bool ignore_bad_cert) {
    const auto files = TestPki::Shared().Files(kind);
    server_ = std::make_unique<test::LoopbackServer>();
    ASSERT_TRUE(server_->UseTls(files.certPem, files.keyPem));
    thread_.Run([&] {
      adapter_.reset(
          new OpenSSLAdapter(thread_.thread().socketserver()->CreateAsyncSocket(SOCK_STREAM)));
      events_.Watch(adapter_.get());
      adapter_->SetIgnoreBadCert(ignore_bad_cert);
      // The socket is not connected yet, so this only records the request; the connect event set
      // off by the next call begins the handshake.
      EXPECT_EQ(adapter_->StartSSL(host.c_str(), false), 0);
      EXPECT_EQ(adapter_->Connect(SocketAddress("127.0.0.1", server_->port())), 0);
      // A write while the handshake runs would block.
      EXPECT_EQ(adapter_->Send("x", 1), -1);
      EXPECT_EQ(adapter_->GetError(), 11);
    });
    // Stored rather than asserted, since the handshake is meant to fail in some cases.
    server_accepted_ = server_->Accept();
  }
  std::string Log() {
    std::string copy;
    // Copied on the thread that appends to the string, so the two cannot overlap.
    thread_.Run([&] { copy = log_; });
    return copy;
  }

  test::RtcTestThread thread_;
  std::unique_ptr<test::LoopbackServer> server_;
  std::unique_ptr<OpenSSLAdapter> adapter_;
  test::SocketEvents events_;
  bool server_accepted_ = false;
  std::string log_;
};

TEST_F(OpenSSLAdapterTest, ChainsAreAcceptedOrRefusedByTheFiveSteps) {
  enum Trust { kRoots, kCallback, kNone };
  struct Case {
    const char* name;
    ServerCert kind;
    const char* host;
    Trust trust;
    bool ignore;
    bool connects;
    const char* log;  // a line that must be logged, or null
  };
  // Each row varies one condition. The IP row takes the address branch of the name check. The
  // wrong-name rows have an accepted chain, so the name alone refuses them. The blocked-key rows
  // set ignore to show that it does not help, and the last adds an accepting callback as well.
  const Case cases[] = {
      {"trusted root", ServerCert::Good, "localhost", kRoots, false, true, nullptr},
      {"trusted root, IP name", ServerCert::Good, "127.0.0.1", kRoots, false, true, nullptr},
      {"unknown CA", ServerCert::UnknownCa, "localhost", kRoots, false, false, nullptr},
      {"expired", ServerCert::Expired, "localhost", kRoots, false, false, nullptr},
      {"callback accepts", ServerCert::UnknownCa, "localhost", kCallback, false, true,
       "validated certificate using custom callback"},
      {"wrong name though the callback accepts", ServerCert::WrongSan, "localhost", kCallback,
       false, false, nullptr},
      {"wrong name with a trusted root", ServerCert::WrongSan, "localhost", kRoots, false, false,
       nullptr},
      {"ignore-bad-cert", ServerCert::SelfSigned, "localhost", kNone, true, true,
       "Ignoring cert error while verifying cert chain"},
      {"blocked key in the leaf", ServerCert::BlockedKeyInLeaf, "localhost", kRoots, true, false,
       "Refusing a certificate chain with a blocked key"},
      {"blocked key in the intermediate", ServerCert::BlockedKeyInIntermediate, "localhost",
       kCallback, true, false, "Refusing a certificate chain with a blocked key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trust == kRoots) {
      ASSERT_TRUE(sim::AddTrustedCertificate(TestPki::Shared().CaPem()));
    }
    // Runs for every case, so a callback from the previous one is replaced or removed.
    InitializeSSL(c.trust == kCallback ? &AcceptAll : nullptr);
    Start(c.kind, c.host, c.ignore);
    // EPROTO is 71 on Linux, so a refusal is awaited as close:71.
    const std::string expected = c.connects ? "connect" : "close:" + std::to_string(EPROTO);
    ASSERT_TRUE(events_.WaitFor(expected));
    // For a refused chain this also proves that no connect event came before the close.
    EXPECT_EQ(events_.Has("connect"), c.connects);
    if (c.log) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
    if (c.connects) {
      EXPECT_TRUE(server_accepted_);
      thread_.Run([&] {
        EXPECT_EQ(adapter_->GetState(), AsyncSocket::CS_CONNECTED);
        EXPECT_EQ(adapter_->Send("ok", 2), 2);
      });
      EXPECT_EQ(server_->Read(2), "ok");
    }
    // Drops the adapter and its log lines on their thread, so the next case starts empty.
    thread_.Run([&] {
      adapter_.reset();
      log_.clear();
    });
    events_.Clear();
    sim::ClearTrustedCertificates();
  }
}

TEST(SSLIdentityTest, PemHelpers) {
  // Encodes to 136 characters, enough for a full first line of 64.
  const unsigned char der[100] = {1, 2, 3};
  const std::string pem = SSLIdentity::DerToPem("CERTIFICATE", der, sizeof(der));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_NE(pem.find("\n-----END CERTIFICATE-----\n"), std::string::npos);
  const size_t first_line = pem.find('\n') + 1;
  EXPECT_EQ(pem.find('\n', first_line) - first_line, 64u);

  const auto files = TestPki::Shared().Files(ServerCert::Good);
  std::unique_ptr<SSLIdentity> identity(SSLIdentity::FromPEMStrings(files.keyPem, files.certPem));
  EXPECT_TRUE(identity);
  EXPECT_FALSE(SSLIdentity::FromPEMStrings("not a key", files.certPem));
  EXPECT_FALSE(SSLIdentity::FromPEMStrings(files.keyPem, "not a certificate"));
  EXPECT_TRUE(InitRandom(nullptr, 0));
}

}  // namespace
}  // namespace rtc
