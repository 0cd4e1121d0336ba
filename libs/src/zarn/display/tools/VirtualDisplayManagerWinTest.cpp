/*
 * Drives the Windows virtual display manager and its displays against simulated Win32 calls. The
 * fixture sets up a simulated system with two monitors and a runner whose time moves only when a
 * test advances it, so delayed work happens at known moments. Tests create, change or drop
 * displays, advance the runner, then look at the registry record, the recorded calls and the
 * captured log. The lock test forks, because it needs two processes competing for one lock.
 */
#include "zarn/display/tools/VirtualDisplayManagerWin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "win32/DisplaySim.h"
#include "win32/RegistrySim.h"
#include "win32/SessionsSim.h"
#include "win32/Windows.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/display/tools/VirtualMonitorRuntimeSettings.h"

namespace zarn {
namespace {

using test::ManualClock;
using test::ManualRunner;

// Spelled out here, so a writer that moved to another key would leave RecordUids empty and fail
// the tests.
constexpr char16_t kRecordKey[] = u"HKLM\\Software\\Zarn Desktop\\VirtualMonitors";
const std::vector<VirtualDisplayMode> kFullHd = {{1920, 1080, false, 60}};

// The uids of the record's used entries, in record order.
std::vector<uint32_t> RecordUids() {
  const auto value = win32::sim::GetRegValue(kRecordKey, u"RuntimeSettings");
  // A missing value and one of the wrong size both give an empty list, just as a record without
  // used entries does.
  if (!value || value->data.size() != sizeof(VirtualMonitorRuntimeSettings)) return {};
  VirtualMonitorRuntimeSettings record{};
  std::memcpy(&record, value->data.data(), sizeof(record));
  std::vector<uint32_t> uids;
  for (const auto& e : record.entries) {
    const uint32_t uid = e.uid;  // the record is packed
    if (uid != MONITOR_UID_INVALID) uids.push_back(uid);
  }
  return uids;
}

// Counts by the subject of each recorded call, so writes to other registry values do not disturb
// the number.
size_t RecordWrites() {
  const auto calls = win32::sim::Calls("RegSetValueExW");
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& c) {
    return c.subject.find("RuntimeSettings") != std::string::npos;
  }));
}

// Member order matters: the simulated root is built first and torn down last, and the clock must
// exist before the runner that refers to it.
class VirtualDisplayManagerWinTest : public ::testing::Test {
 protected:
  VirtualDisplayManagerWinTest() {
    // The passes say what they do at DEBUG.
    Logger::Instance()->ApplyRegexRules({{std::regex("vdtest|vdisp"), Logger::Debug}});
    log_ = Logger::Instance()->CreateComponent("vdtest", {});
  }
  // The logger is one instance for the whole process, so the debug rules are taken back before the
  // next test.
  ~VirtualDisplayManagerWinTest() override { Logger::Instance()->ApplyRegexRules({}); }

  void SetUp() override {
    win32::sim::SetMonitors(
        {{0, 0, 1920, 1080, true, 60, {}}, {1920, 0, 2560, 1440, false, 60, {}}});
  }

  // The manager gets the address of the fixture's runner. Tests keep the manager in a local, which
  // is gone before the fixture is.
  std::unique_ptr<VirtualDisplayManagerWin> MakeManager() {
    return std::make_unique<VirtualDisplayManagerWin>(log_, &runner_, nullptr);
  }

  // Runs the runner until nothing is due within the next `ms` milliseconds.
  void Settle(uint64_t ms = 1000) { runner_.AdvanceMs(ms); }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  ManualClock clock_;
  ManualRunner runner_{clock_};
  LogComponentPtr log_;
};

