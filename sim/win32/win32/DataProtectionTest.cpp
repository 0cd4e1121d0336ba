/*
 * Round-trips data through CryptProtectData and CryptUnprotectData under a scoped simulator root,
 * then checks what must not open: altered, truncated or deliberately corrupted blobs, wrong
 * entropy, and another account's data. The fixture's helpers copy each result into a standard
 * container and free the LocalAlloc memory at once.
 */
#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "win32/DataProtectionSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

class DataProtectionTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> Protect(const std::string& text, const DATA_BLOB* entropy = nullptr,
                               DWORD flags = CRYPTPROTECT_UI_FORBIDDEN) {
    DATA_BLOB in{static_cast<DWORD>(text.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(&in, u"secret", entropy, nullptr, nullptr, flags, &out));
    std::vector<uint8_t> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(reinterpret_cast<HLOCAL>(out.pbData));
    return blob;
  }
  // Takes the blob by value because DATA_BLOB needs a writable pointer. An empty optional means
  // the call failed, which differs from an empty string.
  std::optional<std::string> Unprotect(std::vector<uint8_t> blob,
                                       const DATA_BLOB* entropy = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, entropy, nullptr, nullptr, 0, &out)) return std::nullopt;
    std::string text(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(reinterpret_cast<HLOCAL>(out.pbData));
    return text;
  }
  // Only the sid changes, which is enough to select another key file.
  void BecomeOtherUser() {
    auto other = sim::CurrentIdentity();
    other.sid = "S-1-5-21-5-5-5-1005";
    sim::SetIdentity(other);
  }
  sim::ScopedSimRoot root_;
};

TEST_F(DataProtectionTest, RoundTripKeepsNoClearTextAndAnOwnerOnlyKey) {
  const auto blob = Protect("ProxyPassword!");
  const std::string raw(blob.begin(), blob.end());
  EXPECT_EQ(raw.find("ProxyPassword"), std::string::npos);
  EXPECT_EQ(Unprotect(blob), "ProxyPassword!");
  EXPECT_EQ(Unprotect(Protect("")), "");
  struct stat info {};
  const auto key = root_.path() / "dpapi" / (sim::CurrentIdentity().sid + ".key");
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(DataProtectionTest, OtherAccountsAlteredBlobsAndWrongEntropyFail) {
  auto blob = Protect("secret");
  BYTE salt[] = {1, 2, 3};
  DATA_BLOB entropy{3, salt};
  const auto salted = Protect("secret", &entropy);
  EXPECT_EQ(Unprotect(salted, &entropy), "secret");
  EXPECT_FALSE(Unprotect(salted));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

  // The blob is 58 bytes long: offset 5 lies in the flags, 29 in the nonce and 57 in the tag, so
  // each hits a different authenticated part.
  for (size_t at : {size_t{5}, blob.size() / 2, blob.size() - 1}) {
    auto altered = blob;
    altered[at] ^= 0x40;
    EXPECT_FALSE(Unprotect(altered)) << at;
  }
  // Ten bytes are below the 40-byte minimum, so this fails before any decryption.
  EXPECT_FALSE(Unprotect({blob.begin(), blob.begin() + 10}));
  sim::CorruptNextBlob();
  EXPECT_FALSE(Unprotect(Protect("secret")));
  // The corruption was used up by the blob before, so this one opens.
  EXPECT_EQ(Unprotect(Protect("secret")), "secret");

  const auto machine = Protect("shared", nullptr, CRYPTPROTECT_LOCAL_MACHINE);
  BecomeOtherUser();
  EXPECT_FALSE(Unprotect(blob));
  // The machine key does not depend on the sid, so the second account can open this one.
  EXPECT_EQ(Unprotect(machine), "shared");
}

}  // namespace
}  // namespace win32
