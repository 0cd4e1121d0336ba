#include "zarn/net/core/CloudEnvironmentConfig.h"

#include <gtest/gtest.h>

#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

CloudEnvironmentConfig::Endpoints FromVariables(CloudEnvironmentConfig::Variables variables) {
  CloudEnvironmentConfig config(std::move(variables));
  config.InitFromEnvironment();
  return config.Get();
}

TEST(CloudEnvironmentConfigTest, ProductionByDefault) {
  for (const char* value : {"prod", ""}) {
    const auto endpoints = FromVariables({{"ZARN_ENV", value}});
    EXPECT_EQ(endpoints.name, "");
    EXPECT_TRUE(endpoints.tls);
    EXPECT_FALSE(endpoints.local);
    EXPECT_EQ(endpoints.restBaseUrl.rfind("https://api.", 0), 0u);
    EXPECT_EQ(endpoints.restBaseUrl.substr(endpoints.restBaseUrl.size() - 4), ":443");
    EXPECT_EQ(endpoints.signalingUrl, "https://" + endpoints.signalingAddress);
    EXPECT_EQ(endpoints.signalingAddress.rfind("quelm.", 0), 0u);
  }
}

TEST(CloudEnvironmentConfigTest, NamedEnvironments) {
  EXPECT_EQ(FromVariables({{"ZARN_ENV", "staging"}}).name, "staging");
  EXPECT_EQ(FromVariables({{"ZARN_ENV", "dev"}}).name, "dev");
  EXPECT_NE(FromVariables({{"ZARN_ENV", "staging"}}).webAppUrl,
            FromVariables({{"ZARN_ENV", "prod"}}).webAppUrl);
}

TEST(CloudEnvironmentConfigTest, LocalDeploymentUsesItsOwnHostAndPorts) {
  const auto endpoints =
      FromVariables({{"ZARN_ENV", "localhost"}, {"ZARN_QUELM_HOST", "127.0.0.1"}});
  EXPECT_EQ(endpoints.signalingAddress, "127.0.0.1:8000");
  EXPECT_EQ(endpoints.signalingUrl, "http://127.0.0.1:8000");
  EXPECT_EQ(endpoints.restBaseUrl, "http://127.0.0.1:8000");
  EXPECT_EQ(endpoints.webAppUrl, "http://127.0.0.1:3000");
  EXPECT_EQ(endpoints.name, "localhost");
  EXPECT_FALSE(endpoints.tls);
  EXPECT_TRUE(endpoints.local);

  EXPECT_EQ(FromVariables({{"ZARN_ENV", "localhost"}}).signalingAddress, "localhost:8000");
}

TEST(CloudEnvironmentConfigTest, UnknownNameAppliesNothing) {
  test::ScopedLogCapture log;
  const auto endpoints = FromVariables({{"ZARN_ENV", "local"}});
  EXPECT_TRUE(endpoints.signalingAddress.empty());
  EXPECT_TRUE(endpoints.restBaseUrl.empty());
  EXPECT_TRUE(endpoints.tls);
  EXPECT_EQ(log->Messages("sconfig"), std::vector<std::string>{"Unknown env value: local"});
  EXPECT_EQ(log->Lines().back().level, Logger::Warn);
}

TEST(CloudEnvironmentConfigTest, IndexOutsideTheTableChangesNothing) {
  CloudEnvironmentConfig config(CloudEnvironmentConfig::Variables{{"ZARN_ENV", "dev"}});
  config.InitFromEnvironment();
  const auto before = config.Get();
  config.SetEnvironment(7);
  config.SetEnvironment(-1);
  EXPECT_EQ(config.Get().restBaseUrl, before.restBaseUrl);
  EXPECT_EQ(config.Get().name, "dev");
  config.SetEnvironment(CloudEnvironmentConfig::Staging);
  EXPECT_EQ(config.Get().name, "staging");
}

TEST(CloudEnvironmentConfigTest, SignInLinksEncodeTheirValues) {
  CloudEnvironmentConfig config(CloudEnvironmentConfig::Variables{{"ZARN_ENV", "localhost"}});
  config.InitFromEnvironment();
  EXPECT_EQ(config.GetAuthInviteUrl(false, "dev id", "a&b c", "C/1"),
            "http://localhost:3000/user/auth/invite?scope=device&quelmid=dev+id"
            "&state=a%26b+c&code=C%2F1");
  EXPECT_EQ(config.GetAuthUrl(true, "q", "s"),
            "http://localhost:3000/user/auth?scope=viewer&quelmid=q&state=s");
}

TEST(CloudEnvironmentConfigTest, VariablesFallBackToTheProcessEnvironment) {
  const CloudEnvironmentConfig config(CloudEnvironmentConfig::Variables{{"ZARN_OVERRIDDEN", ""}});
  EXPECT_EQ(config.GetVariable("ZARN_OVERRIDDEN", "default"), "");
  EXPECT_EQ(config.GetVariable("ZARN_SURELY_UNSET_VARIABLE", "default"), "default");
  ASSERT_EQ(setenv("ZARN_TEST_VARIABLE", "set", 1), 0);
  EXPECT_EQ(config.GetVariable("ZARN_TEST_VARIABLE", "default"), "set");
  unsetenv("ZARN_TEST_VARIABLE");
}

}  // namespace
}  // namespace zarn
