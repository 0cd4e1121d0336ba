/*
 * Tests certificate chain building and the SSL server policy against certificates generated in
 * memory with OpenSSL. The fixture makes a root and an intermediate, each test issues leaves under
 * them, and Check runs the presented certificates through store, context, chain and policy,
 * returning the errors, trust bits and chain elements. Which roots are trusted and which
 * revocation outcome is reported is simulation state, so a test sets it before calling Check. Open
 * handles and unmodelled calls are inspected as well, to catch leaks and unsupported arguments.
 */
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/CertificatesSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// ASSERT_NE returns from this function only, which is why it returns void: after a failure Make
// goes on with a certificate that lacks the extension. X509_add_ext stores a copy, so the
// extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Defaults describe a currently valid TLS server leaf. The times are offsets in seconds from now:
// -3600 and 86400 give a certificate valid since an hour ago and for one more day, while -7200 and
// -3600 give one that expired an hour ago.
struct CertProfile {
  std::string name;
  bool ca = false;
  const char* eku = "serverAuth";
  long notBefore = -3600;
  long notAfter = 86400;
};

// A certificate of `profile` for `key`, signed by `issuer` (itself when null).
CertPtr Make(const CertProfile& profile, const KeyPtr& key, X509* issuer, const KeyPtr& issuerKey) {
  CertPtr cert(X509_new(), X509_free);
  // The encoded value 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // The counter is shared by all calls, so certificates with the same subject and issuer, such as
  // the "localhost" leaves, still differ.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.notAfter);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(profile.name.c_str()), -1, -1, 0);
  // For a self-signed certificate the signer is the certificate itself, so its subject must be
  // filled in before it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExt(cert.get(), signer, NID_basic_constraints, profile.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (profile.ca) AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // CA certificates ignore eku, even its default; a null eku leaves the extension out of a leaf.
  if (!profile.ca && profile.eku) AddExt(cert.get(), signer, NID_ext_key_usage, profile.eku);
  // Signing comes last because the signature covers every field and extension set above. A
  // non-null issuer needs its matching issuerKey; without an issuer, issuerKey is unused.
  X509_sign(cert.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256());
  return cert;
}

std::vector<BYTE> Der(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer, which is then owned here and released after
  // the copy.
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  std::vector<BYTE> out(der, der + size);
  OPENSSL_free(der);
  return out;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied before BIO_free.
  std::string out(data, size);
  BIO_free(bio);
  return out;
}

class CertificatesTest : public ::testing::Test {
 protected:
  CertificatesTest() {
    root = Make({.name = "Root", .ca = true}, rootKey, nullptr, nullptr);
    intermediate = Make({.name = "Intermediate", .ca = true}, interKey, root.get(), rootKey);
  }
  CertPtr Leaf(CertProfile profile) { return Make(profile, leafKey, intermediate.get(), interKey); }

  struct Result {
    // Both errors start at a value no test expects, so a chain that was never built cannot pass
    // for error 0.
    DWORD firstError = 0xFFFFFFFF;
    DWORD retriedError = 0xFFFFFFFF;
    DWORD trustBits = 0;
    std::vector<std::vector<BYTE>> elements;
  };

  // The calls the chain check makes: a memory store of the presented certificates, a context of
  // the first, the chain with server-auth usage and revocation checking, and the SSL policy
  // without and with the flag that ignores revocation.
  Result Check(const std::vector<X509*>& presented) {
    Result r;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0,
                                     CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG, nullptr);
    EXPECT_NE(store, nullptr);
    // presented must not be empty: its first entry is the end certificate, which also goes into
    // the store with the others.
    for (X509* cert : presented) {
      auto der = Der(cert);
      EXPECT_TRUE(CertAddEncodedCertificateToStore(
          store, X509_ASN_ENCODING, der.data(), DWORD(der.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    }
    auto leafDer = Der(presented[0]);
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          leafDer.data(), DWORD(leafDer.size()));
    EXPECT_NE(context, nullptr);
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{sizeof(CERT_CHAIN_PARA), {USAGE_MATCH_TYPE_AND, {1, usage}}};
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(nullptr, context, nullptr, store, &para,
                                        CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr, &chain));
    if (chain) {
      r.trustBits = chain->TrustStatus.dwErrorStatus;
      for (DWORD i = 0; i < chain->rgpChain[0]->cElement; ++i) {
        PCCERT_CONTEXT c = chain->rgpChain[0]->rgpElement[i]->pCertContext;
        // The bytes are copied because the chain is freed before the result is returned.
        r.elements.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
      }
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof ssl, AUTHTYPE_SERVER, 0, nullptr};
      CERT_CHAIN_POLICY_PARA policy{sizeof policy, 0, &ssl};
      CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
      EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status));
      r.firstError = status.dwError;
      // policy holds a pointer to ssl, so changing the flag here affects the second check of the
      // same chain without rebuilding it.
      ssl.fdwChecks = SECURITY_FLAG_IGNORE_REVOCATION;
      EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status));
      r.retriedError = status.dwError;
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(context);
    EXPECT_TRUE(CertCloseStore(store, 0));
    return r;
  }

  // Created with the fixture for each test, so roots trusted in one test are not meant to reach
  // another.
  sim::ScopedSimRoot simRoot_;
  KeyPtr rootKey = NewKey(), interKey = NewKey(), leafKey = NewKey();
  CertPtr root, intermediate;
};

