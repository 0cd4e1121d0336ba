/*
 * Checks the protected storage against a simulated registry and account, with the Qt settings
 * redirected and the log captured. The fixture plays the owner: it creates the registry key into
 * the storage, which uses it for the calls of a test. Values are written through the storage or
 * planted straight into the registry, then read back under changed suffixes, accounts and injected
 * failures to see what GetValue returns, leaves untouched and logs.
 */
#include "zarn/config/SecureStorage.h"

#include <gtest/gtest.h>
#include <QByteArray>
#include <QSettings>

#include "win32/DataProtection.h"
#include "win32/Errors.h"
#include "win32/RegistrySim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/testing/FileScan.h"
#include "zarn/config/testing/ScopedQtSettingsPath.h"

namespace zarn {
namespace {

constexpr char16_t kKeyPath[] = u"HKCU\\Software\\Zarn Desktop\\Connect";

class SecureStorageTest : public ::testing::Test {
 protected:
  SecureStorageTest() {
    EXPECT_EQ(win32::RegCreateKeyExW(win32::HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr,
                                     win32::REG_OPTION_NON_VOLATILE, win32::KEY_ALL_ACCESS, nullptr,
                                     storage_.Key().Receive(), nullptr),
              win32::ERROR_SUCCESS);
  }

  // Entries of other components are left out, so the exact comparisons below concern the storage
  // alone.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& line : log_->Lines())
      if (line.component == "securestorage" && line.level == Logger::Error)
        out.push_back(line.message);
    return out;
  }

  // The storage comes last and is destroyed first, closing its key while the simulated registry
  // still exists.
  win32::sim::ScopedSimRoot root_;
  test::ScopedQtSettingsPath settingsPath_;
  test::ScopedLogCapture log_;
  SecureStorage storage_;
};

TEST_F(SecureStorageTest, StoresProtectedBinaryAndReadsItBack) {
  const std::string secret = "hunter2-proxy-password";
  storage_.SetSuffix("staging");
  ASSERT_TRUE(storage_.SetValue("ProxyPassword", secret));

  const auto stored = win32::sim::GetRegValue(kKeyPath, u"ProxyPasswordstaging");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, win32::REG_BINARY);
  EXPECT_FALSE(win32::sim::GetRegValue(kKeyPath, u"ProxyPassword"));
  EXPECT_EQ(test::FilesHolding(root_.path(), secret), std::vector<std::string>{});

  std::string value = "old";
  ASSERT_TRUE(storage_.GetValue("ProxyPassword", value));
  EXPECT_EQ(value, secret);
  storage_.SetSuffix("");
  EXPECT_FALSE(storage_.GetValue("ProxyPassword", value));  // another environment's value
  EXPECT_TRUE(Errors().empty());
}

TEST_F(SecureStorageTest, TextIsStoredUpToItsFirstZeroByte) {
  // The explicit length of 7 puts the zero byte into the string; strlen then counts 3, so "def" is
  // dropped.
  ASSERT_TRUE(storage_.SetValue("ProxyURL", std::string("abc\0def", 7)));
  std::string value;
  ASSERT_TRUE(storage_.GetValue("ProxyURL", value));
  EXPECT_EQ(value, "abc");
  ASSERT_TRUE(storage_.SetValue("ProxyURL", ""));
  // Success with an empty text sets a stored empty value apart from a missing one.
  ASSERT_TRUE(storage_.GetValue("ProxyURL", value));
  EXPECT_EQ(value, "");
}

TEST_F(SecureStorageTest, MissingOrMistypedValuesAreNotFoundQuietly) {
  std::string value = "unchanged";
  EXPECT_FALSE(storage_.GetValue("ServerAuthTokensEncoded", value));
  // A well-formed UTF-16 "x" with its terminator, turned down for its type alone.
  win32::sim::SetRegValue(kKeyPath, u"ServerAuthTokensEncoded", {win32::REG_SZ, {'x', 0, 0, 0}});
  EXPECT_FALSE(storage_.GetValue("ServerAuthTokensEncoded", value));
  EXPECT_EQ(value, "unchanged");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(SecureStorageTest, UndecryptableValueFallsBackToTheQtSettingThenFails) {
  std::string value = "unchanged";
  win32::sim::SetRegValue(kKeyPath, u"ServerSelfSignedCertDer", {win32::REG_BINARY, {1, 2, 3}});
  EXPECT_FALSE(storage_.GetValue("ServerSelfSignedCertDer", value));
  EXPECT_EQ(value, "unchanged");
  // Two attempts fail, on the registry bytes and on the absent Qt setting, yet one entry appears,
  // with the error of the first.
  EXPECT_EQ(Errors(), std::vector<std::string>{"CryptUnprotectData failed: 13"});

  // A protected blob kept by an older version in the Qt settings under the plain name.
  win32::DATA_BLOB in{4, reinterpret_cast<win32::BYTE*>(const_cast<char*>("cert"))};
  win32::DATA_BLOB out{};
  ASSERT_TRUE(win32::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, kSettingsOrganization,
                       kSettingsApplication);
    settings.setValue("ServerSelfSignedCertDer",
                      QByteArray(reinterpret_cast<const char*>(out.pbData), int(out.cbData)));
  }
  win32::LocalFree(reinterpret_cast<win32::HLOCAL>(out.pbData));
  // The registry still holds the three bad bytes, so success has to come through the Qt setting.
  EXPECT_TRUE(storage_.GetValue("ServerSelfSignedCertDer", value));
  EXPECT_EQ(value, "cert");
}

TEST_F(SecureStorageTest, ValueOfAnotherAccountDoesNotDecrypt) {
  ASSERT_TRUE(storage_.SetValue("ProxyPassword", "mine"));
  // The blob and the open key stay as they are; a changed account is enough to make unprotecting
  // fail.
  auto other = win32::sim::CurrentIdentity();
  other.sid = "S-1-5-21-7-7-7-1007";
  win32::sim::SetIdentity(other);
  std::string value;
  EXPECT_FALSE(storage_.GetValue("ProxyPassword", value));
  EXPECT_EQ(Errors().size(), 1u);
}

TEST_F(SecureStorageTest, FailedProtectionOrWriteIsReportedAndKeepsTheOldValue) {
  ASSERT_TRUE(storage_.SetValue("ProxyPassword", "first"));

  // Each FailNext covers one call: "second" stops before the registry is touched, while "third" is
  // protected and then refused by the write.
  win32::sim::FailNext("CryptProtectData", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(storage_.SetValue("ProxyPassword", "second"));
  win32::sim::FailNext("RegSetValueExW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(storage_.SetValue("ProxyPassword", "third"));
  EXPECT_EQ(Errors(), (std::vector<std::string>{"CryptProtectData failed: 5",
                                                "RegSetValueExW failed for ProxyPassword: 5"}));

  std::string value;
  ASSERT_TRUE(storage_.GetValue("ProxyPassword", value));
  EXPECT_EQ(value, "first");
  EXPECT_EQ(win32::sim::OpenHandles().size(), 1u);  // the storage's key; no blob left behind
}

TEST_F(SecureStorageTest, WithoutAKeyNothingIsReadOrWritten) {
  // Get now returns null, and the registry calls fail on that handle.
  storage_.Key().Close();
  std::string value = "unchanged";
  EXPECT_FALSE(storage_.SetValue("ProxyPassword", "x"));
  EXPECT_FALSE(storage_.GetValue("ProxyPassword", value));
  EXPECT_EQ(value, "unchanged");
  EXPECT_FALSE(win32::sim::GetRegValue(kKeyPath, u"ProxyPassword"));
}

}  // namespace
}  // namespace zarn
