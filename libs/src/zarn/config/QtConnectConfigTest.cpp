/*
 * Exercises the settings store against a simulated registry, a redirected Qt settings folder and a
 * captured log. Values go in through the store's setters, and the checks then look behind it: at
 * registry values, at a second QSettings object, at the text of the settings file and at
 * permission bits. Open replaces the store to show what outlives one object, and the recorded
 * names show which writes were announced. The permission test builds its own environment in each
 * round, because the umask has to be set before the store opens.
 */
#include "zarn/config/QtConnectConfig.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <QSettings>

#include "win32/Errors.h"
#include "win32/RegistrySim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/FileScan.h"
#include "zarn/config/testing/ScopedQtSettingsPath.h"

namespace zarn {
namespace {

constexpr char16_t kKeyPath[] = u"HKCU\\Software\\Zarn Desktop\\Connect";

class QtConnectConfigTest : public ::testing::Test {
 protected:
  QtConnectConfigTest() { Open(); }

  void Open() {
    // The old store goes first: without this line make_unique would build the new one while the
    // old one could still hold unflushed changes.
    config_.reset();
    config_ = std::make_unique<QtConnectConfig>();
    // Each store has its own signal and needs a new connection; `changed_` is not cleared, so
    // names add up across stores.
    connection_ = config_->ValueChanged.connect(
        [this](const std::string& name) { changed_.push_back(name); });
  }
  // The Qt settings as another reader in this process sees them.
  static QSettings Settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, kSettingsOrganization,
                     kSettingsApplication);
  }
  std::string SettingsFile() const { return test::ReadWholeFile(settingsPath_.SettingsFile()); }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& line : log_->Lines())
      if (line.level == Logger::Error) out.push_back(line.component + ": " + line.message);
    return out;
  }

  // The order matters: members are destroyed from last to first, so the store's final flush still
  // finds the redirected folder, the log capture and the simulated registry in place.
  win32::sim::ScopedSimRoot root_;
  test::ScopedQtSettingsPath settingsPath_;
  test::ScopedLogCapture log_;
  std::vector<std::string> changed_;
  std::unique_ptr<QtConnectConfig> config_;
  signals::connection connection_;
};

TEST_F(QtConnectConfigTest, SecureKeysLiveOnlyInProtectedValuesOfTheirEnvironment) {
  const std::string secret = "correct horse battery staple";
  config_->SetSecureValueSuffix("staging");
  ASSERT_TRUE(config_->SetProxyPassword(secret));
  EXPECT_EQ(changed_, std::vector<std::string>{"ProxyPassword"});

  const auto stored = win32::sim::GetRegValue(kKeyPath, u"ProxyPasswordstaging");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, win32::REG_BINARY);
  EXPECT_FALSE(win32::sim::GetRegValue(kKeyPath, u"ProxyPassword"));
  EXPECT_FALSE(Settings().contains("ProxyPassword"));
  EXPECT_FALSE(Settings().contains("ProxyPasswordstaging"));
  EXPECT_EQ(SettingsFile().find("ProxyPassword"), std::string::npos);
  EXPECT_EQ(test::FilesHolding(root_.path(), secret), std::vector<std::string>{});
  EXPECT_EQ(test::FilesHolding(settingsPath_.path(), secret), std::vector<std::string>{});

  EXPECT_EQ(config_->GetProxyPassword(), secret);
  config_->SetSecureValueSuffix("");
  // Without the suffix the lookup is for "ProxyPassword", which was never written, so the default
  // comes back.
  EXPECT_EQ(config_->GetProxyPassword(), "");
  Open();  // the suffix starts empty again; the environment's value stays
  config_->SetSecureValueSuffix("staging");
  EXPECT_EQ(config_->GetProxyPassword(), secret);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(QtConnectConfigTest, RemovingASecureKeyTouchesOnlyItsEnvironment) {
  ASSERT_TRUE(config_->SetServerAuthTokensEncoded("production tokens"));
  config_->SetSecureValueSuffix("dev");
  ASSERT_TRUE(config_->SetServerAuthTokensEncoded("dev tokens"));
  ASSERT_TRUE(win32::sim::GetRegValue(kKeyPath, u"ServerAuthTokensEncodeddev"));
  // With the suffix "dev" the key resolves to "ServerAuthTokensEncodeddev", so the value written
  // under the empty suffix has to survive.
  config_->ResetValue("ServerAuthTokensEncoded");
  EXPECT_FALSE(win32::sim::GetRegValue(kKeyPath, u"ServerAuthTokensEncodeddev"));
  EXPECT_TRUE(win32::sim::GetRegValue(kKeyPath, u"ServerAuthTokensEncoded"));
  config_->ResetValue("ServerAuthTokensEncoded");  // nothing left to delete
  config_->SetSecureValueSuffix("");
  ConfigEntry entry = keys::ServerAuthTokensEncoded();
  config_->GetValue(entry);
  EXPECT_EQ(entry.stringValue, "production tokens");
}

