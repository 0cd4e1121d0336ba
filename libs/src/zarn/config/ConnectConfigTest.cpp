/*
 * Exercises the shared behaviour of the settings base class through its in-memory variant. A read
 * resolves in a fixed order, override first, then stored value, then table default, and a write is
 * compared with that effective value before it reaches storage. The tests follow this path through
 * successful, skipped, masked and failed writes, text parsing, resets and override replacement,
 * and check which key names get announced. RDPPort is special, as its default is process-wide and
 * set from the registry during construction, so those tests have a fixture of their own that
 * restores it.
 */
#include "zarn/config/ConnectConfig.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "win32/RegistrySim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"

namespace zarn {
namespace {

class ConnectConfigTest : public ::testing::Test {
 protected:
  ConnectConfigTest() {
    connection_ =
        config_.ValueChanged.connect([this](const std::string& name) { changed_.push_back(name); });
  }

  // Copying the static entry keeps its name, kind and secure flag, so that only the slot under
  // test changes.
  static ConfigEntry Int(const ConfigEntry& key, int32_t value) {
    ConfigEntry entry = key;
    entry.intValue = value;
    return entry;
  }
  static ConfigEntry Bool(const ConfigEntry& key, bool value) {
    ConfigEntry entry = key;
    entry.boolValue = value;
    return entry;
  }
  static ConfigEntry Double(const ConfigEntry& key, double value) {
    ConfigEntry entry = key;
    entry.doubleValue = value;
    return entry;
  }

