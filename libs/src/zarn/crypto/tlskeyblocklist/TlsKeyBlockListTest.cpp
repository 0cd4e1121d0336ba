/*
 * Tests the key block list with certificates built on the spot from fresh P-256 keys and from one
 * listed test key read from disk. The helpers make a key, wrap it in a self-signed certificate and
 * compute its fingerprint or encoding, which the tests then compare with the verdicts. Passing an
 * own list, sometimes an empty one, separates a match from a refusal caused by a failed check.
 */
#include "zarn/crypto/tlskeyblocklist/TlsKeyBlockList.h"

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zarn {
namespace {

// One deleter serves both smart pointers; the overload is chosen by the pointer's type.
struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

KeyPtr MakeKey() { return KeyPtr(EVP_EC_gen("P-256")); }

CertPtr MakeCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
  CertPtr certificate(X509_new());
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  // Valid for one hour from now.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Issuer and subject are the same name and the key signs its own certificate, so no CA is
  // needed.
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key);
  X509_sign(certificate.get(), key, EVP_sha256());
  return certificate;
}

// The fingerprint computed another way: the key's own DER SubjectPublicKeyInfo.
std::string FingerprintOfKey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  unsigned char digest[32];
  unsigned int digestLength = 0;
  EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string hex;
  for (unsigned char byte : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

TEST(TlsKeyBlockListTest, NullCertificateIsBlocked) {
  EXPECT_TRUE(IsTlsKeyBlocked(nullptr));
  // With an empty list nothing can match, so true can only come from the null check.
  EXPECT_TRUE(IsTlsKeyBlocked(nullptr, {}));
}

TEST(TlsKeyBlockListTest, CertificateWithoutKeyFailsClosed) {
  CertPtr empty(X509_new());
  // A new X509 has no key set; the empty list again rules out a match as the reason for the
  // refusal.
  EXPECT_TRUE(IsTlsKeyBlocked(empty.get(), {}));
}

TEST(TlsKeyBlockListTest, OrdinaryCertificateIsNotBlocked) {
  KeyPtr key = MakeKey();
  CertPtr certificate = MakeCertificate(key.get(), "host.example", 1);
  EXPECT_FALSE(IsTlsKeyBlocked(certificate.get()));
}

TEST(TlsKeyBlockListTest, ListedKeyIsBlockedWhateverTheSubject) {
  KeyPtr listed = MakeKey();
  KeyPtr other = MakeKey();
  const std::string fingerprint = FingerprintOfKey(listed.get());
  // The list holds views, so `fingerprint` must outlive it. The wanted entry comes second, which
  // shows that the search goes past the first.
  const std::vector<std::string_view> blockList = {kBlockedTlsKeyDigests[0], fingerprint};

  CertPtr first = MakeCertificate(listed.get(), "first.example", 1);
  CertPtr second = MakeCertificate(listed.get(), "second.example", 2);
  // It shares the name and serial number with `first`, so the differing verdict has to come from
  // the key.
  CertPtr unrelated = MakeCertificate(other.get(), "first.example", 1);
  EXPECT_TRUE(IsTlsKeyBlocked(first.get(), blockList));
  EXPECT_TRUE(IsTlsKeyBlocked(second.get(), blockList));
  EXPECT_FALSE(IsTlsKeyBlocked(unrelated.get(), blockList));
  // The built-in list does not hold the fresh key.
  EXPECT_FALSE(IsTlsKeyBlocked(first.get()));
}

TEST(TlsKeyBlockListTest, TestDataKeyIsOnTheBuiltInList) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(ZARN_TEST_BLOCKED_KEY, "r"), fclose);
  // Stops here if the file cannot be opened, since PEM_read_PrivateKey needs a valid stream.
  ASSERT_NE(file, nullptr) << ZARN_TEST_BLOCKED_KEY;
  KeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  CertPtr certificate = MakeCertificate(key.get(), "localhost", 7);
  EXPECT_TRUE(IsTlsKeyBlocked(certificate.get()));
}

std::vector<unsigned char> Der(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  // A failed encoding has a length of zero or less and gives an empty vector.
  std::vector<unsigned char> out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

TEST(TlsKeyBlockListTest, EncodedCertificateGivesTheSameVerdictEveryTime) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(ZARN_TEST_BLOCKED_KEY, "r"), fclose);
  ASSERT_NE(file, nullptr) << ZARN_TEST_BLOCKED_KEY;
  KeyPtr blockedKey(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(blockedKey, nullptr);
  KeyPtr key = MakeKey();
  // The temporary certificate lives until the end of the full expression, long enough for Der to
  // copy its bytes.
  const std::vector<unsigned char> blocked = Der(MakeCertificate(blockedKey.get(), "a", 1).get());
  const std::vector<unsigned char> ordinary = Der(MakeCertificate(key.get(), "a", 1).get());
  std::vector<unsigned char> truncated = ordinary;
  // Half of a valid encoding announces more bytes than are there, so decoding fails.
  truncated.resize(truncated.size() / 2);
  // 0x30 is the DER tag of a SEQUENCE, so these bytes begin as a certificate does but do not
  // decode as one.
  const std::vector<unsigned char> garbage(300, 0x30);
  const std::vector<unsigned char> empty;

  const struct {
    const char* name;
    // The rows refer to the vectors above without copying them.
    const std::vector<unsigned char>& der;
    bool blocked;
  } cases[] = {
      {"blocked key", blocked, true}, {"ordinary", ordinary, false}, {"truncated", truncated, true},
      {"garbage", garbage, true},     {"empty", empty, true},
  };
  // Each twice: the second answer comes from what the first one learnt.
  for (int round = 0; round < 2; ++round) {
    // All five inputs run before any repeats, so remembered verdicts must not mix up inputs. The
    // empty one is refused before the cache is asked, in both rounds.
    for (const auto& c : cases) EXPECT_EQ(IsTlsKeyBlockedDer(c.der), c.blocked) << c.name;
  }
}

TEST(TlsKeyBlockListTest, BuiltInDigestsAreDistinctLowerCaseSha256Hex) {
  std::set<std::string_view> distinct;
  for (std::string_view digest : kBlockedTlsKeyDigests) {
    // The lookup compares text exactly, so an entry with a wrong length or an upper-case letter
    // would never match and its key would be let through.
    EXPECT_EQ(digest.size(), 64u) << digest;
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string_view::npos) << digest;
    distinct.insert(digest);
  }
  // The set drops repeats, so equal sizes mean there are none.
  EXPECT_EQ(distinct.size(), kBlockedTlsKeyDigests.size());
}

}  // namespace
}  // namespace zarn
