/*
 * Runs the firewall code against a simulated COM and firewall. Tests make chosen calls fail, then
 * compare the resulting rules, the authorised applications, the recorded calls and the log lines.
 * The fixture adds a check to each test: COM initialisation back at its starting balance, with no
 * live objects or open handles left. Tests that set a lasting fault clear it at their end.
 */
#include "zarn/net/FirewallRules.h"

#include <gtest/gtest.h>

#include "win32/ComSim.h"
#include "win32/FirewallSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

using win32::sim::AuthorizedApp;
using win32::sim::FirewallRule;

// The two paths differ in the version folder, so a rewritten rule can be told from one left alone.
constexpr char16_t kOldPath[] = u"/opt/zarn/1.0/ZarnConnect";
constexpr char16_t kNewPath[] = u"/opt/zarn/2.0/ZarnConnect";

// The description repeats the name because the code sets both from the same string.
FirewallRule Expected(const std::string& name, win32::LONG direction, const std::string& path) {
  return {.name = name,
          .description = name,
          .applicationName = path,
          .protocol = win32::NET_FW_IP_PROTOCOL_ANY,
          .profiles = win32::NET_FW_PROFILE2_ALL,
          .action = win32::NET_FW_ACTION_ALLOW,
          .direction = direction,
          .enabled = true};
}

class FirewallRulesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every path leaves the thread's COM as it found it and frees what it made.
    EXPECT_EQ(win32::sim::ComBalance(), balance_);
    EXPECT_EQ(win32::sim::LiveObjects(), 0);
    EXPECT_TRUE(win32::sim::OpenHandles().empty());
  }
  bool Logged(const std::string& line) { return log_->Contains(line, "net.fw"); }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
  // Read when the fixture is built, before the test body runs, so it is the baseline for TearDown.
  // Keep it after root_, since members are initialised in order of declaration.
  int balance_ = win32::sim::ComBalance();
};

TEST_F(FirewallRulesTest, SecondRunUpdatesBothRulesByNameInsteadOfAddingMore) {
  ASSERT_TRUE(AddFirewallRules(kOldPath));
  ASSERT_TRUE(AddFirewallRules(kNewPath));
  EXPECT_EQ(
      win32::sim::FirewallRules(),
      (std::vector<FirewallRule>{
          Expected("Zarn Rezuziv Irizora", win32::NET_FW_RULE_DIR_IN, "/opt/zarn/2.0/ZarnConnect"),
          Expected("Zarn Rezuziv Irizora (Out)", win32::NET_FW_RULE_DIR_OUT,
                   "/opt/zarn/2.0/ZarnConnect")}));
  // The first run adds two rules; the second finds both by name and adds none, so the count stays
  // at 2.
  EXPECT_EQ(win32::sim::Calls("INetFwRules::Add").size(), 2u);
  EXPECT_TRUE(win32::sim::AuthorizedApps().empty());
}

TEST_F(FirewallRulesTest,
       PolicyObjectFailureFallsBackToTheAuthorisedApplicationsOnAThreadWithoutCom) {
  // The fault is limited to NetFwPolicy2. The other objects can still be created, which lets the
  // fallback succeed.
  win32::sim::FailAlways("CoCreateInstance", static_cast<uint32_t>(win32::REGDB_E_CLASSNOTREG),
                         "NetFwPolicy2");
  ASSERT_TRUE(AddFirewallRules(kNewPath));
  EXPECT_EQ(win32::sim::AuthorizedApps(),
            (std::vector<AuthorizedApp>{{.imageFileName = "/opt/zarn/2.0/ZarnConnect",
                                         .name = "Zarn Rezuziv Irizora",
                                         .ipVersion = win32::NET_FW_IP_VERSION_ANY,
                                         .scope = win32::NET_FW_SCOPE_ALL,
                                         .enabled = true}}));
  EXPECT_TRUE(win32::sim::FirewallRules().empty());
  EXPECT_TRUE(Logged("Could not get NetFWPolicy2: 0x80040154"));
  EXPECT_TRUE(Logged("Could not add fw rule to all profiles, falling back to current profile"));
  EXPECT_TRUE(
      Logged("Authorized application /opt/zarn/2.0/ZarnConnect is now enabled in the firewall"));

  // Listed and enabled already: success without adding it again.
  log_->Clear();
  // Forgets the first run's calls, so the check for Add below covers the second run alone.
  win32::sim::ClearCalls();
  // The path differs from the listed one in letter case, and the entry is still found.
  ASSERT_TRUE(AddFirewallRules(u"/OPT/zarn/2.0/ZarnConnect"));
  EXPECT_TRUE(win32::sim::Calls("INetFwAuthorizedApplications::Add").empty());
  EXPECT_TRUE(
      Logged("Authorized application /OPT/zarn/2.0/ZarnConnect is enabled in the firewall"));
  win32::sim::ClearFaults();
}

