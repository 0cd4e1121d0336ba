/*
 * Starts a cloud server in the test's own process, signs one device on through CloudSignalling and
 * sends web requests to the server's web port. Each table row checks a status and a piece of the
 * body. What the device then received over its signalling connection shows which requests really
 * completed a sign-in.
 */
#include "cloud/WebApp.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/CloudServer.h"
#include "viewer/CloudSignalling.h"

namespace cloud::sim {
namespace {

using namespace std::chrono_literals;
using zarn::connect::ConnectServerMesg;

TEST(WebAppTest, SignInLinksCompleteForOnlineDevicesOnly) {
  CloudServer server{CloudOptions{}};
  server.AddAccount({"ann@zarn.test", "Ann", "Lee", ""});
  const Endpoints ep = server.Start();
  const DeviceId desk = server.EnrolDevice("desk");
  // Enrolled but never signed on, so its row expects 409, where the unknown "nobody" expects 404.
  server.EnrolDevice("sleeping");
  server.CreateInvite("inv-1", "ann@zarn.test");
  viewer::CloudSignallingOptions options;
  options.port = ep.cloudPort;
  options.clientType = 2;
  options.tokens = {server.DeviceToken(desk)};
  viewer::CloudSignalling device(options);
  ASSERT_TRUE(device.Open());
  // The requests must wait for this: until the sign-on is known, desk could still count as
  // offline.
  ASSERT_TRUE(server.WaitForSignOn(desk, 10s));

  httplib::Client web("127.0.0.1", ep.webPort);
  struct Case {
    std::string path;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"/user/auth?scope=device&quelmid=desk&state=st-1&as=ann%40zarn.test", 200, "Signed in"},
      {"/user/auth?scope=device&quelmid=desk&state=st-2", 200, "<form"},
      {"/user/auth/invite?scope=device&quelmid=desk&state=st-3&code=inv-1", 200, "Signed in"},
      {"/user/auth/invite?scope=device&quelmid=desk&state=st-4&code=nope", 404, ""},
      {"/user/auth?scope=device&quelmid=nobody&state=s&as=ann%40zarn.test", 404, ""},
      {"/user/auth?scope=device&quelmid=sleeping&state=s&as=ann%40zarn.test", 409, ""},
      {"/user/auth?scope=device&state=s", 400, ""},
      {"/user/auth?scope=viewer&quelmid=desk&state=s", 501, ""},
      {"/avatar/v-0123456789ab.png", 200, "PNG"},
      {"/_sim/health", 200, "ok"},
  };
  for (const Case& c : cases) {
    auto res = web.Get(c.path.c_str());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    // An empty text is found at position 0 of any body, so those rows check the status alone.
    EXPECT_NE(res->body.find(c.text), std::string::npos) << c.path << ": " << res->body;
  }
  // The messages arrive on another connection than the HTTP answers, so they may lag behind them.
  ASSERT_TRUE(device.WaitFor(
      [](const auto& all) {
        return std::count_if(all.begin(), all.end(), [](const ConnectServerMesg& m) {
                 return m.has_auth_completed();
               }) == 2;
      },
      10s));
  std::vector<std::string> states;
  for (const auto& m : device.Received()) {
    if (m.has_auth_completed()) states.push_back(m.auth_completed().state());
  }
  // st-2 only got the form and st-4 had an unknown code, so neither may appear.
  EXPECT_THAT(states, ::testing::ElementsAre("st-1", "st-3"));
  EXPECT_THAT(server.Violations(), ::testing::IsEmpty()) << server.Transcript();
}

}  // namespace
}  // namespace cloud::sim
