/*
 * Checks the version readers against a simulated Windows whose system version, file versions and
 * API failures each test sets itself. ReadOSVersion and GetAppVersionString read afresh on each
 * call, so one test can change the simulated system and look again. GetOSVersion keeps its first
 * result for the whole process, so its test compares the callers with each other and not with the
 * numbers it set.
 */
#include "zarn/platform/win/core/OSVersion.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "win32/SystemInfoSim.h"
#include "win32/Windows.h"
#include "zarn/base/ProcessHelpers.h"

namespace zarn {
namespace {

class OSVersionTest : public ::testing::Test {
 protected:
  // Builds the path from the same system directory call as the reader, so a version set for it
  // lands on the file that is read.
  static std::string Kernel32() {
    win32::WCHAR buffer[520];
    const win32::UINT n = win32::GetSystemDirectoryW(buffer, 520);
    return std::string(buffer, buffer + n) + "/kernel32.dll";
  }

  win32::sim::ScopedSimRoot root_;
};

TEST_F(OSVersionTest, ProductVersionOfKernel32AndTheEdition) {
  win32::sim::SetOsVersion({.major = 10, .minor = 0, .build = 22631, .revision = 2861});
  EXPECT_EQ(ReadOSVersion(), (OSVersionInfo{10, 0, 22631, "", false}));

  win32::sim::SetOsVersion(
      {.major = 10, .minor = 0, .build = 20348, .productType = win32::VER_NT_SERVER});
  EXPECT_EQ(ReadOSVersion(), (OSVersionInfo{10, 0, 20348, "", true}));
  win32::sim::SetOsVersion(
      {.major = 6, .minor = 3, .build = 9600, .productType = win32::VER_NT_DOMAIN_CONTROLLER});
  EXPECT_TRUE(ReadOSVersion().isServer);

  // The numbers are the product version's, not the file version's.
  win32::sim::SetFileVersion(Kernel32(),
                             {.file = {6, 2, 9200, 16384}, .product = {10, 0, 19045, 1}});
  // The server flag is still true because the domain controller type set above stays in force;
  // only the file's numbers were replaced.
  EXPECT_EQ(ReadOSVersion(), (OSVersionInfo{10, 0, 19045, "", true}));
}

TEST_F(OSVersionTest, UnreadableVersionIsAllZero) {
  // With a server product type, a reader that set the flag before a failed step would show up as a
  // difference from the empty record.
  win32::sim::SetOsVersion({.productType = win32::VER_NT_SERVER});
  // These are the four calls ReadOSVersion depends on, in the order it makes them; each one
  // failing alone must give the empty record.
  for (const char* api : {"GetSystemDirectoryW", "GetFileVersionInfoSizeW", "GetFileVersionInfoW",
                          "VerQueryValueW"}) {
    win32::sim::FailNext(api, win32::ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadOSVersion(), OSVersionInfo{}) << api;
    win32::sim::ClearFaults();
  }
}

TEST_F(OSVersionTest, FirstCallersShareOneReading) {
  win32::sim::SetOsVersion({.major = 10, .minor = 0, .build = 26100});
  // Sized before the threads start, so each thread writes its own slot and no reference is
  // invalidated.
  std::vector<OSVersionInfo> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = GetOSVersion(); });
  for (auto& t : threads) t.join();
  for (const auto& v : seen) EXPECT_EQ(v, seen.front());
  // At most one, not exactly one: an earlier call in the same process may already have filled the
  // record.
  EXPECT_LE(win32::sim::Calls("GetFileVersionInfoW").size(), 1u);
  EXPECT_EQ(GetOSVersion(), seen.front());
}

TEST_F(OSVersionTest, AppVersionFromTheExecutable) {
  // This test program carries no version resource.
  EXPECT_EQ(GetAppVersionString(), "Unknown");
  win32::sim::SetFileVersion(GetModuleFilePath(),
                             {.file = {3, 14, 159, 26}, .product = {9, 9, 9, 9}});
  EXPECT_EQ(GetAppVersionString(), "3.14.159.26");
  // The resource exists now, so this covers a failing read, and shows that the earlier good result
  // was not kept.
  win32::sim::FailNext("GetFileVersionInfoW", win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetAppVersionString(), "Unknown");
}

}  // namespace
}  // namespace zarn