TEST_F(QtConnectConfigTest, EveryKindPersistsAcrossStores) {
  ConfigEntry list = keys::RtcLocalAuthAllowedUsers();
  // A comma separates list items in Qt's INI text and a leading @ marks encoded values there, so
  // both need escaping; the empty item must not vanish either.
  list.stringListValue = {"alice", "b,o b", "", "@zarn", "Zoë"};
  ASSERT_TRUE(config_->SetValue(list, keys::RtcLocalAuthAllowedUsers()));
  ASSERT_TRUE(config_->SetComputerName("Zoë's PC, @home"));
  ASSERT_TRUE(config_->SetAutoStart(false));
  ASSERT_TRUE(config_->SetRDPPort(4000));
  ASSERT_TRUE(config_->SetValueFromString("RtcMaxFPS", "29.97"));
  ASSERT_TRUE(config_->SetValueFromString("RtcLocalAuthAllowedGroups", ""));  // default: no write

  Open();
  EXPECT_EQ(config_->GetRtcLocalAuthAllowedUsers(), list.stringListValue);
  EXPECT_EQ(config_->GetComputerName(), "Zoë's PC, @home");
  EXPECT_FALSE(config_->GetAutoStart());
  EXPECT_EQ(config_->GetRDPPort(), 4000);
  EXPECT_DOUBLE_EQ(config_->GetRtcMaxFPS(), 29.97);
  EXPECT_FALSE(Settings().contains("RtcLocalAuthAllowedGroups"));

  // One and zero items are the edge cases, since a single item resembles plain text and an empty
  // list resembles a missing setting.
  for (const std::vector<std::string>& value :
       {std::vector<std::string>{"one"}, std::vector<std::string>{}}) {
    list.stringListValue = value;
    ASSERT_TRUE(config_->WriteValue(list));
    ConfigEntry read = keys::RtcLocalAuthAllowedUsers();
    read.stringListValue = {"default"};
    config_->ReadValue(read);
    EXPECT_EQ(read.stringListValue, value);
  }
  EXPECT_TRUE(Errors().empty());
}

TEST_F(QtConnectConfigTest, TextThatIsNotANumberReadsAsZero) {
  // Nothing is stored yet, so this is the default; the unreadable text below gives 0 and does not
  // bring it back.
  EXPECT_EQ(config_->GetRtcLocalServerPort(), 35384);
  // QSettings objects of one process share pending changes, so the open store sees these without a
  // sync.
  Settings().setValue("RtcLocalServerPort", "abc");
  Settings().setValue("RtcMaxFPS", "fast");
  Settings().setValue("AutoStart", "");
  EXPECT_EQ(config_->GetRtcLocalServerPort(), 0);
  EXPECT_EQ(config_->GetRtcMaxFPS(), 0.0);
  EXPECT_FALSE(config_->GetAutoStart());
}

TEST_F(QtConnectConfigTest, WritesAreSyncedAndRemovalsAreNot) {
  ASSERT_TRUE(config_->SetRDPPort(4000));
  EXPECT_NE(SettingsFile().find("RDPPort=4000"), std::string::npos);
  config_->ResetValue("RDPPort");
  EXPECT_EQ(config_->GetRDPPort(), keys::RDPPort().intValue);
  EXPECT_NE(SettingsFile().find("RDPPort=4000"), std::string::npos);
  config_.reset();  // flushes
  EXPECT_EQ(SettingsFile().find("RDPPort"), std::string::npos);
}

