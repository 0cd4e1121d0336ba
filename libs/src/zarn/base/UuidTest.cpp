/*
 * Checks that generated UUID text has the expected form and differs between calls, and that the
 * form check accepts and refuses the right texts.
 */
#include "zarn/base/Uuid.h"

#include <gtest/gtest.h>

#include "win32/RpcSim.h"

namespace zarn {
namespace {

TEST(UuidTest, LowerCaseHexInFiveGroups) {
  win32::sim::ScopedSimRoot root;
  const std::string a = CreateUuidString();
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-') << a;
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  EXPECT_NE(CreateUuidString(), a);
  EXPECT_TRUE(IsUuidString(a));
}

TEST(UuidTest, FormCheck) {
  EXPECT_TRUE(IsUuidString("0123ABCD-4567-89ab-cdef-0123456789AB"));
  // In turn: empty, 35 characters, 37 characters, a wrong first separator, a final letter beyond
  // f, and a space in place of the last dash.
  for (const char* text :
       {"", "0123abcd-4567-89ab-cdef-0123456789a", "0123abcd-4567-89ab-cdef-0123456789abc",
        "0123abcd+4567-89ab-cdef-0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ag",
        "0123abcd-4567-89ab-cdef 0123456789ab"})
    EXPECT_FALSE(IsUuidString(text)) << text;
}

}  // namespace
}  // namespace zarn
