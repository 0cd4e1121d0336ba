#include "zarn/display/guiparts/GuiParts.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

GuiImage FakeBadge(int side) { return {side, side, side * 4, std::vector<uint8_t>(side * side * 4)}; }

// This program has no module beside it: the first ask reports the loader's reason once and gets
// nothing, so the caller goes on without windows; parts installed later are answered.
TEST(GuiPartsTest, AMissingModuleIsReportedOnceAndInstalledPartsAreAnswered) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetGuiParts(), nullptr);
  EXPECT_EQ(GetGuiParts(), nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Cannot load "), std::string::npos) << said;
  EXPECT_NE(said.find("/libZarnConnectGui.so: "), std::string::npos) << said;
  EXPECT_EQ(said.find("Cannot load ", 1), std::string::npos) << said;

  GuiParts parts;
  parts.notAllowedBadge = &FakeBadge;
  SetGuiParts(parts);
  const GuiParts* installed = GetGuiParts();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->makeApplication, nullptr);
  EXPECT_EQ(installed->notAllowedBadge(3).width, 3);
}

}  // namespace
}  // namespace zarn
