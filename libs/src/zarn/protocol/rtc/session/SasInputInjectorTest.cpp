/*
 * Checks the chord logic with a counting sender, then the real senders against a simulated
 * Windows. The simulation records each sequence with the policy, station and desktop in force at
 * that moment, so the tests can look at the state during the call as well as after it. Simulator
 * state is shared by the whole process, so tests that run several cases reset it and set the
 * identity again between them.
 */
#include "zarn/protocol/rtc/session/SasInputInjector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "win32/LoaderSim.h"
#include "win32/RegistrySim.h"
#include "win32/SasSim.h"
#include "win32/SystemInfoSim.h"
#include "win32/Windows.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

TEST(SasInputInjectorTest, LeftCtrlAltDeleteHeldRaisesTheSequenceOnEveryKeyEvent) {
  int raised = 0;
  SasInputInjector sas([&] { ++raised; });
  // Feeds events straight to the handler, so no control or runner is needed.
  auto key = [&](uint32_t usage, bool pressed) {
    rtcproto::InputEvent event;
    event.mutable_key()->set_usb_usage(usage);
    event.mutable_key()->set_pressed(pressed);
    sas.OnInputEvent(event);
  };
  key(SasInputInjector::kUsageLeftControl, true);
  key(SasInputInjector::kUsageLeftAlt, true);
  key(0x700E4, true);  // right Ctrl is not part of the chord
  EXPECT_EQ(raised, 0);
  key(SasInputInjector::kUsageDelete, true);
  EXPECT_EQ(raised, 1);
  key(SasInputInjector::kUsageDelete, true);  // a repeated Delete
  EXPECT_EQ(raised, 2);
  // With Alt up the chord is broken, and the next Delete must leave the count at 2.
  key(SasInputInjector::kUsageLeftAlt, false);
  key(SasInputInjector::kUsageDelete, true);
  EXPECT_EQ(raised, 2);
  sas.OnInputEvent(rtcproto::InputEvent());  // no key event
  EXPECT_EQ(raised, 2);
}

TEST(SasInputInjectorTest, FollowsTheKeysOfTheControlItIsAttachedTo) {
  int raised = 0;
  SasInputInjector sas([&] { ++raised; });
  auto log = Logger::Instance()->CreateComponent("test", {});
  auto control = std::make_shared<RtcControl>(log, "rtc");
  sas.SetControl(control);
  // The first two events only set flags; the third completes the chord, hence a single raise.
  for (uint32_t usage : {SasInputInjector::kUsageLeftControl, SasInputInjector::kUsageLeftAlt,
                         SasInputInjector::kUsageDelete}) {
    rtcproto::InputEvent event;
    event.mutable_key()->set_usb_usage(usage);
    event.mutable_key()->set_pressed(true);
    control->OnInput(event);
  }
  EXPECT_EQ(raised, 1);
  sas.SetControl(nullptr);
  control->OnInput(rtcproto::InputEvent());
  EXPECT_EQ(raised, 1);
}

// The simulator takes the hive as part of the path, unlike the key name used with RegOpenKeyExW.
constexpr char16_t kPolicyKey[] =
    u"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr char16_t kPolicyValue[] = u"SoftwareSASGeneration";

// Stores the number in the machine's own byte order, as the code under test does when it writes
// its 1.
win32::sim::RegValue Dword(win32::DWORD value) {
  win32::sim::RegValue out{win32::REG_DWORD, std::vector<uint8_t>(4)};
  std::memcpy(out.data.data(), &value, 4);
  return out;
}

// The session proxy runs as the service; the system's sequence is only recorded.
class SecureAttentionTest : public ::testing::Test {
 protected:
  // The policy key lies under HKEY_LOCAL_MACHINE, which an ordinary user may not write, so the
  // tests start as LocalSystem.
  SecureAttentionTest() { win32::sim::SetIdentity(win32::sim::LocalSystem(0)); }

  // Sends presses without releases: the keys stay down in the injector, so each order needs a
  // fresh one.
  void PressChord(SasInputInjector& sas, std::vector<uint32_t> usages) {
    for (uint32_t usage : usages) {
      rtcproto::InputEvent event;
      event.mutable_key()->set_usb_usage(usage);
      event.mutable_key()->set_pressed(true);
      sas.OnInputEvent(event);
    }
  }

