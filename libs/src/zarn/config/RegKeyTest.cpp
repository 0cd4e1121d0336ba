/*
 * Counts the RegCloseKey calls that a simulated registry records while RegKey objects receive,
 * move and drop handles, and checks which handles stay open, so both a leak and a double close
 * show up.
 */
#include "zarn/config/RegKey.h"

#include <gtest/gtest.h>

#include "win32/Errors.h"
#include "win32/RegistrySim.h"

namespace zarn {
namespace {

class RegKeyTest : public ::testing::Test {
 protected:
  static void Open(RegKey& key) {
    ASSERT_EQ(win32::RegCreateKeyExW(win32::HKEY_CURRENT_USER, u"Software\\Test", 0, nullptr,
                                     win32::REG_OPTION_NON_VOLATILE, win32::KEY_ALL_ACCESS, nullptr,
                                     key.Receive(), nullptr),
              win32::ERROR_SUCCESS);
  }
  win32::sim::ScopedSimRoot root_;
};

TEST_F(RegKeyTest, ClosesAHeldKeyExactlyOnceAndNothingOtherwise) {
  { RegKey empty; }
  EXPECT_TRUE(win32::sim::Calls("RegCloseKey").empty());

  {
    RegKey key;
    Open(key);
    EXPECT_TRUE(key.IsOpen());
    // The move leaves `key` empty, so two destructors run at the end of this block but one close
    // is recorded.
    RegKey moved(std::move(key));
    EXPECT_FALSE(key.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
  }
  const auto closes = win32::sim::Calls("RegCloseKey");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].result, win32::ERROR_SUCCESS);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(RegKeyTest, ReceivingAnotherKeyClosesTheHeldOne) {
  RegKey key;
  Open(key);
  Open(key);
  EXPECT_EQ(win32::sim::Calls("RegCloseKey").size(), 1u);
  EXPECT_EQ(win32::sim::OpenHandles().size(), 1u);

  RegKey other;
  Open(other);
  key = std::move(other);
  // The second Open closed the first handle; the move assignment closes the second and takes over
  // the third.
  EXPECT_EQ(win32::sim::Calls("RegCloseKey").size(), 2u);
  key.Close();
  key.Close();
  // The first Close ends the third handle and the second finds none.
  EXPECT_EQ(win32::sim::Calls("RegCloseKey").size(), 3u);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

}  // namespace
}  // namespace zarn
