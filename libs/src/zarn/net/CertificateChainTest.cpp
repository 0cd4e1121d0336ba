/*
 * Checks the verdicts and the exact log lines of the certificate checks against a simulated
 * Windows certificate API. Certificates come from a shared test PKI whose root the fixture makes
 * trusted; each case picks a kind of server certificate, or sets a revocation result or a failing
 * API call, and then compares what was logged on "net.cert". The log text matters because it shows
 * which step rejected, where the boolean alone would not. Tests also look for handles left open on
 * the error paths.
 */
#include "zarn/net/CertificateChain.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cloud/TestPki.h"
#include "win32/CertificatesSim.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

using cloud::sim::ServerCert;
using cloud::sim::TestPki;

// The certificates of a PEM chain file, in file order.
std::vector<CertificateHolder> Holders(const std::string& pem) {
  // The BIO reads pem in place, so pem must outlive it. The loop ends when no further certificate
  // can be read, and each one read is freed after Set because the holder keeps its own hold on it.
  std::vector<CertificateHolder> holders;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    holders.emplace_back();
    holders.back().Set(cert);
    X509_free(cert);
  }
  BIO_free(bio);
  return holders;
}

class CertificateChainTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so root_ has its path by the time the test PKI is
  // registered there.
  CertificateChainTest() { TestPki::Shared().Trust(root_.path()); }

  // ignoreOffline defaults to true, as the TLS callbacks set it; the block list has to be chosen
  // by each caller.
  static CertificateChainCheck Check(ServerCert kind, bool blockList, bool ignoreOffline = true) {
    CertificateChainCheck check;
    check.certificates = Holders(TestPki::Shared().Files(kind).certPem);
    check.checkBlockList = blockList;
    check.ignoreRevocationOffline = ignoreOffline;
    return check;
  }
  std::vector<std::string> Lines() { return capture_->Messages("net.cert"); }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
};

TEST_F(CertificateChainTest, OutcomesByServerCertificate) {
  struct Case {
    ServerCert kind;
    bool accepted;
    std::string line;  // the one line logged, or nothing
  } cases[] = {
      {ServerCert::Good, true, ""},
      // The chain engine does not compare host names; libcurl does.
      {ServerCert::WrongSan, true, ""},
      {ServerCert::Expired, false, "Could not verify policy - error: 800B0101"},
      {ServerCert::NoServerAuth, false, "Could not verify policy - error: 800B0110"},
      {ServerCert::SelfSigned, false, "Could not verify policy - error: 800B0109"},
      {ServerCert::UnknownCa, false, "Could not verify policy - error: 800B010A"},
      {ServerCert::BlockedKeyInIntermediate, false,
       "TLS certificate chain rejected: blocked certificate key"},
      {ServerCert::BlockedKeyInLeaf, false,
       "TLS certificate chain rejected: blocked certificate key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cloud::sim::ToString(c.kind));
    // Cleared for each case, so the comparison below proves that exactly one line was logged, or
    // none for an accepted chain.
    capture_->Clear();
    EXPECT_EQ(VerifyCertificateChain(Check(c.kind, true)), c.accepted);
    const std::vector<std::string> expected =
        c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line};
    EXPECT_EQ(Lines(), expected);
  }
  // Without the block list a blocked intermediate passes: the chain itself is good.
  EXPECT_TRUE(VerifyCertificateChain(Check(ServerCert::BlockedKeyInIntermediate, false)));
  // Accepted, rejected and blocked chains have all run by now, so this covers the release of
  // stores, contexts and chains on each of those paths.
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(CertificateChainTest, RevocationServersOffline) {
  // The offline answer holds for the retry as well, so both messages appear. The first prints the
  // code in decimal and the second in hex: 2148081683 is 80092013.
  win32::sim::SetRevocationResult(win32::CRYPT_E_REVOCATION_OFFLINE);
  EXPECT_TRUE(VerifyCertificateChain(Check(ServerCert::Good, false)));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "CRL check failed with 2148081683 - retrying while ignoring crl failure ",
                         "Ignore crl error: 80092013"}));

  capture_->Clear();
  // The second argument is the answer to the retry. With 0 the chain is accepted as an ordinary
  // success, so the "Ignore crl error" line is absent.
  win32::sim::SetRevocationResult(win32::CRYPT_E_NO_REVOCATION_CHECK, 0);
  EXPECT_TRUE(VerifyCertificateChain(Check(ServerCert::Good, false)));
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "CRL check failed with 2148081682 - retrying while ignoring crl failure "}));

  capture_->Clear();
  win32::sim::SetRevocationResult(win32::CRYPT_E_REVOCATION_OFFLINE);
  // Without the tolerance there is no retry, and the offline code itself becomes the reason for
  // the rejection.
  EXPECT_FALSE(VerifyCertificateChain(Check(ServerCert::Good, false, /*ignoreOffline=*/false)));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Could not verify policy - error: 80092013"}));

  capture_->Clear();
  // The check tolerates offline servers here, yet a revoked certificate is rejected at once: the
  // code is not an offline one, so no retry line is logged.
  win32::sim::SetRevocationResult(win32::CRYPT_E_REVOKED);
  EXPECT_FALSE(VerifyCertificateChain(Check(ServerCert::Good, false)));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Could not verify policy - error: 80092010"}));
}