  // Empty when the value is absent, which lets a test tell a deleted value from one set to 0.
  std::optional<win32::sim::RegValue> Policy() {
    return win32::sim::GetRegValue(kPolicyKey, kPolicyValue);
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
};

// Whichever key comes last completes the chord, so each order of three presses gives exactly one
// call.
TEST_F(SecureAttentionTest, TheChordInAnyOrderRaisesTheSystemSequenceOnceAsAService) {
  const std::vector<std::vector<uint32_t>> orders = {
      {SasInputInjector::kUsageLeftControl, SasInputInjector::kUsageLeftAlt,
       SasInputInjector::kUsageDelete},
      {SasInputInjector::kUsageDelete, SasInputInjector::kUsageLeftAlt,
       SasInputInjector::kUsageLeftControl},
      {SasInputInjector::kUsageLeftAlt, SasInputInjector::kUsageDelete,
       SasInputInjector::kUsageLeftControl}};
  for (const auto& order : orders) {
    win32::sim::Reset();
    win32::sim::SetIdentity(win32::sim::LocalSystem(0));
    // No sender is given, so the default one runs through to the simulated sas.dll.
    SasInputInjector sas;
    PressChord(sas, order);
    const auto calls = win32::sim::SasCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].how, "SendSAS");
    // The argument must be FALSE, the form for a service.
    EXPECT_FALSE(calls[0].asUser);
  }
  // Right Ctrl is not the left one.
  win32::sim::Reset();
  SasInputInjector sas;
  PressChord(sas, {0x700E4, SasInputInjector::kUsageLeftAlt, SasInputInjector::kUsageDelete});
  EXPECT_TRUE(win32::sim::SasCalls().empty());
}