TEST_F(CertificatesTest, ChainOutcomesFollowTheTrustedRootsAndTheServerPurpose) {
  ASSERT_TRUE(sim::AddTrustedRoot(Pem(root.get())));
  auto good = Leaf({.name = "localhost"});
  auto expired = Leaf({.name = "localhost", .notBefore = -7200, .notAfter = -3600});
  auto clientOnly = Leaf({.name = "localhost", .eku = "clientAuth"});
  KeyPtr otherKey = NewKey();
  auto selfSigned = Make({.name = "localhost"}, otherKey, nullptr, nullptr);
  struct Case {
    const char* what;
    std::vector<X509*> presented;
    DWORD error;
  } cases[] = {
      {"good chain", {good.get(), intermediate.get()}, 0},
      {"intermediate missing", {good.get()}, CERT_E_CHAINING},
      {"expired", {expired.get(), intermediate.get()}, CERT_E_EXPIRED},
      {"no server auth", {clientOnly.get(), intermediate.get()}, CERT_E_WRONG_USAGE},
      {"self-signed", {selfSigned.get()}, CERT_E_UNTRUSTEDROOT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Check(c.presented);
    EXPECT_EQ(r.firstError, c.error);
    // With no revocation outcome scripted, ignoring revocation must change nothing.
    EXPECT_EQ(r.retriedError, c.error);
    EXPECT_EQ(r.trustBits == 0, c.error == 0);
  }
  const Result r = Check({good.get(), intermediate.get()});
  // Two certificates were presented; the third element is the root, supplied from the trusted
  // roots.
  ASSERT_EQ(r.elements.size(), 3u);  // end certificate first, root last
  EXPECT_EQ(r.elements[0], Der(good.get()));
  EXPECT_EQ(r.elements[2], Der(root.get()));
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(CertificatesTest, NothingIsTrustedWithoutTheRootsFolder) {
  auto good = Leaf({.name = "localhost"});
  // The chain stops at the intermediate because its issuer is found nowhere, so it counts as
  // incomplete rather than as ending in an untrusted root.
  EXPECT_EQ(Check({good.get(), intermediate.get()}).firstError, CERT_E_CHAINING);
  // A root presented by the server itself is no anchor.
  EXPECT_EQ(Check({good.get(), intermediate.get(), root.get()}).firstError, CERT_E_UNTRUSTEDROOT);
  EXPECT_FALSE(sim::AddTrustedRoot("not a certificate"));
}

TEST_F(CertificatesTest, ScriptedRevocationOutcomeOnlyForOtherwiseGoodChains) {
  ASSERT_TRUE(sim::AddTrustedRoot(Pem(root.get())));
  auto good = Leaf({.name = "localhost"});
  auto expired = Leaf({.name = "localhost", .notBefore = -7200, .notAfter = -3600});
  // With the second argument omitted, the check that ignores revocation reports the same error.
  sim::SetRevocationResult(CRYPT_E_REVOCATION_OFFLINE);
  Result r = Check({good.get(), intermediate.get()});
  EXPECT_EQ(r.firstError, CRYPT_E_REVOCATION_OFFLINE);
  EXPECT_EQ(r.retriedError, CRYPT_E_REVOCATION_OFFLINE);
  EXPECT_TRUE(r.trustBits & CERT_TRUST_IS_OFFLINE_REVOCATION);
  // The expiry error takes precedence over the scripted outcome.
  EXPECT_EQ(Check({expired.get(), intermediate.get()}).firstError, CERT_E_EXPIRED);

  // An explicit 0 lets the second check succeed although the first one fails.
  sim::SetRevocationResult(CRYPT_E_NO_REVOCATION_CHECK, 0);
  r = Check({good.get(), intermediate.get()});
  EXPECT_EQ(r.firstError, CRYPT_E_NO_REVOCATION_CHECK);
  EXPECT_EQ(r.retriedError, 0u);

  sim::Reset();
  // Reset drops the scripted outcome but not the trusted root, otherwise this chain would fail.
  EXPECT_EQ(Check({good.get(), intermediate.get()}).firstError, 0u);
}

TEST_F(CertificatesTest, BadInputFaultsAndUnmodelledCalls) {
  const BYTE junk[] = {0x30, 0x03, 0x01, 0x01, 0xFF};
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, junk, sizeof junk), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);

  // The fault applies to one call: the next CertOpenStore succeeds.
  sim::FailNext("CertOpenStore", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, junk, sizeof junk,
                                                CERT_STORE_ADD_ALWAYS, nullptr));
  auto der = Der(root.get());
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                               DWORD(der.size()), CERT_STORE_ADD_ALWAYS, &added));
  EXPECT_EQ(std::vector<BYTE>(added->pbCertEncoded, added->pbCertEncoded + added->cbCertEncoded),
            der);
  // The two handles are the store and the added context; the failed calls above left none behind.
  EXPECT_EQ(sim::OpenHandles().size(), 2u);
  EXPECT_TRUE(CertCloseStore(store, 0));
  EXPECT_TRUE(CertFreeCertificateContext(added));
  EXPECT_TRUE(sim::OpenHandles().empty());

  // Host-name comparison is not modelled.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof ssl, AUTHTYPE_SERVER, 0, const_cast<WCHAR*>(u"x")};
  CERT_CHAIN_POLICY_PARA policy{sizeof policy, 0, &ssl};
  CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
  // An empty chain is enough, since the call is expected to be refused for its non-null server
  // name.
  CERT_CHAIN_CONTEXT fake{};
  EXPECT_FALSE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, &fake, &policy, &status));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(sim::Unmodelled().size(), 1u);
  sim::ClearUnmodelled();
}

}  // namespace
}  // namespace win32
