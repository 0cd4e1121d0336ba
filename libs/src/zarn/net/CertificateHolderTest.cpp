#include "zarn/net/CertificateHolder.h"

#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zarn/net/SelfSignedCertificate.h"

namespace zarn {
namespace {

// A certificate that only the test owns, as a TLS handshake owns the ones a peer presented.
X509* OwnedCertificate() {
  CertificateHolder made;
  std::string key;
  EXPECT_TRUE(GenerateSelfSignedCertificate("zarn", made, key));
  std::string der;
  EXPECT_TRUE(made.GetDer(der));
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
}

TEST(CertificateHolderTest, SharedCertificateOutlivesItsOwnerAndMovesIntact) {
  X509* owned = OwnedCertificate();
  ASSERT_NE(owned, nullptr);
  CertificateHolder holder;
  ASSERT_TRUE(holder.Share(owned));
  ASSERT_TRUE(holder.Share(owned));  // sharing what is already held keeps it
  X509_free(owned);                  // the owner lets go; the holder still has it

  std::string der;
  ASSERT_TRUE(holder.GetDer(der));
  const std::string fingerprint = GetCertificateFingerprint(holder);
  EXPECT_EQ(fingerprint.size(), 7u + 43u);

  // Regrowth of a vector moves holders; copies and moves all show the same certificate.
  std::vector<CertificateHolder> holders;
  for (int i = 0; i < 5; ++i) holders.push_back(holder);
  CertificateHolder moved = std::move(holders.front());
  EXPECT_EQ(holders.front().Get(), nullptr);
  CertificateHolder assigned;
  assigned = std::move(moved);
  holders.push_back(assigned);
  for (const CertificateHolder& each : holders) {
    if (each.Get() == nullptr) continue;
    std::string copyDer;
    ASSERT_TRUE(each.GetDer(copyDer));
    EXPECT_EQ(copyDer, der);
  }
  EXPECT_EQ(GetCertificateFingerprint(assigned), fingerprint);
  EXPECT_FALSE(CertificateHolder{}.Share(nullptr));
}

}  // namespace
}  // namespace zarn
