/*
 * Exercises the desktop calls, the shell window lookup and UUID creation against the simulator.
 * Each test puts the simulated session into a state through the sim:: functions, then reads it
 * back through the Win32 calls and compares names, process ids and last errors. Session 1 is the
 * one the tests change and the one the calls answer for. Tests that open desktops end by expecting
 * no open handles, so a helper that opens one must also close it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "win32/RpcSim.h"
#include "win32/SessionsSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

class DesktopsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so each test has its own root.
  sim::ScopedSimRoot root_;
};

// Returns the name, or the last decimal digit of the error in angle brackets, so that one
// comparison covers both outcomes: ERROR_ACCESS_DENIED is 5 and gives "<5>".
std::u16string InputDesktopName() {
  HDESK desktop = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (!desktop) return u"<" + std::u16string(1, char16_t(u'0' + GetLastError() % 10)) + u">";
  WCHAR name[64] = {};
  DWORD needed = 0;
  EXPECT_TRUE(GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof name, &needed));
  // The size counts bytes and includes the terminator: "Default" needs (7 + 1) * 2 = 16.
  EXPECT_EQ(needed, (std::char_traits<char16_t>::length(name) + 1) * 2);
  CloseDesktop(desktop);
  return name;
}

TEST_F(DesktopsTest, InputDesktopOfTheCallersSession) {
  EXPECT_EQ(InputDesktopName(), u"Default");
  sim::SetInputDesktop(1, "Winlogon");
  EXPECT_EQ(InputDesktopName(), u"<5>");  // ERROR_ACCESS_DENIED for a user
  auto system = sim::LocalSystem(1);
  sim::SetIdentity(system);
  EXPECT_EQ(InputDesktopName(), u"Winlogon");
  EXPECT_TRUE(sim::OpenHandles().empty());
}

// The input desktop is kept as read while the session state stays the same; a switch made by
// another process, from no state at all, at once after another one, or by removing the state,
// is seen at the next open, as is one made here.
TEST_F(DesktopsTest, InputDesktopFollowsSwitchesMadeByAnotherProcess) {
  auto inChild = [](const std::function<void()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves through _exit, so it neither runs the exit handlers copied from the test
      // process nor flushes its buffered output a second time.
      work();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  auto switchTo = [](const char* name) { return [name] { sim::SetInputDesktop(1, name); }; };
  EXPECT_EQ(InputDesktopName(), u"Default");  // no state written yet
  EXPECT_EQ(InputDesktopName(), u"Default");
  struct Step {
    std::function<void()> work;
    bool child;
    std::u16string expected;
  };
  // The removal follows a switch to "Screen-saver", so reading "Default" there cannot be a
  // leftover of the previous step.
  const Step steps[] = {
      {switchTo("Screen-saver"), true, u"Screen-saver"},
      {switchTo("Winlogon"), true, u"<5>"},
      {switchTo("Default"), true, u"Default"},
      {switchTo("Screen-saver"), true, u"Screen-saver"},
      {[] { std::filesystem::remove(sim::Root() / "sessions.json"); }, true, u"Default"},
      {switchTo("Screen-saver"), true, u"Screen-saver"},
      {switchTo("Default"), false, u"Default"},
      {switchTo("Screen-saver"), true, u"Screen-saver"},
  };
  for (const auto& step : steps) {
    if (step.child) {
      ASSERT_TRUE(inChild(step.work));
    } else {
      step.work();
    }
    EXPECT_EQ(InputDesktopName(), step.expected);
    // The second read finds the state unchanged and must give the same answer as the one that
    // first saw the switch.
    EXPECT_EQ(InputDesktopName(), step.expected);
  }
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(DesktopsTest, DesktopsByNameAndTheThreadsDesktop) {
  auto nameOf = [](HDESK desktop) {
    WCHAR name[64] = {};
    DWORD needed = 0;
    return GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof name, &needed)
               ? std::u16string(name)
               : std::u16string(u"<failed>");
  };
  const HDESK startup = GetThreadDesktop(GetCurrentThreadId());
  ASSERT_NE(startup, nullptr);
  EXPECT_EQ(nameOf(startup), u"Default");

  EXPECT_EQ(OpenDesktopW(u"NoSuchDesktop", 0, FALSE, GENERIC_ALL), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Access denied, rather than not found, shows that the lower-case name was matched.
  EXPECT_EQ(OpenDesktopW(u"winlogon", 0, FALSE, GENERIC_ALL), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  const HDESK saver = OpenDesktopW(u"screen-saver", 0, FALSE, GENERIC_ALL);
  ASSERT_NE(saver, nullptr);
  EXPECT_EQ(nameOf(saver), u"Screen-saver");
  ASSERT_TRUE(SetThreadDesktop(saver));
  EXPECT_EQ(GetThreadDesktop(GetCurrentThreadId()), saver);
  // The thread goes back to its startup desktop before `saver` is closed, so it is not left on a
  // closed handle.
  ASSERT_TRUE(SetThreadDesktop(startup));
  EXPECT_EQ(GetThreadDesktop(GetCurrentThreadId()), startup);
  EXPECT_TRUE(CloseDesktop(saver));
  EXPECT_FALSE(SetThreadDesktop(saver));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(DesktopsTest, ShellWindowBelongsToTheShellProcess) {
  EXPECT_EQ(GetShellWindow(), nullptr);
  sim::SetShell(1, 4242);
  const HWND shell = GetShellWindow();
  ASSERT_NE(shell, nullptr);
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(shell, &pid), 0u);
  EXPECT_EQ(pid, 4242u);
  // An invented handle value stands for a window that does not exist.
  EXPECT_EQ(GetWindowThreadProcessId(reinterpret_cast<HWND>(0x1234), &pid), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(DesktopsTest, UuidsAreRandomVersionFour) {
  UUID a{}, b{};
  ASSERT_EQ(UuidCreate(&a), RPC_S_OK);
  sim::NextUuidStatus(RPC_S_UUID_LOCAL_ONLY);
  ASSERT_EQ(UuidCreate(&b), RPC_S_UUID_LOCAL_ONLY);
  EXPECT_NE(a, b);
  RPC_CSTR text = nullptr;
  ASSERT_EQ(UuidToStringA(&a, &text), RPC_S_OK);
  const std::string s(reinterpret_cast<char*>(text));
  EXPECT_EQ(s.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 (8 + 1 + 4 + 1) starts the third group, whose first digit
  // is the version.
  EXPECT_EQ(s[14], '4');
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos);
  RpcStringFreeA(&text);
  EXPECT_EQ(text, nullptr);
  sim::FailNext("UuidCreate", RPC_S_UUID_NO_ADDRESS);
  EXPECT_EQ(UuidCreate(&a), RPC_S_UUID_NO_ADDRESS);
  EXPECT_TRUE(sim::OpenHandles().empty());
}

}  // namespace
}  // namespace win32
