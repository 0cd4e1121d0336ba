/*
 * Checks the generated certificates with OpenSSL's own verifier. Verify plays the client: the
 * first certificate in the chain file is the server's, the rest only help to build the path, and
 * the CA file is the sole root. The table test compares that verdict per kind, along with the
 * files on disk, the key pairing and the position of the blocked key. The second test covers the
 * copy that Trust writes. Both use the shared instance, so generation happens once per process.
 */
#include "cloud/TestPki.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace cloud::sim {
namespace {

namespace fs = std::filesystem;

// Owns its certificates. The destructor frees every pointer, so a Chain must not be copied;
// ReadChain therefore fills one passed by reference.
struct Chain {
  std::vector<X509*> certs;
  ~Chain() {
    for (X509* c : certs) X509_free(c);
  }
};

void ReadChain(const std::string& pem, Chain& chain) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  // A null result means the end of the input or unreadable PEM. Both end the loop, so callers
  // check whether anything was read.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    chain.certs.push_back(cert);
  }
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The result of a full check against the test CA as the only root: the chain, the server
// purpose, and then the host name and address.
int Verify(const TlsFiles& files) {
  Chain chain;
  ReadChain(files.certPem, chain);
  // -1 is not an X509_V_ code, so it cannot be mistaken for a verdict.
  if (chain.certs.empty()) return -1;
  Chain root;
  ReadChain(ReadFile(files.caFile), root);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), root.certs.at(0));
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Starts at 1 because certificate 0 is the one being checked. The stack only borrows the
  // pointers, so sk_X509_free below releases the stack and Chain frees the certificates.
  for (size_t i = 1; i < chain.certs.size(); ++i) sk_X509_push(untrusted, chain.certs[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store.get(), chain.certs[0], untrusted);
  // The purpose check is what makes a clientAuth-only certificate fail with
  // X509_V_ERR_INVALID_PURPOSE.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  const int ok = X509_verify_cert(ctx);
  // The error lives in the context and has to be read before the context is freed.
  const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  if (error != X509_V_OK) return error;
  // X509_verify_cert was given no host name, so names are checked separately, and only after the
  // chain passed. Both the DNS name and the address must match.
  if (X509_check_host(chain.certs[0], "localhost", 0, 0, nullptr) != 1 ||
      X509_check_ip_asc(chain.certs[0], "127.0.0.1", 0) != 1) {
    return X509_V_ERR_HOSTNAME_MISMATCH;
  }
  return X509_V_OK;
}

TEST(TestPkiTest, EachServerCertificateFailsTheWayItsKindSays) {
  struct Case {
    ServerCert kind;
    int verifyResult;
    int blockedAt;  // index in the chain file holding the blocked key, -1: none
  };
  // UnknownCa stops at an intermediate whose issuer is not in the store, while SelfSigned stops at
  // the leaf itself, hence the different codes.
  const Case cases[] = {
      {ServerCert::Good, X509_V_OK, -1},
      {ServerCert::Expired, X509_V_ERR_CERT_HAS_EXPIRED, -1},
      {ServerCert::NotYetValid, X509_V_ERR_CERT_NOT_YET_VALID, -1},
      {ServerCert::WrongSan, X509_V_ERR_HOSTNAME_MISMATCH, -1},
      {ServerCert::NoServerAuth, X509_V_ERR_INVALID_PURPOSE, -1},
      {ServerCert::SelfSigned, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, -1},
      {ServerCert::UnknownCa, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, -1},
      // A blocked key passes the chain check: only the block list refuses it.
      {ServerCert::BlockedKeyInIntermediate, X509_V_OK, 1},
      {ServerCert::BlockedKeyInLeaf, X509_V_OK, 0},
  };
  const TestPki& pki = TestPki::Shared();
  std::unique_ptr<FILE, int (*)(FILE*)> keyFile(fopen(TestPki::BlockedKeyFile().c_str(), "r"),
                                                fclose);
  ASSERT_NE(keyFile, nullptr);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> blocked(
      PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_NE(blocked, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(ToString(c.kind));
    const TlsFiles files = pki.Files(c.kind);
    EXPECT_EQ(ReadFile(files.certFile), files.certPem);
    EXPECT_EQ(ReadFile(files.keyFile), files.keyPem);
    EXPECT_EQ(fs::status(files.keyFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The second Verify runs only when the comparison fails, to put the actual result into words.
    EXPECT_EQ(Verify(files), c.verifyResult) << X509_verify_cert_error_string(Verify(files));

    Chain chain;
    ReadChain(files.certPem, chain);
    ASSERT_FALSE(chain.certs.empty());
    // The key file belongs to the server certificate.
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(files.keyPem.data(), int(files.keyPem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    EXPECT_EQ(X509_check_private_key(chain.certs[0], key.get()), 1);
    for (size_t i = 0; i < chain.certs.size(); ++i) {
      // With blockedAt at -1 no index matches, so every certificate in the chain must carry some
      // other key.
      EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(chain.certs[i]), blocked.get()) == 1,
                int(i) == c.blockedAt)
          << "certificate " << i;
    }
  }
}

TEST(TestPkiTest, TrustWritesTheCaIntoTheSimRootStore) {
  const TestPki& pki = TestPki::Shared();
  // Lies inside the shared temporary folder, so it is removed together with it.
  const fs::path root = pki.Dir() / "simroot";
  const fs::path written = pki.Trust(root);
  EXPECT_EQ(written.parent_path(), root / "certstore" / "roots");
  EXPECT_EQ(ReadFile(written), pki.CaPem());
  EXPECT_EQ(ReadFile(pki.CaFile()), pki.CaPem());
}

}  // namespace
}  // namespace cloud::sim
