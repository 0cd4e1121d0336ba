/*
 * Drives the simulated registry through the Win32 calls and checks the outcome both through those
 * calls and through the control functions in sim. Each test runs under its own scoped simulation
 * root, so keys are created from nothing in every test. Handles opened by a test are closed before
 * it asks for the list of open handles, which must then be empty. The last two tests fork, so that
 * several processes work on the same hives at once or in turn.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "win32/RegistrySim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

// The root lives as long as the fixture object, which is built anew for each test. Children forked
// by a test leave through _exit, so they never run its destructor.
class RegistryTest : public ::testing::Test {
 protected:
  // Reports a failure with EXPECT because ASSERT cannot be used in a function that returns a
  // value; the handle starts as null for that case. The caller closes the key.
  HKEY Create(HKEY root, const char16_t* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              access | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  sim::ScopedSimRoot root_;
};

// Relative to a root handle. The control functions take the same path with "HKLM\" in front.
constexpr char16_t kShared[] = u"Software\\Zarn Desktop\\Connect\\Shared";

// The size is in bytes and counts the terminator: u"1" is one unit, so 2 * 1 + 2 = 4. The copy is
// needed because a string_view need not end in a null, and the registry is told to read one.
LSTATUS SetString(HKEY key, const char16_t* name, std::u16string_view text, DWORD type = REG_SZ) {
  std::u16string value(text);
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(2 * value.size() + 2));
}

TEST_F(RegistryTest, ValuesOfEveryTypeRoundTripAndSizesFollowThePlatform) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kShared);
  ASSERT_EQ(SetString(key, u"AutoStart", u"1"), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null data pointer asks for the size alone. The lower-case name must find the value written
  // as "AutoStart".
  ASSERT_EQ(RegQueryValueExW(key, u"autostart", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4u);
  BYTE small[2];
  // The size is read as well as written by the call. The query above left 4 in it, which would
  // promise more room than the two bytes of this buffer.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key, u"AutoStart", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);

  const DWORD dword = 0xDEADBEEF;
  const ULONGLONG qword = 0x0123456789ABCDEFull;
  const BYTE binary[] = {0, 1, 2, 0xFF};
  // Two strings and the empty one that ends the list: the last null is the literal's own, so
  // sizeof gives 6 units, 12 bytes.
  const char16_t multi[] = u"a\0bc\0";
  // Sizes are in bytes with the terminator: "%TEMP%" is 7 units, 14 bytes, and "default" is 8
  // units, 16 bytes. The empty name stands for the key's default value.
  struct Case {
    const char16_t* name;
    DWORD type;
    const void* data;
    DWORD size;
  } cases[] = {
      {u"D", REG_DWORD, &dword, 4},
      {u"Q", REG_QWORD, &qword, 8},
      {u"B", REG_BINARY, binary, sizeof binary},
      {u"E", REG_EXPAND_SZ, u"%TEMP%", 14},
      {u"M", REG_MULTI_SZ, multi, sizeof multi},
      {u"", REG_SZ, u"default", 16},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size),
              ERROR_SUCCESS);
    BYTE buffer[64] = {};
    // Reset on every pass, since the previous query replaced it with the length of that value.
    size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    // Checked before the bytes, because the zeroed buffer could hide a short answer that ends in
    // zeros.
    ASSERT_EQ(size, c.size);
    EXPECT_EQ(std::memcmp(buffer, c.data, c.size), 0);
  }
  // A REG_DWORD must be four bytes long, so three are refused.
  EXPECT_EQ(RegSetValueExW(key, u"D", 0, REG_DWORD, binary, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  const auto value =
      sim::GetRegValue(u"HKLM\\SOFTWARE\\Zarn Desktop\\Connect\\Shared", u"AutoStart");
  ASSERT_TRUE(value);
  // The text is stored as little-endian UTF-16 with its terminator: '1', 0 and then 0, 0.
  EXPECT_EQ(value->data, (std::vector<uint8_t>{'1', 0, 0, 0}));
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(RegistryTest, KeysOpenCreateDeleteAndAccess) {
  HKEY key = nullptr;
  // Opening does not create the key; the create call below must still report a new one.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kShared, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kShared, 0, nullptr, 0, KEY_READ, nullptr, &key,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(SetString(key, u"X", u"y"), ERROR_ACCESS_DENIED);  // opened for reading
  RegCloseKey(key);

  HKEY parent = Create(HKEY_LOCAL_MACHINE, u"Software\\Zarn Desktop");
  HKEY child = nullptr;
  ASSERT_EQ(RegOpenKeyExW(parent, u"Connect\\Shared", 0, KEY_ALL_ACCESS, &child), ERROR_SUCCESS);
  ASSERT_EQ(SetString(child, u"Name", u"v"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(child, u"Missing"), ERROR_FILE_NOT_FOUND);
  // "Connect" still holds "Shared", and a key with subkeys is not deleted. The leaf has to go
  // first, as the next line does.
  EXPECT_EQ(RegDeleteKeyExW(parent, u"Connect", KEY_WOW64_64KEY, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyExW(parent, u"Connect\\Shared", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  // The handle outlives its key: it can still be closed, but a write through it fails instead of
  // bringing the key back.
  EXPECT_EQ(SetString(child, u"Name", u"v"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyExW(parent, u"Connect\\Shared", KEY_WOW64_64KEY, 0), ERROR_FILE_NOT_FOUND);
  RegCloseKey(child);

  // Names match without regard to ASCII case; other characters match only as they are.
  HKEY named = Create(HKEY_LOCAL_MACHINE, u"Software\\Zarn Desktop\\Caf\u00c9");
  ASSERT_EQ(SetString(named, u"Value", u"v"), ERROR_SUCCESS);
  RegCloseKey(named);
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\zarn DESKTOP\\cAF\u00c9", 0, KEY_READ, &named),
      ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(named, u"VALUE", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  RegCloseKey(named);
  // The key was created with U+00C9; U+00E9 is its lower-case form, but lies outside ASCII and so
  // is another name.
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zarn Desktop\\Caf\u00e9", 0, KEY_READ, &named),
      ERROR_FILE_NOT_FOUND);

  RegCloseKey(parent);
  EXPECT_EQ(RegCloseKey(parent), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(RegistryTest, CurrentUserIsPerAccount) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Zarn");
  ASSERT_EQ(SetString(key, u"Mine", u"1"), ERROR_SUCCESS);
  RegCloseKey(key);
  // A SID's text is plain ASCII, so widening it character by character below gives valid UTF-16.
  const std::string sid = sim::CurrentIdentity().sid;
  EXPECT_TRUE(sim::GetRegValue(
      u"HKU\\" + std::u16string(sid.begin(), sid.end()) + u"\\Software\\Zarn", u"Mine"));
  // Copies the identity and changes the SID alone, so that the account is the one reason why the
  // value is no longer found under HKCU.
  auto other = sim::CurrentIdentity();
  other.sid = "S-1-5-21-5-5-5-1005";
  sim::SetIdentity(other);
  EXPECT_FALSE(sim::GetRegValue(u"HKCU\\Software\\Zarn", u"Mine"));
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zarn", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, FaultsVolatileKeysAndControl) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kShared);
  // The subject limits the fault to the value "B": the write of "A" succeeds and does not use up
  // the count of one.
  sim::FailNext("RegSetValueExW", ERROR_ACCESS_DENIED, {.count = 1, .subject = "B"});
  EXPECT_EQ(SetString(key, u"A", u"1"), ERROR_SUCCESS);
  EXPECT_EQ(SetString(key, u"B", u"1"), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\Run", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_TRUE(sim::IsVolatile(u"HKLM\\System\\Run"));
  // "Software" came into being as a parent of the first key, which was created without the
  // volatile option.
  EXPECT_FALSE(sim::IsVolatile(u"HKLM\\Software"));
  sim::SetRegValue(u"HKLM\\New\\Key", u"V", {REG_DWORD, {1, 0, 0, 0}});
  // The key and the value are looked up in other case than they were written, so the control side
  // must fold names too.
  EXPECT_EQ(sim::GetRegValue(u"HKLM\\new\\key", u"v"), (sim::RegValue{REG_DWORD, {1, 0, 0, 0}}));
  sim::DeleteRegKey(u"HKLM\\New");
  EXPECT_FALSE(sim::GetRegValue(u"HKLM\\New\\Key", u"V"));
}

// Three children write 15 values each under distinct names such as "2-14". A process that saved
// its own older picture of the hive over another's update would leave one of the 45 names absent.
TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing) {
  constexpr int kChildren = 3, kValues = 15;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, because a failed EXPECT in it would not reach the
    // parent. It uses _exit so as not to return into the test runner or destroy the root that the
    // parent still uses.
    if (pid == 0) {
      HKEY key = nullptr;
      bool ok = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kShared, 0, nullptr, 0, KEY_WRITE, nullptr,
                                &key, nullptr) == ERROR_SUCCESS;
      for (int i = 0; ok && i < kValues; ++i) {
        const std::string name = std::to_string(c) + "-" + std::to_string(i);
        ok =
            SetString(key, std::u16string(name.begin(), name.end()).c_str(), u"x") == ERROR_SUCCESS;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Every child must have ended before the values are read back; otherwise a value not yet written
  // would look lost.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal counts as
    // a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int c = 0; c < kChildren; ++c)
    for (int i = 0; i < kValues; ++i) {
      const std::string name = std::to_string(c) + "-" + std::to_string(i);
      EXPECT_TRUE(sim::GetRegValue(u"HKLM\\Software\\Zarn Desktop\\Connect\\Shared",
                                   std::u16string(name.begin(), name.end())))
          << name;
    }
}

// Readers keep a hive as parsed while its file stays the same; every write, from another process
// (the same size and at once included) or from this one, is seen at the next open.
TEST_F(RegistryTest, ReadersSeeEachWriteAtTheNextOpen) {
  auto inChild = [](const std::function<bool()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  auto write = [](const char16_t* text) {
    HKEY key = nullptr;
    const bool ok = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kShared, 0, nullptr, 0, KEY_WRITE, nullptr,
                                    &key, nullptr) == ERROR_SUCCESS &&
                    SetString(key, u"V", text) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
  };
  // What a poll reads: open, query, close.
  auto poll = [] {
    HKEY key = nullptr;
    // Any nonzero status is an error and becomes part of the text, so that one string comparison
    // covers both values and failures.
    if (const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kShared, 0, KEY_READ, &key))
      return "open " + std::to_string(rc);
    char16_t text[8] = {};
    DWORD size = sizeof text;
    const LSTATUS rc =
        RegQueryValueExW(key, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    // The size comes back in bytes with the terminator: "a1" gives 6, so 6 / 2 - 1 = 2 characters
    // are kept.
    return rc ? "query " + std::to_string(rc) : std::string(text, text + size / 2 - 1);
  };
  ASSERT_TRUE(write(u"a1"));
  EXPECT_EQ(poll(), "a1");
  EXPECT_EQ(poll(), "a1");
  // The work runs in a child or in this process as the flag says, while the poll after it is
  // always made here. The texts are all two characters long, so the size of the value gives no
  // hint of a change.
  struct Step {
    std::function<bool()> work;
    bool child;
    std::string expected;
  };
  const Step steps[] = {
      {[&] { return write(u"b2"); }, true, "b2"},
      {[&] { return write(u"c3"); }, true, "c3"},
      {[] {
         // The expected "open 2" is the number of ERROR_FILE_NOT_FOUND: a deleted key must also be
         // noticed by the next open, and the step after it creates the key again.
         sim::DeleteRegKey(u"HKLM\\Software\\Zarn Desktop\\Connect\\Shared");
         return true;
       },
       true, "open 2"},
      {[&] { return write(u"d4"); }, true, "d4"},
      {[&] { return write(u"e5"); }, false, "e5"},
      {[&] { return write(u"f6"); }, true, "f6"},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(step.child ? inChild(step.work) : step.work());
    EXPECT_EQ(poll(), step.expected);
  }
}

}  // namespace
}  // namespace win32
