/*
 * Checks events end to end: auto-reset and manual-reset behaviour, names and sessions, and sharing
 * with real child processes. The fixture's root_ gives each test its own simulation root, and
 * Start and ExitCodeOf run the child program whose commands set, hold or take a named event. The
 * tests read GetLastError straight after the call they check, since a later call may change it.
 * Where two processes take part, an event or an exit code orders the steps instead of a sleep.
 */
#include <gtest/gtest.h>

#include <optional>

#include "win32/SyncSim.h"
#include "win32/Windows.h"
#include "win32/internal/Events.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

class SyncTest : public ::testing::Test {
 protected:
  // Starts the stand-in's child program with the arguments.
  HANDLE Start(const std::string& arguments) {
    // The program path is quoted so that a space in it does not split the command line. The string
    // is not const because CreateProcessW takes a writable buffer.
    std::u16string line =
        u"\"" + detail::ToUtf16(ZARN_SIM_WIN32_CHILD) + u"\" " + detail::ToUtf16(arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info));
    // Only the process handle goes back; the caller has to close it, which ExitCodeOf does.
    CloseHandle(info.hThread);
    return info.hProcess;
  }
  // Waits for the process to end before reading its code, as a running process has no final one.
  // It closes the handle, so the caller must not use it again.
  DWORD ExitCodeOf(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    CloseHandle(process);
    return code;
  }

  sim::ScopedSimRoot root_;
};

TEST_F(SyncTest, AutoResetWakesOneWaitManualResetStays) {
  // Both rounds make the same checks, so named and unnamed events must behave alike.
  for (const bool named : {false, true}) {
    const char16_t* autoName = named ? u"Local\\auto" : nullptr;
    const char16_t* manualName = named ? u"Local\\manual" : nullptr;
    const HANDLE autoEvent = CreateEventW(nullptr, FALSE, FALSE, autoName);
    const HANDLE manualEvent = CreateEventW(nullptr, TRUE, TRUE, manualName);
    ASSERT_TRUE(autoEvent && manualEvent);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(autoEvent));
    ASSERT_TRUE(SetEvent(autoEvent));  // no count: one wait is satisfied
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);

    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(manualEvent));
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);
    CloseHandle(autoEvent);
    CloseHandle(manualEvent);
  }
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Both rounds closed what they opened, and the failed SetEvent left no handle behind.
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(SyncTest, NamesExistWhileHeldAndBelongToTheirSession) {
  EXPECT_FALSE(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\lock"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  const HANDLE first = CreateEventW(nullptr, FALSE, FALSE, u"Local\\lock");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  const HANDLE second = CreateEventW(nullptr, FALSE, FALSE, u"lock");  // the same: session-local
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  const HANDLE global = CreateEventW(nullptr, FALSE, FALSE, u"Global\\lock");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(CreateEventW(nullptr, FALSE, FALSE, u"Local\\a\\b"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Another session has its own "Local" names, and shares the global ones.
  auto other = sim::CurrentIdentity();
  // The identity changes while the session 1 handles stay open, so `first` and `global` can still
  // be waited on below.
  other.session = 2;
  sim::SetIdentity(other);
  const HANDLE elsewhere = CreateEventW(nullptr, FALSE, FALSE, u"Local\\lock");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Sets session 2's event; the timeout on `first` shows that the two "Local\lock" events are
  // separate objects.
  ASSERT_TRUE(SetEvent(elsewhere));
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(sim::SignalNamed(u"Global\\lock"));
  EXPECT_EQ(WaitForSingleObject(global, 0), WAIT_OBJECT_0);
  CloseHandle(elsewhere);
  sim::Reset();  // back to session 1; every handle closed

  EXPECT_TRUE(sim::NamedObjects().empty());
  // ERROR_SUCCESS here, not ERROR_ALREADY_EXISTS, shows that the name went away with its last
  // handle.
  const HANDLE again = CreateEventW(nullptr, FALSE, FALSE, u"Local\\lock");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  const auto objects = sim::NamedObjects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].space, "Session1");
  EXPECT_EQ(objects[0].name, "lock");
  CloseHandle(again);
  (void)second;
}

TEST_F(SyncTest, AnotherProcessSetsTheEventAndAnEndedHolderLetsGo) {
  const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\wake me");
  ASSERT_TRUE(event);
  EXPECT_EQ(ExitCodeOf(Start("set-event \"Local\\wake me\"")), 0u);
  EXPECT_EQ(WaitForSingleObject(event, 30000), WAIT_OBJECT_0);
  // The child reports a name that nobody holds with exit code 1.
  EXPECT_EQ(ExitCodeOf(Start("set-event Local\\nobody")), 1u);

  const HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, u"Local\\ready");
  const HANDLE holder = Start("hold-event Local\\held Local\\ready");
  // The child signals this once it holds "Local\held"; creating that event earlier could make this
  // process its first holder.
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  const HANDLE joined = CreateEventW(nullptr, FALSE, FALSE, u"Local\\held");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Must be closed before the child ends: with this handle open the name would live on, and
  // `fresh` would find it existing.
  CloseHandle(joined);
  ASSERT_TRUE(TerminateProcess(holder, 9));
  // Waiting for the exit makes sure that the child has let go before the name is created again.
  EXPECT_EQ(ExitCodeOf(holder), 9u);
  const HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, u"Local\\held");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(fresh);
  CloseHandle(ready);
  CloseHandle(event);
}

// Setting a signalled event again changes nothing: one wait takes it, here or in another
// process. Once another process took it, the next set signals it and wakes that process again.
TEST_F(SyncTest, SettingASignalledEventAgainLeavesOneSignal) {
  const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\twice");
  ASSERT_TRUE(event);
  // The helper answers the state before the set: false for the first call, true for the second,
  // and nullopt with a last error for a bad handle.
  EXPECT_EQ(detail::SetEventWasSignalled(event), std::optional<bool>(false));
  EXPECT_EQ(detail::SetEventWasSignalled(event), std::optional<bool>(true));
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(ExitCodeOf(Start("take-event Local\\twice")), 0u);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The child may start waiting before or after the set below. Both orders end the same, because
  // an auto-reset signal stays until a wait takes it.
  const HANDLE taker = Start("take-event Local\\twice");
  EXPECT_EQ(detail::SetEventWasSignalled(event), std::optional<bool>(false));
  EXPECT_EQ(ExitCodeOf(taker), 0u);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(detail::SetEventWasSignalled(reinterpret_cast<HANDLE>(0x10)), std::nullopt);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

}  // namespace
}  // namespace win32