TEST_F(CertificateChainTest, PlatformFailuresReject) {
  // Each case fails one platform call in the order VerifyCertificateChain makes them. The error 14
  // is logged in hex, hence the E that ends each line.
  struct Case {
    const char* api;
    std::string line;
  } cases[] = {
      {"CertOpenStore", "CertOpenStore failed: E"},
      {"CertAddEncodedCertificateToStore", "CertAddEncodedCertificateToStore failed: E"},
      {"CertCreateCertificateContext", "Could not create certificate context: E"},
      {"CertGetCertificateChain", "CertGetCertificateChain failed: E"},
      {"CertVerifyCertificateChainPolicy", "CertVertifyCertificateChainPolicy failed: E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    capture_->Clear();
    win32::sim::FailNext(c.api, 14);  // ERROR_OUTOFMEMORY
    EXPECT_FALSE(VerifyCertificateChain(Check(ServerCert::Good, false)));
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
  }
  // The retried policy check failing.
  capture_->Clear();
  win32::sim::SetRevocationResult(win32::CRYPT_E_REVOCATION_OFFLINE);
  win32::sim::FailNext("CertVerifyCertificateChainPolicy", 14);
  EXPECT_FALSE(VerifyCertificateChain(Check(ServerCert::Good, false)));
  EXPECT_EQ(Lines().back(), "CertVertifyCertificateChainPolicy failed: E");
  EXPECT_TRUE(win32::sim::OpenHandles().empty());

  capture_->Clear();
  // With no certificates the store is still opened and the loop adds nothing; the empty test
  // before the context is created does the rejecting.
  EXPECT_FALSE(VerifyCertificateChain(CertificateChainCheck{}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"Could not convert to der"});
}

TEST_F(CertificateChainTest, RtcPeerCallback) {
  // Index 0 below is the server's own certificate. Get lends the holder's pointer, so these lists
  // must live through the calls.
  const auto good = Holders(TestPki::Shared().Files(ServerCert::Good).certPem);
  const auto selfSigned = Holders(TestPki::Shared().Files(ServerCert::SelfSigned).certPem);
  const auto blockedLeaf = Holders(TestPki::Shared().Files(ServerCert::BlockedKeyInLeaf).certPem);
  // Only the end certificate reaches the callback: its chain needs the intermediate, which the
  // engine does not have.
  EXPECT_FALSE(VerifyRtcPeerCertificate(good[0].Get()));
  EXPECT_EQ(Lines(), std::vector<std::string>{"Could not verify policy - error: 800B010A"});

  capture_->Clear();
  EXPECT_FALSE(VerifyRtcPeerCertificate(selfSigned[0].Get()));
  EXPECT_EQ(Lines(), std::vector<std::string>{"Could not verify policy - error: 800B0109"});

  capture_->Clear();
  EXPECT_FALSE(VerifyRtcPeerCertificate(blockedLeaf[0].Get()));
  EXPECT_FALSE(VerifyRtcPeerCertificate(nullptr));
  // One line from the blocked key and one from the null certificate. The text says "certificate"
  // and not "certificate chain", which shows that both were refused before a chain was built.
  EXPECT_EQ(Lines(),
            std::vector<std::string>(2, "TLS certificate rejected: blocked certificate key"));

  // A self-signed certificate the engine trusts.
  ASSERT_TRUE(win32::sim::AddTrustedRoot(TestPki::Shared().Files(ServerCert::SelfSigned).certPem));
  // The same certificate failed above with 800B0109; only the added trust differs. It needs no
  // intermediate, so a single certificate is enough for this callback to accept it.
  EXPECT_TRUE(VerifyRtcPeerCertificate(selfSigned[0].Get()));
}

}  // namespace
}  // namespace zarn
