#include "zarn/ipc/DesktopProxyArguments.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(DesktopProxyArgumentsTest, RoleOptionThenEndpointName) {
  const std::string name = "4a1b7c52-9d3e-4f60-8a21-0c5d6e7f8a9b";
  EXPECT_EQ(MakeDesktopProxyArguments(name), (std::vector<std::string>{"--desktopproxy", name}));
  // The name goes through as it is, even when it looks like an option.
  EXPECT_EQ(MakeDesktopProxyArguments("--service"),
            (std::vector<std::string>{"--desktopproxy", "--service"}));
}

}  // namespace
}  // namespace zarn