  win32::sim::ScopedSimRoot root_;  // a fresh registry for every test
  test::InMemoryConnectConfig config_;
  signals::connection connection_;
  std::vector<std::string> changed_;
};

constexpr char16_t kRdpKey[] =
    u"HKLM\\System\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";

// Construction takes the "RDPPort" default from the Remote Desktop service's registry value.
class RemoteDesktopPortTest : public ::testing::Test {
 protected:
  // The default belongs to the process, not to a config object, so without this reset later tests
  // would inherit the port set here.
  ~RemoteDesktopPortTest() override { SetRemoteDesktopPortDefault(3389); }
  // Lays the number out as little-endian bytes: 3390 is 0x0D3E and becomes 3E 0D 00 00.
  static win32::sim::RegValue Dword(uint32_t value) {
    return {win32::REG_DWORD,
            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}};
  }
  win32::sim::ScopedSimRoot root_;
};

TEST_F(RemoteDesktopPortTest, PortFoundInTheRegistryBecomesTheDefault) {
  // Has to come before the config is built, since the constructor is what looks the port up.
  win32::sim::SetRegValue(kRdpKey, u"PortNumber", Dword(3390));
  test::InMemoryConnectConfig config;
  EXPECT_EQ(keys::RDPPort().intValue, 3390);
  EXPECT_EQ(config.GetRDPPort(), 3390);
  // The config is still alive here, so the constructor itself must have closed the key it opened.
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(RemoteDesktopPortTest, UnreadableValueGives3389AndAMissingKeyKeepsTheDefault) {
  // 1 serves as a marker: if it survives, a missing key left the default alone, and if 3389
  // replaces it, the fallback ran.
  SetRemoteDesktopPortDefault(1);
  { test::InMemoryConnectConfig config; }
  EXPECT_EQ(keys::RDPPort().intValue, 1);

  // Too long for four bytes.
  win32::sim::SetRegValue(kRdpKey, u"PortNumber", {win32::REG_QWORD, std::vector<uint8_t>(8, 1)});
  { test::InMemoryConnectConfig config; }
  EXPECT_EQ(keys::RDPPort().intValue, 3389);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(ConnectConfigTest, ReadFallsBackToTheDefault) {
  // The entry goes in holding the default and comes out holding the effective value; with nothing
  // stored it is left as it was.
  ConfigEntry entry = keys::CandidatePortRangeMin();
  config_.GetValue(entry);
  EXPECT_EQ(entry.intValue, 35385);
  config_.Store(Int(keys::CandidatePortRangeMin(), 40000));
  config_.GetValue(entry);
  EXPECT_EQ(entry.intValue, 40000);
}

TEST_F(ConnectConfigTest, DoublesWithinOneBillionthAreEqual) {
  // The two values differ by 5e-10, below the tolerance of 1e-9, so the set succeeds without a
  // write.
  config_.Store(Double(keys::RtcMaxFPS(), 30.0000000005));
  EXPECT_TRUE(config_.SetValue(Double(keys::RtcMaxFPS(), 30.0), keys::RtcMaxFPS()));
  EXPECT_EQ(config_.Writes(), 0);
  EXPECT_TRUE(changed_.empty());

  // Starting from zero keeps the difference at exactly 1e-9, free of rounding. It counts as a
  // change, so the comparison is strictly less than the tolerance.
  config_.Store(Double(keys::RtcMaxFPS(), 0.0));
  EXPECT_TRUE(config_.SetValue(Double(keys::RtcMaxFPS(), 1e-9), keys::RtcMaxFPS()));
  EXPECT_EQ(config_.Writes(), 1);
  EXPECT_EQ(changed_, std::vector<std::string>{"RtcMaxFPS"});
}

TEST_F(ConnectConfigTest, SecureFlagComesFromTheStaticEntry) {
  ConfigEntry value = keys::ProxyPassword();
  // The flag is turned the wrong way in the value, first off for a secure key and then on for a
  // plain one; the static entry passed as second argument wins both times.
  value.secure = false;
  value.stringValue = "hunter2";
  EXPECT_TRUE(config_.SetValue(value, keys::ProxyPassword()));
  ASSERT_EQ(config_.Stored().count("ProxyPassword"), 1u);
  EXPECT_TRUE(config_.Stored().at("ProxyPassword").secure);

  ConfigEntry plain = keys::ProxyUserName();
  plain.secure = true;
  plain.stringValue = "user";
  config_.SetValue(plain, keys::ProxyUserName());
  EXPECT_FALSE(config_.Stored().at("ProxyUserName").secure);
}

TEST_F(ConnectConfigTest, WriteUnderAnOverrideIsStoredButMasked) {
  config_.SetOverrideValues({{"AllowChangeConfig", Bool(keys::AllowChangeConfig(), false)}});
  // Installing the override was itself announced; clearing leaves just what the write below adds.
  changed_.clear();

  // The effective value is false because of the override, so true counts as a change: it is stored
  // and announced although the getter keeps returning false.
  EXPECT_TRUE(config_.SetValue(Bool(keys::AllowChangeConfig(), true), keys::AllowChangeConfig()));
  EXPECT_TRUE(config_.Stored().at("AllowChangeConfig").boolValue);
  EXPECT_EQ(changed_, std::vector<std::string>{"AllowChangeConfig"});
  EXPECT_FALSE(config_.GetAllowChangeConfig());

  // Compared against the effective (overridden) value: nothing to write.
  EXPECT_TRUE(config_.SetValue(Bool(keys::AllowChangeConfig(), false), keys::AllowChangeConfig()));
  EXPECT_EQ(config_.Writes(), 1);
  EXPECT_TRUE(config_.Stored().at("AllowChangeConfig").boolValue);
}

TEST_F(ConnectConfigTest, FailedWriteIsReportedAndNotAnnounced) {
  test::ScopedLogCapture log;
  config_.FailWrites(true);
  // Takes the three ways in, untyped, typed and from text, which must all pass the failure on.
  EXPECT_FALSE(config_.SetValue(Int(keys::VNCPort(), 5901), keys::VNCPort()));
  EXPECT_FALSE(config_.SetVNCPort(5902));
  EXPECT_FALSE(config_.SetValueFromString("VNCPort", "5903"));
  EXPECT_TRUE(changed_.empty());
  EXPECT_EQ(config_.GetVNCPort(), 5900);
  EXPECT_TRUE(log->Contains("Could not store the value of VNCPort", "config"));

  config_.FailWrites(false);
  // 5902 was already tried above and failed; that it is announced now shows the failed attempt
  // left no trace.
  EXPECT_TRUE(config_.SetVNCPort(5902));
  EXPECT_EQ(changed_, std::vector<std::string>{"VNCPort"});
}

TEST_F(ConnectConfigTest, FailedSecureWriteDoesNotLogTheSecret) {
  test::ScopedLogCapture log;
  config_.FailWrites(true);
  EXPECT_FALSE(config_.SetProxyPassword("hunter2"));
  // Looks through all captured lines, not just those of one log channel.
  for (const auto& line : log->Lines()) {
    EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
  }
}

TEST_F(ConnectConfigTest, SetValueFromStringParsesByKind) {
  // Refused rows expect the default as their value. "2147483648" is one more than a 32-bit int can
  // hold, and "1e999" is beyond the range of a double.
  const struct {
    const char* key;
    const char* text;
    bool accepted;
    std::string value;  // the effective value afterwards, as text
  } cases[] = {
      // Bool keys take the text-to-bool rule: only the first byte counts.
      {"RTCEnabled", "yes", true, "1"},
      {"RTCEnabled", "0", true, "0"},
      {"RTCEnabled", "2", true, "1"},
      {"RTCEnabled", "abc", true, "0"},
      {"RTCEnabled", "12abc", true, "1"},
      {"AutoStart", "false", true, "0"},
      // Numbers must be whole, valid numbers; anything else writes nothing.
      {"MaxConcurrentConnections", "yes", false, "0"},
      {"MaxConcurrentConnections", "0", true, "0"},
      {"MaxConcurrentConnections", "2", true, "2"},
      {"MaxConcurrentConnections", "abc", false, "0"},
      {"MaxConcurrentConnections", "12abc", false, "0"},
      {"MaxConcurrentConnections", "", false, "0"},
      {"MaxConcurrentConnections", "2147483648", false, "0"},
      {"UpdateRolloutGroup", "-7", true, "-7"},
      {"RtcMaxFPS", "29.97", true, "29.970000"},
      {"RtcMaxFPS", "29.97fps", false, "0.000000"},
      {"RtcMaxFPS", "nan", false, "0.000000"},
      {"RtcMaxFPS", "1e999", false, "0.000000"},
      {"ComputerName", "12abc", true, "12abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    test::ScopedLogCapture log;
    // A new config for each row, since a value accepted in one row would otherwise be the starting
    // value of the next.
    test::InMemoryConnectConfig config;
    EXPECT_EQ(config.SetValueFromString(c.key, c.text), c.accepted);
    ConfigEntry entry = *FindConfigKey(c.key);
    config.GetValue(entry);
    // std::to_string writes a bool as 1 or 0 and a double with six decimals, which is why the
    // table says "29.970000".
    const std::string value = entry.kind == kConfigBool     ? std::to_string(entry.boolValue)
                              : entry.kind == kConfigInt    ? std::to_string(entry.intValue)
                              : entry.kind == kConfigDouble ? std::to_string(entry.doubleValue)
                                                            : entry.stringValue;
    EXPECT_EQ(value, c.value);
    // The write count is checked for refusals alone: an accepted text equal to the default, such
    // as "0" for MaxConcurrentConnections, writes nothing either.
    if (!c.accepted) {
      EXPECT_EQ(config.Writes(), 0);
      EXPECT_TRUE(log->Contains(std::string("Not setting ") + c.key, "config"));
    }
  }
}

TEST_F(ConnectConfigTest, SetValueFromStringIgnoresUnknownNames) {
  test::ScopedLogCapture log;
  EXPECT_FALSE(config_.SetValueFromString("NoSuchKey", "1"));
  // Names are matched by exact case, so "rdpport" does not find "RDPPort".
  EXPECT_FALSE(config_.SetValueFromString("rdpport", "1"));
  EXPECT_EQ(config_.Writes(), 0);
  EXPECT_TRUE(changed_.empty());
  EXPECT_TRUE(log->Messages("config").empty());
}

// The text is not parsed into a list. The first call replaces "alice" with the empty default list;
// the second finds that list already in effect and writes nothing.
TEST_F(ConnectConfigTest, SetValueFromStringOfAListWritesTheDefaultList) {
  ConfigEntry users = keys::RtcLocalAuthAllowedUsers();
  users.stringListValue = {"alice"};
  config_.Store(users);
  EXPECT_TRUE(config_.SetValueFromString("RtcLocalAuthAllowedUsers", "bob"));
  EXPECT_TRUE(config_.GetRtcLocalAuthAllowedUsers().empty());
  EXPECT_EQ(config_.Writes(), 1);
  EXPECT_TRUE(config_.SetValueFromString("RtcLocalAuthAllowedUsers", "bob"));
  EXPECT_EQ(config_.Writes(), 1);
}

TEST_F(ConnectConfigTest, ResetRemovesAndAnnouncesButKeepsOverrides) {
  config_.ResetValue("NoSuchKey");
  EXPECT_EQ(config_.Removes(), 0);
  EXPECT_TRUE(changed_.empty());

  // Nothing was stored under this key, yet a known name is still removed and announced.
  config_.ResetValue("RDPPort");
  EXPECT_EQ(config_.Removes(), 1);
  EXPECT_EQ(changed_, std::vector<std::string>{"RDPPort"});

  config_.SetVNCPort(6000);
  config_.SetOverrideValues({{"VNCPort", Int(keys::VNCPort(), 7000)}});
  config_.ResetValue("VNCPort");
  EXPECT_EQ(config_.Stored().count("VNCPort"), 0u);
  // The stored 6000 is gone, but the override is kept apart from storage and still decides the
  // result.
  EXPECT_EQ(config_.GetVNCPort(), 7000);
}

TEST_F(ConnectConfigTest, OverrideReplacementAnnouncesOldAndNewKeysInNameOrder) {
  config_.SetOverrideValues({});
  EXPECT_TRUE(changed_.empty());

  config_.SetOverrideValues(
      {{"VNCPort", Int(keys::VNCPort(), 1)}, {"RDPPort", Int(keys::RDPPort(), 2)}});
  EXPECT_EQ(changed_, (std::vector<std::string>{"RDPPort", "VNCPort"}));
  changed_.clear();

  // RDPPort drops out, WakePolicy comes in and VNCPort keeps the same value. All three are
  // announced, once each: the old and new names are merged without comparing values.
  config_.SetOverrideValues(
      {{"VNCPort", Int(keys::VNCPort(), 1)}, {"WakePolicy", Int(keys::WakePolicy(), 1)}});
  EXPECT_EQ(changed_, (std::vector<std::string>{"RDPPort", "VNCPort", "WakePolicy"}));
  EXPECT_EQ(config_.GetRDPPort(), 3389);
  EXPECT_EQ(config_.GetWakePolicy(), 1);
}

// An override supplies the kind too, so after GetValue the entry may be of another kind than the
// one asked for; code that picks a slot must look at the returned kind.
TEST_F(ConnectConfigTest, OverrideReplacesTheWholeEntry) {
  ConfigEntry odd = keys::RDPPort();
  odd.kind = kConfigString;
  odd.stringValue = "x";
  config_.SetOverrideValues({{"RDPPort", odd}});
  ConfigEntry entry = keys::RDPPort();
  config_.GetValue(entry);
  EXPECT_EQ(entry.kind, kConfigString);
  EXPECT_EQ(entry.stringValue, "x");
}

TEST_F(ConnectConfigTest, AllValuesListEveryKeyWithItsEffectiveValue) {
  config_.SetRDPPort(1234);
  config_.SetProxyPassword("secret");
  config_.SetOverrideValues({{"WakePolicy", Int(keys::WakePolicy(), 2)}});
  const std::vector<ConfigEntry> all = config_.GetAllValues();
  // Fixed to the size of the settings table, so adding or removing a key means changing this
  // number.
  ASSERT_EQ(all.size(), 84u);
  EXPECT_EQ(all.front().name, "AllowAddRemoteAccessUsers");
  EXPECT_EQ(all.back().name, "WatermarkConfig");
  // Dereferences the search result without an end check, so the name asked for must be in the
  // list.
  const auto find = [&](const std::string& name) {
    return *std::find_if(all.begin(), all.end(),
                         [&](const ConfigEntry& e) { return e.name == name; });
  };
  EXPECT_EQ(find("RDPPort").intValue, 1234);
  // Secure values come back as readable text with the flag set, so code that shows or logs this
  // list has to look at the flag.
  EXPECT_EQ(find("ProxyPassword").stringValue, "secret");
  EXPECT_TRUE(find("ProxyPassword").secure);
  EXPECT_EQ(find("WakePolicy").intValue, 2);
  EXPECT_EQ(find("RtcLocalServerPort").intValue, 35384);
}

TEST_F(ConnectConfigTest, DisplayComputerNamePrefersTheCloudName) {
  const std::string host = config_.GetDisplayComputerName();
  EXPECT_EQ(host.find(".local"), std::string::npos);
  // The names are set in rising priority, host name, then ComputerName, then CloudComputerName, so
  // each step shows the new one taking over.
  config_.SetComputerName("desk");
  EXPECT_EQ(config_.GetDisplayComputerName(), "desk");
  config_.SetCloudComputerName("cloud-desk");
  EXPECT_EQ(config_.GetDisplayComputerName(), "cloud-desk");
}

TEST_F(ConnectConfigTest, ProxySettingsGatherTheFourKeys) {
  // The stored number 3 must come out as ProxyInfo::Socks5, which ties the enum's values to
  // settings already saved.
  config_.SetProxyType(3);
  config_.SetProxyAddress("[::1]:1080");
  config_.SetProxyUserName("u");
  config_.SetProxyPassword("p");
  const ProxyInfo proxy = config_.GetProxySettings();
  EXPECT_EQ(proxy.type, ProxyInfo::Socks5);
  EXPECT_EQ(proxy.address, "[::1]:1080");
  EXPECT_EQ(proxy.userName, "u");
  EXPECT_EQ(proxy.password, "p");
}

TEST_F(ConnectConfigTest, ReadersNeverSeeTheOverrideMapMidReplacement) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      ConfigEntry entry = keys::RelayURLs();
      config_.GetValue(entry);
      // The writer installs either no relay text or one of 200 characters, so another length would
      // mean a half-replaced entry. A failed assertion just ends this thread's function; the
      // writer loop carries on.
      ASSERT_TRUE(entry.stringValue.empty() || entry.stringValue.size() == 200);
    }
  });
  // Even rounds install the override and odd rounds replace it with an empty map, so the entry
  // keeps appearing and vanishing under the reader.
  for (int i = 0; i < 2000; ++i) {
    ConnectConfig::OverrideMap overrides;
    if (i % 2 == 0) {
      ConfigEntry relay = keys::RelayURLs();
      relay.stringValue = std::string(200, static_cast<char>('a' + i % 26));
      overrides["RelayURLs"] = relay;
    }
    config_.SetOverrideValues(overrides);
  }
  // Must come before join, because the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace zarn