// SetModes returns true for any non-empty list, even when it keeps what it holds. The signal fires
// only on a replacement, which needs a requested mode that the held list lacks.
TEST_F(VirtualDisplayManagerWinTest, ModesAreReplacedOnlyWhenSomeRequestedModeIsMissing) {
  VirtualDisplayWin display(7, log_);
  int changes = 0;
  display.modesChanged.connect([&] { ++changes; });
  EXPECT_EQ(display.GetName(), "vd.7");
  EXPECT_FALSE(display.SetModes({}));
  EXPECT_TRUE(capture_->Contains("SetModes called with an empty mode list — rejecting"));
  EXPECT_FALSE(display.HasModes({}));  // nothing held yet

  const VirtualDisplayMode a{1920, 1080, false, 60}, b{1280, 720, false, 60},
      c{1280, 720, true, 60}, d{1280, 720, false, 59.94};
  struct Case {
    std::vector<VirtualDisplayMode> request;
    int changes;  // after the call
    std::vector<VirtualDisplayMode> held;
  };
  // The cases share one display and run in order: each starts from the list left by the one
  // before, and `changes` is a running total. For {c, c} the display holds a single c, so the
  // second is missing and the list is replaced.
  const Case cases[] = {
      {{a, b}, 1, {a, b}},  // first list
      {{b}, 1, {a, b}},     // only drops modes: nothing changes
      {{b, a}, 1, {a, b}},  // same modes in another order
      {{c}, 2, {c}},        // the flag makes another mode
      {{c, c}, 3, {c, c}},  // counted as a multiset
      {{d, c}, 4, {d, c}},  // another rate
  };
  for (const auto& k : cases) {
    EXPECT_TRUE(display.SetModes(k.request));
    EXPECT_EQ(changes, k.changes);
    EXPECT_EQ(display.GetModes(), k.held);
  }
  // A refused empty list leaves the held modes as they were.
  EXPECT_FALSE(display.SetModes({}));
  EXPECT_EQ(display.GetModes(), (std::vector<VirtualDisplayMode>{d, c}));
  // The Windows class asks whether the held list covers the request, with repeats counted: {d, c}
  // covers one c but not two.
  EXPECT_TRUE(display.HasModes({c}));
  EXPECT_FALSE(display.HasModes({c, c}));
  // The base answers equality ignoring order.
  EXPECT_TRUE(display.VirtualDisplay::HasModes({c, d}));
  EXPECT_FALSE(display.VirtualDisplay::HasModes({c}));
}

// UINT32_MAX is the answer for every id that cannot be read, including 4294967296, the first
// number beyond 32 bits. Signs, spaces, trailing letters and another case of the prefix are
// refused too.
TEST_F(VirtualDisplayManagerWinTest, WireIdsAreReadBackFromScreenIds) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"vd.0", 0},
      {"vd.17", 17},
      {"vd.4294967294", 4294967294u},
      {"vd.4294967296", UINT32_MAX},
      {"vd.", UINT32_MAX},
      {"vd.1x", UINT32_MAX},
      {"vd.-1", UINT32_MAX},
      {"vd.+1", UINT32_MAX},
      {"0", UINT32_MAX},
      {"VD.1", UINT32_MAX},
      {"vd. 1", UINT32_MAX},
  };
  for (const auto& [id, wire] : cases) EXPECT_EQ(ParseVirtualDisplayWireId(id), wire) << id;
}

// The delay runs from the first creation and later ones do not restart it: displays arrive at 0,
// 40 and 80 ms, nothing is written at 99 ms, and the write comes at 100 ms.
TEST_F(VirtualDisplayManagerWinTest, ABurstOfDisplaysIsWrittenOnceAfterTheDebounce) {
  auto manager = MakeManager();
  VirtualDisplayManager::LockFailedReason reason{};
  ASSERT_TRUE(manager->AcquireGlobalLock(&reason));
  EXPECT_EQ(reason, VirtualDisplayManager::LockFailedReason::None);
  // Wire ids are published one higher and in creation order, so 4, 0 and 9 are read back as 5, 1
  // and 10. The name comes from the wire id, not from the first argument.
  auto a = manager->CreateDisplay("ignored", 4, kFullHd);
  runner_.AdvanceMs(40);
  auto b = manager->CreateDisplay("", 0, kFullHd);
  runner_.AdvanceMs(40);
  auto c = manager->CreateDisplay("", 9, kFullHd);
  EXPECT_EQ(a->GetName(), "vd.4");
  EXPECT_TRUE(manager->KeepsDisplayAwake());
  EXPECT_FALSE(manager->HasDevice());
  EXPECT_EQ(RecordWrites(), 0u);
  runner_.AdvanceMs(19);
  EXPECT_EQ(RecordWrites(), 0u);
  runner_.AdvanceMs(1);
  // The device's creation writes the empty record, then the one with all three.
  EXPECT_TRUE(manager->HasDevice());
  EXPECT_EQ(RecordWrites(), 2u);
  // What the installed driver makes of these records is tested on the driver itself
  // (DriverProcess.AManagersBurstOfDisplaysIsPluggedOnceWritten).
  EXPECT_EQ(RecordUids(), (std::vector<uint32_t>{5, 1, 10}));

  // A changed mode list and a dropped display are written whole again.
  b->SetModes({{1280, 720, false, 60}});
  // Releasing the display is enough to take its uid 5 out of the next record.
  a.reset();
  Settle();
  EXPECT_EQ(RecordUids(), (std::vector<uint32_t>{1, 10}));
}

