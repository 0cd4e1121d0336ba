/*
 * These tests drive the shared-value readers and writers against a simulated registry and compare
 * the raw stored bytes with what the readers return. The fixture gives each test its own simulated
 * root and log capture, so a test can plant odd data, make the next registry call fail, and then
 * check the values, the logged errors and the list of open handles. The last test leaves the
 * single process: it forks two writers onto the same root, kills one in mid-stream and checks from
 * the parent that the hive file parses whenever it is looked at and that completed writes survive.
 */
#include "zarn/config/SharedValues.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "win32/Errors.h"
#include "win32/RegistrySim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/testing/FileScan.h"

namespace zarn {
namespace {

constexpr char16_t kKeyPath[] = u"HKLM\\Software\\Zarn Desktop\\Connect\\Shared";

class SharedValuesTest : public ::testing::Test {
 protected:
  // Keeps just the messages logged at Error level, in logging order, so a test can compare the
  // whole list at once and would notice an extra error as well as a missing one.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& line : log_->Lines())
      if (line.level == Logger::Error) out.push_back(line.message);
    return out;
  }
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
};

TEST_F(SharedValuesTest, WritesUtf16TextWithItsTerminator) {
  ASSERT_TRUE(WriteSharedValue("AutoStart", "1"));
  const auto value = win32::sim::GetRegValue(kKeyPath, u"AutoStart");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, win32::REG_SZ);
  // The text is stored as little-endian UTF-16, so "1" takes four bytes: 0x31 0x00 for the digit
  // and two zero bytes for the terminator.
  EXPECT_EQ(value->data, (std::vector<uint8_t>{'1', 0, 0, 0}));
  EXPECT_EQ(ReadSharedValue("AutoStart"), "1");

  // The umlaut and the euro sign take two and three bytes in UTF-8 but one unit each in UTF-16, so
  // a conversion that worked byte by byte would not give the same path back.
  const std::string path = "C:\\Programme\\Zärn Desktop\\€\\ZarnConnect.exe";
  ASSERT_TRUE(WriteSharedValue("ConnectPath", path));
  EXPECT_EQ(ReadSharedValue("ConnectPath"), path);
  ASSERT_TRUE(WriteSharedValue("CrashReportingId", ""));
  // An empty string still stores its terminator, which is why the value has two bytes and not
  // none.
  EXPECT_EQ(win32::sim::GetRegValue(kKeyPath, u"CrashReportingId")->data.size(), 2u);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
  EXPECT_TRUE(Errors().empty());
}

TEST_F(SharedValuesTest, FailedWritesAreReportedAndLogged) {
  // The two failures hit different steps, first setting the value and then creating the key. Each
  // must return false and log the name of the call that failed; the trailing 5 in the messages is
  // ERROR_ACCESS_DENIED.
  win32::sim::FailNext("RegSetValueExW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteSharedValue("AutoStart", "1"));
  win32::sim::FailNext("RegCreateKeyExW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteSharedValue("AutoStart", "1"));
  EXPECT_EQ(Errors(),
            (std::vector<std::string>{"RegSetValueExW failed for shared value AutoStart: 5",
                                      "RegCreateKeyExW failed for shared value AutoStart: 5"}));
  EXPECT_FALSE(win32::sim::GetRegValue(kKeyPath, u"AutoStart"));
  // The error paths must release whatever they opened, so no handle may remain after either
  // failure.
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(SharedValuesTest, OnlyTextValuesAreRead) {
  // This read has to come before the SetRegValue calls below, which create the key; the later read
  // of "Missing" covers a key that exists without the value.
  EXPECT_EQ(ReadSharedValue("UpdateType"), "");  // no key at all
  // The bytes spell "42" with its terminator. Expand and Binary get exactly these bytes, so their
  // empty results can come only from the value type.
  const std::vector<uint8_t> text = {'4', 0, '2', 0, 0, 0};
  win32::sim::SetRegValue(kKeyPath, u"Expand", {win32::REG_EXPAND_SZ, text});
  win32::sim::SetRegValue(kKeyPath, u"Dword", {win32::REG_DWORD, {42, 0, 0, 0}});
  win32::sim::SetRegValue(kKeyPath, u"Binary", {win32::REG_BINARY, text});
  // The next three values have the right type but irregular data. Without a terminator the text
  // runs to the end of the data; with three bytes just one whole unit exists and the stray byte is
  // dropped, leaving "4"; with a zero unit inside, reading stops there and the second digit is
  // lost.
  win32::sim::SetRegValue(kKeyPath, u"Unterminated", {win32::REG_SZ, {'4', 0, '2', 0}});
  win32::sim::SetRegValue(kKeyPath, u"OddSize", {win32::REG_SZ, {'4', 0, '2'}});
  win32::sim::SetRegValue(kKeyPath, u"Embedded", {win32::REG_SZ, {'4', 0, 0, 0, '2', 0, 0, 0}});
  EXPECT_EQ(ReadSharedValue("Expand"), "");
  EXPECT_EQ(ReadSharedValue("Dword"), "");
  EXPECT_EQ(ReadSharedValue("Binary"), "");
  EXPECT_EQ(ReadSharedValue("Missing"), "");
  EXPECT_EQ(ReadSharedValue("Unterminated"), "42");
  EXPECT_EQ(ReadSharedValue("OddSize"), "4");
  EXPECT_EQ(ReadSharedValue("Embedded"), "4");
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

// Anything off the accepted forms reads as false, including "2" and a "1" with a blank before it.
// The number reader tested below is more lenient and skips leading blanks.
TEST_F(SharedValuesTest, BoolsTakeOnlyTheNarrowRule) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {{"1", true}, {"yes", true}, {"Y", true},     {"true", true},
               {"T", true}, {"0", false},  {"no", false},   {"2", false},
               {"", false}, {" 1", false}, {"false", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteSharedValue("SendFeedback", c.text));
    EXPECT_EQ(ReadSharedBool("SendFeedback"), c.expected) << c.text;
  }
  EXPECT_FALSE(ReadSharedBool("Missing"));
}

TEST_F(SharedValuesTest, UnsignedNumbersParseAsStrtoullDoes) {
  // The largest 64-bit value doubles as the result of parsing "-1", because strtoull negates in
  // unsigned arithmetic and wraps round.
  constexpr uint64_t kNoGroup = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* text;
    uint64_t expected;
  } cases[] = {{"-1", kNoGroup},
               {"42", 42},
               {" 7 days", 7},
               {"+3", 3},
               {"x", 1234},
               {"", 1234},
               {"-", 1234},
               {"18446744073709551615", kNoGroup},
               {"18446744073709551616", 1234}};
  // Text without digits gives the fallback 1234, while text after the digits is ignored, so " 7
  // days" is 7. The last two cases sit on either side of the limit: 2^64 - 1 is accepted, and 2^64
  // gives the fallback instead of the maximum that strtoull returns on overflow.
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteSharedValue("UpdateRolloutGroup", c.text));
    EXPECT_EQ(ReadSharedUInt64("UpdateRolloutGroup", 1234), c.expected) << c.text;
  }
  EXPECT_EQ(ReadSharedUInt64("Missing", kNoGroup), kNoGroup);
}