TEST_F(FirewallRulesTest, ListedButDisabledApplicationIsAddedAgain) {
  // The seeded entry has no name. Finding the name afterwards shows that a new entry was written,
  // and a size of 1 shows that it took the old one's place.
  win32::sim::SetAuthorizedApps({{.imageFileName = "/opt/zarn/2.0/ZarnConnect", .enabled = false}});
  win32::sim::FailAlways("CoCreateInstance", static_cast<uint32_t>(win32::E_ACCESSDENIED),
                         "NetFwPolicy2");
  ASSERT_TRUE(AddFirewallAuthorizedApplication(kNewPath));
  ASSERT_EQ(win32::sim::AuthorizedApps().size(), 1u);
  EXPECT_TRUE(win32::sim::AuthorizedApps()[0].enabled);
  EXPECT_EQ(win32::sim::AuthorizedApps()[0].name, "Zarn Rezuziv Irizora");
  win32::sim::ClearFaults();
}

TEST_F(FirewallRulesTest, OutboundFailureIsReportedAndTheInboundRuleStays) {
  // The subject picks the outbound rule's Add, so the inbound Add before it goes through.
  win32::sim::FailNext("INetFwRules::Add", static_cast<uint32_t>(win32::E_ACCESSDENIED),
                       {.subject = "Zarn Rezuziv Irizora (Out)"});
  EXPECT_FALSE(AddFirewallRules(kNewPath));
  EXPECT_EQ(win32::sim::FirewallRules(),
            (std::vector<FirewallRule>{Expected("Zarn Rezuziv Irizora", win32::NET_FW_RULE_DIR_IN,
                                                "/opt/zarn/2.0/ZarnConnect")}));
  EXPECT_TRUE(Logged("FW rules Add failed: 0x80070005"));
  EXPECT_TRUE(Logged("Could not add fw rule for out"));
  // The fallback belongs to an inbound failure and must not run here.
  EXPECT_TRUE(win32::sim::AuthorizedApps().empty());
}

TEST_F(FirewallRulesTest, ThreadInTheOtherApartmentIsUsedAndLeftAsItWas) {
  // Puts the thread in the multithreaded apartment, so the code's own request for a
  // single-threaded one gets RPC_E_CHANGED_MODE and must not be undone.
  ASSERT_EQ(win32::CoInitializeEx(nullptr, win32::COINIT_MULTITHREADED), win32::S_OK);
  EXPECT_TRUE(AddFirewallRules(kNewPath));
  win32::sim::FailAlways("CoCreateInstance", static_cast<uint32_t>(win32::E_ACCESSDENIED),
                         "NetFwPolicy2");
  EXPECT_TRUE(AddFirewallAuthorizedApplication(kNewPath));
  // The extra 1 is this test's own CoInitializeEx. The call below gives it back, so TearDown sees
  // the baseline again.
  EXPECT_EQ(win32::sim::ComBalance(), balance_ + 1);
  win32::CoUninitialize();
  win32::sim::ClearFaults();
}

// One fault stops the rule path and the other stops the fallback. A single get_LocalPolicy failure
// is enough, because the fallback asks for it once.
TEST_F(FirewallRulesTest, BothPathsFailingGivesFalse) {
  win32::sim::FailAlways("CoCreateInstance", static_cast<uint32_t>(win32::E_ACCESSDENIED),
                         "NetFwPolicy2");
  win32::sim::FailNext("INetFwMgr::get_LocalPolicy", static_cast<uint32_t>(win32::E_FAIL));
  EXPECT_FALSE(AddFirewallRules(kNewPath));
  EXPECT_TRUE(Logged("get_LocalPolicy failed: 0x80004005"));
  // The same code is logged twice, by the helper that met it and by its caller.
  EXPECT_TRUE(Logged("WindowsFirewallInitialize failed: 0x80004005"));
  EXPECT_TRUE(Logged("Could not add fw rule to current profile"));
  EXPECT_TRUE(win32::sim::AuthorizedApps().empty());
  win32::sim::ClearFaults();
}

}  // namespace
}  // namespace zarn