TEST_F(QtConnectConfigTest, FailedWritesAreReportedAndNotAnnounced) {
  // A file where the settings folder belongs: the settings cannot be written.
  const auto folder = std::filesystem::path(settingsPath_.path()) / kSettingsOrganization;
  std::filesystem::remove_all(folder);  // made at the store's opening
  // The temporary stream closes at the end of the statement and leaves a plain file that blocks
  // creation of the folder.
  std::ofstream(folder).put('x');
  EXPECT_FALSE(config_->SetRDPPort(4000));
  // Armed after the RDPPort attempt, so the failure hits the password's registry write.
  win32::sim::FailNext("RegSetValueExW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(config_->SetProxyPassword("secret"));
  EXPECT_TRUE(changed_.empty());
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 4u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("config: QSettings sync failed for RDPPort: 1 (", 0), 0u) << errors[0];
  EXPECT_EQ(errors[2], "securestorage: RegSetValueExW failed for ProxyPassword: 5");

  // Once the folder can be made, writes succeed again.
  std::filesystem::remove(folder);
  // The same store must recover without being reopened by the test; 4001 differs from the refused
  // 4000, so the file text proves the new write.
  EXPECT_TRUE(config_->SetRDPPort(4001));
  EXPECT_TRUE(config_->SetProxyPassword("secret"));
  EXPECT_EQ(changed_, (std::vector<std::string>{"RDPPort", "ProxyPassword"}));
  EXPECT_NE(SettingsFile().find("RDPPort=4001"), std::string::npos);
}

TEST_F(QtConnectConfigTest, WithoutItsRegistryKeySecureKeysKeepTheirDefaults) {
  win32::sim::FailNext("RegCreateKeyExW", win32::ERROR_ACCESS_DENIED);
  Open();
  EXPECT_EQ(Errors(),
            std::vector<std::string>{"config: RegCreateKeyExW failed for the secure settings: 5"});
  // With no key handle the protected write fails and the read falls back to the default, while
  // ordinary settings keep working.
  EXPECT_FALSE(config_->SetServerSelfSignedCertDer("cert"));
  EXPECT_EQ(config_->GetServerSelfSignedCertDer(), "");
  EXPECT_TRUE(config_->SetComputerName("still works"));
}

// The mode bits without the file type; 0 when stat fails, which equals neither expected mode and
// so fails the check.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The file holds the device id, the policy, the proxy account and the machine's addresses.
TEST(QtConnectConfigModesTest, SettingsFileAndFolderAreOwnerOnlyWhateverTheUmask) {
  // A umask of 0 strips nothing and 022 turns 0666 into 0644, so owner-only modes cannot come from
  // those; 077 would produce 0600 by itself.
  const struct {
    mode_t umask;
    bool looseLeftovers;  // folder 0755 and file 0644 from an earlier run
  } cases[] = {{0, false}, {022, false}, {002, true}, {077, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "umask " << std::oct << c.umask << " leftovers " << c.looseLeftovers);
    win32::sim::ScopedSimRoot root;
    test::ScopedQtSettingsPath settingsPath;
    const std::string file = settingsPath.SettingsFile();
    const std::string folder = std::filesystem::path(file).parent_path();
    if (c.looseLeftovers) {
      std::filesystem::create_directory(folder);
      std::ofstream(file) << "[General]\nVNCPort=5901\n";
      // Creation modes pass through the umask of the test run, so chmod sets the loose modes
      // exactly.
      ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
      ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    // umask returns the mask it replaces, which is put back after the store's destruction so that
    // its last flush still runs under the tested value.
    const mode_t previous = umask(c.umask);
    {
      QtConnectConfig config;
      EXPECT_EQ(ModeOf(folder), 0700u);
      ASSERT_TRUE(config.SetRDPPort(4000));
      EXPECT_EQ(ModeOf(folder), 0700u);
      EXPECT_EQ(ModeOf(file), 0600u);
      ASSERT_TRUE(config.SetRDPPort(4001));  // the file is replaced on every write
      EXPECT_EQ(ModeOf(file), 0600u);
      if (c.looseLeftovers) {
        EXPECT_EQ(config.GetVNCPort(), 5901);
      }
    }
    umask(previous);
    EXPECT_EQ(ModeOf(file), 0600u);
  }
}

}  // namespace
}  // namespace zarn