// Covers the two ways back: rewriting a saved value and deleting one that was not there. The
// binary case would fail if the code assumed a four-byte number.
TEST_F(SecureAttentionTest, ServicesMayRaiseItOnlyForTheCallAndThePolicyIsPutBack) {
  struct Case {
    const char* name;
    std::optional<win32::sim::RegValue> before;
  };
  const std::vector<Case> cases = {
      {"an existing 3", Dword(3)},
      {"no value", std::nullopt},
      // Not four bytes: still put back exactly as it was.
      {"eight bytes", win32::sim::RegValue{win32::REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win32::sim::Reset();
    win32::sim::SetIdentity(win32::sim::LocalSystem(0));
    // The registry outlives a reset; the policy key itself always exists on Windows.
    win32::sim::DeleteRegKey(kPolicyKey);
    win32::sim::SetRegValue(kPolicyKey, u"EnableLUA", Dword(1));
    if (c.before) win32::sim::SetRegValue(kPolicyKey, kPolicyValue, *c.before);
    SendSecureAttentionSequence();
    const auto calls = win32::sim::SasCalls();
    ASSERT_EQ(calls.size(), 1u);
    // Recorded inside the call, so it proves that the policy was 1 at that moment, whatever it was
    // before.
    EXPECT_EQ(calls[0].policy, std::optional<win32::DWORD>(1));
    // Compares type and bytes, and for the second case that the value is gone again.
    EXPECT_EQ(Policy(), c.before);
  }
}

TEST_F(SecureAttentionTest, OnlyTheSystemDirectorysSasDllIsLoaded) {
  SendSecureAttentionSequence();
  const auto loads = win32::sim::Calls("LoadLibraryExW");
  ASSERT_EQ(loads.size(), 1u);
  // 2048 is 0x800, the flag that limits the search to the system directory.
  EXPECT_EQ(loads[0].args, "flags 2048");  // LOAD_LIBRARY_SEARCH_SYSTEM32
  EXPECT_TRUE(win32::sim::Calls("LoadLibraryW").empty());
  // Either form means that the library was released after the call.
  EXPECT_TRUE(win32::sim::LoadedModules().empty() || win32::sim::LoadedModules()["sas.dll"] == 0);

  // A system without the DLL or its export: logged, and the policy is still put back.
  win32::sim::SetRegValue(kPolicyKey, kPolicyValue, Dword(3));
  // Here the library loads but the function is not found, so the code passes through FreeLibrary;
  // with the module hidden below, it returns early instead.
  win32::sim::HideExport("sas.dll", "SendSAS");
  SendSecureAttentionSequence();
  win32::sim::HideModule("sas.dll");
  SendSecureAttentionSequence();
  // Only the first of the three calls got as far as SendSAS.
  EXPECT_EQ(win32::sim::SasCalls().size(), 1u);
  EXPECT_TRUE(log_->Contains("Could not load sasfunc", "sas"));
  EXPECT_TRUE(log_->Contains("Could not load sas.dll", "sas"));
  EXPECT_EQ(Policy(), Dword(3));
}

// Without the lock, the second caller could save the first one's 1 and write it back last, leaving
// 1 instead of 3.
TEST_F(SecureAttentionTest, TwoProxiesRaisingItTogetherLeaveThePolicyAsItWas) {
  win32::sim::SetRegValue(kPolicyKey, kPolicyValue, Dword(3));
  // The first call's SendSAS starts a second caller, as another session proxy would, and checks
  // that the lock is held while the policy is raised.
  static std::thread* second = nullptr;
  // These are static because the replacement SendSAS must convert to a plain function pointer, and
  // a lambda with captures cannot.
  static bool lockHeldDuringCall = false;
  static int entered = 0;
  using SendSas = void (*)(win32::BOOL);
  static SendSas realSend = nullptr;
  // Fetched before the module is replaced, so the replacement can still have the call recorded.
  realSend = &win32::SendSAS;
  entered = 0;
  win32::sim::RegisterModule("sas.dll",
                             {{"SendSAS", reinterpret_cast<win32::FARPROC>(+[](win32::BOOL asUser) {
                                 realSend(asUser);
                                 // The second caller comes through here too; returning stops it
                                 // from starting a third.
                                 if (++entered > 1) return;
                                 // The probe needs its own thread: a mutex can be taken again by
                                 // the thread that owns it, so a wait here would succeed and prove
                                 // nothing.
                                 std::thread probe([] {
                                   const win32::HANDLE mutex = win32::CreateMutexW(
                                       nullptr, win32::FALSE, u"Global\\com.tevlo.sas.policy");
                                   // A zero wait only asks: a timeout means that someone else
                                   // holds the mutex.
                                   lockHeldDuringCall =
                                       win32::WaitForSingleObject(mutex, 0) == win32::WAIT_TIMEOUT;
                                   if (!lockHeldDuringCall) win32::ReleaseMutex(mutex);
                                   win32::CloseHandle(mutex);
                                 });
                                 probe.join();
                                 // Must not be joined in here: the new caller waits for the lock
                                 // that this call still holds. The test joins it after the first
                                 // call has returned.
                                 second = new std::thread([] { SendSecureAttentionSequence(); });
                               })}});
  SendSecureAttentionSequence();
  ASSERT_NE(second, nullptr);
  second->join();
  delete second;
  second = nullptr;
  EXPECT_TRUE(lockHeldDuringCall);
  const auto calls = win32::sim::SasCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The second call raised the policy for itself, after the first had put back 3.
  EXPECT_EQ(calls[1].policy, std::optional<win32::DWORD>(1));
  EXPECT_EQ(Policy(), Dword(3));
}

TEST_F(SecureAttentionTest, BeforeVistaTheWinlogonHotKeyIsBroadcastAndTheCallerPutBack) {
  // Version 5.1 is below the 6.0 limit, so the chord takes the hot key way.
  win32::sim::SetOsVersion({.major = 5, .minor = 1, .build = 2600, .servicePackMajor = 3});
  SasInputInjector sas;
  PressChord(sas, {SasInputInjector::kUsageLeftControl, SasInputInjector::kUsageLeftAlt,
                   SasInputInjector::kUsageDelete});
  const auto calls = win32::sim::SasCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].how, "WM_HOTKEY");
  // Delete (0x2E) in the high word, Alt and Ctrl (1 | 2) in the low word.
  EXPECT_EQ(calls[0].lParam, 0x2E0003);
  EXPECT_EQ(calls[0].station, "WinSta0");
  EXPECT_EQ(calls[0].desktop, "Winlogon");
  EXPECT_EQ(win32::sim::Calls("RegSetValueExW").size(), 0u);  // the policy is not touched

  // The service's own station and desktop again, nothing left open.
  win32::WCHAR name[64] = {};
  win32::DWORD needed = 0;
  ASSERT_TRUE(win32::GetUserObjectInformationW(win32::GetThreadDesktop(win32::GetCurrentThreadId()),
                                               win32::UOI_NAME, name, sizeof name, &needed));
  EXPECT_EQ(std::u16string(name), u"Default");
  // The last station switch must lead back to the service's own station, not to WinSta0.
  EXPECT_EQ(win32::sim::Calls("SetProcessWindowStation").back().subject, "Service-0x0-3e7$");
  EXPECT_TRUE(win32::sim::OpenHandles().empty());

  // A caller that may not open the secure desktop logs it and still puts its station back.
  win32::sim::Reset();
  win32::sim::SetOsVersion({.major = 5, .minor = 1});
  // An ordinary user, whose own station is already WinSta0; the final switch therefore names it
  // again.
  win32::sim::SetIdentity(win32::sim::Identity{.sid = "S-1-5-21-1-2-3-1001", .user = "alice"});
  SendSasThroughWinlogonHotkey();
  EXPECT_TRUE(win32::sim::SasCalls().empty());
  EXPECT_TRUE(log_->Contains("Could not open winlog", "sas"));
  EXPECT_EQ(win32::sim::Calls("SetProcessWindowStation").back().subject, "WinSta0");
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

}  // namespace
}  // namespace zarn