// Two processes write their own values at once and one of them is killed while it writes: both
// values are there afterwards and the hive file is whole at every moment.
TEST_F(SharedValuesTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const pid_t victim = ::fork();
  ASSERT_GE(victim, 0);
  if (victim == 0) {
    ::close(progress[0]);
    // The victim sends one byte after each completed write, so the bytes the parent has read are a
    // lower bound on the writes done. It has no end of its own and leaves through _exit on
    // failure, which skips the destructors of the fixture copied by fork.
    for (int i = 0;; ++i) {
      if (!WriteSharedValue("VictimValue", std::to_string(i))) ::_exit(1);
      if (::write(progress[1], "x", 1) != 1) ::_exit(1);
    }
  }
  ::close(progress[1]);
  // The parent has closed its write end before this fork, so the victim alone holds one. If the
  // victim exits early, the parent's read returns 0 instead of blocking for ever.
  const pid_t survivor = ::fork();
  ASSERT_GE(survivor, 0);
  if (survivor == 0) {
    bool ok = true;
    for (int i = 0; ok && i < 60; ++i) ok = WriteSharedValue("SurvivorValue", std::to_string(i));
    ::_exit(ok ? 0 : 1);
  }

  const auto hive = root_.path() / "registry" / "HKLM.hive";
  // Parsing with exceptions turned off yields a discarded value for broken JSON. A failed ASSERT
  // in here leaves just the lambda, not the test.
  auto checkWhole = [&] {
    if (!std::filesystem::exists(hive)) return;  // not written yet
    const std::string text = test::ReadWholeFile(hive.string());
    ASSERT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << text;
  };

  char buffer[64];
  size_t writes = 0;
  while (writes < 20) {
    const ssize_t n = ::read(progress[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "the first writer stopped early";
    writes += static_cast<size_t>(n);
    checkWhole();
  }
  ::kill(victim, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(victim, &status, 0), victim);
  // Ending by a signal shows that the victim was still writing when it was killed; a failed write
  // would have made it exit with 1.
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(progress[0]);

  // With WNOHANG, waitpid returns 0 as long as the survivor runs, so the file and the value are
  // checked while writes are going on. The value may still be empty before the first write.
  while (::waitpid(survivor, &status, WNOHANG) == 0) {
    checkWhole();
    const std::string value = ReadSharedValue("SurvivorValue");
    EXPECT_TRUE(value.empty() || std::stoi(value) < 60) << value;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  checkWhole();
  EXPECT_EQ(ReadSharedValue("SurvivorValue"), "59");
  const std::string victimValue = ReadSharedValue("VictimValue");
  ASSERT_FALSE(victimValue.empty());
  // Values count from 0, so after 20 reported writes the stored number is at least 19. It can be
  // higher, since the victim may have written more before the kill.
  EXPECT_GE(std::stoul(victimValue) + 1, writes);
}

}  // namespace
}  // namespace zarn