// The published uid is the wire id plus one, so UINT32_MAX would become 0. With no other display
// to publish, no device is created either, yet the display still counts for keep-awake until it is
// released.
TEST_F(VirtualDisplayManagerWinTest, AWireIdThatWouldWrapIsKeptAwakeButNotPublished) {
  auto manager = MakeManager();
  auto display = manager->CreateDisplay("", UINT32_MAX, kFullHd);
  runner_.AdvanceMs(100);
  EXPECT_TRUE(
      capture_->Contains("Skipping VD with wire id UINT32_MAX — would wrap to MONITOR_UID_INVALID "
                         "at driver boundary"));
  EXPECT_FALSE(manager->HasDevice());
  EXPECT_TRUE(manager->KeepsDisplayAwake());
  EXPECT_TRUE(capture_->Contains("Starting display keep-awake"));
  display.reset();
  Settle();
  EXPECT_FALSE(manager->KeepsDisplayAwake());
  EXPECT_TRUE(capture_->Contains("Stopping display keep-awake"));
}

// The child takes the lock, reports through the pipe and then sleeps until it is killed. It never
// lets go of the lock itself, so the parent's later success shows that the lock ends with its
// owner's process.
TEST_F(VirtualDisplayManagerWinTest, ASecondProcessGetsTheLockOnlyOnceTheFirstLetsGo) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    VirtualDisplayManagerWin owner(log_, &runner_, nullptr);
    const char ok = owner.AcquireGlobalLock(nullptr) ? 1 : 0;
    // The child leaves with _exit, which skips the test framework's and the fixture's cleanup
    // copied from the parent.
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    while (true) ::pause();
  }
  ::close(ready[1]);
  // With the parent's write end closed, a child that dies before reporting makes read return 0,
  // and the test fails instead of hanging.
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);

  auto manager = MakeManager();
  VirtualDisplayManager::LockFailedReason reason{};
  EXPECT_FALSE(manager->AcquireGlobalLock(&reason));
  EXPECT_EQ(reason, VirtualDisplayManager::LockFailedReason::HeldElsewhere);
  EXPECT_FALSE(manager->HoldsGlobalLock());

  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it has ended before the lock is tried again; kill alone only
  // sends the signal.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(manager->AcquireGlobalLock(&reason));
  EXPECT_EQ(reason, VirtualDisplayManager::LockFailedReason::None);
}

// The Winlogon input desktop counts against the session only while it is unlocked: a locked
// session with a user is still allowed, and a session without a user is not.
TEST_F(VirtualDisplayManagerWinTest, SessionStateAllowsUsersOutsideTheLogonDesktop) {
  win32::sim::JoinOnlySession(1, "User");
  struct Case {
    const char* what;
    std::string user;
    bool locked;
    std::string desktop;
    bool answer;
  };
  const Case cases[] = {
      {"no user", "", false, "Default", false},
      {"locked", "User", true, "Winlogon", true},
      {"logon desktop", "User", false, "Winlogon", false},
      {"user at work", "User", false, "Default", true},
  };
  auto manager = MakeManager();
  for (const auto& c : cases) {
    // Each case sets all three fields of session 1, so nothing carries over from the case before.
    auto sessions = win32::sim::Sessions();
    ASSERT_FALSE(sessions.empty());
    for (auto& s : sessions) {
      if (s.id != 1) continue;
      s.user = c.user;
      s.locked = c.locked;
      s.inputDesktop = c.desktop;
    }
    win32::sim::SetSessions(sessions);
    EXPECT_EQ(manager->QuerySessionState(), c.answer) << c.what;
  }
  // A failed query also answers true. The last case left a state that answers true anyway, so it
  // is the log line, with 5 for ERROR_ACCESS_DENIED, that shows the failure was met.
  win32::sim::FailNext("WTSQuerySessionInformationW", win32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(manager->QuerySessionState());
  EXPECT_TRUE(capture_->Contains("Could not read session 1 info: 5"));
}

}  // namespace
}  // namespace zarn
