// A new remote-access user, added the way the person at the host adds one: the cloud stand-in
// and the host program as the service, the way the README starts them, and the agent of the
// person's session on an X desktop of its own. The person clicks the main window's "add a user"
// button and then the sign-in page's link; their browser (a stand-in `xdg-open` on PATH that
// records the address it is given) shows the cloud web application's sign-in form, which the
// test submits as the person signing in. The agent hears of the sign-in at once, closes the page
// and lists the new user.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/HostChild.h"
#include "testing/RoadCloud.h"
#include "testing/RoadHost.h"
#include "win32/SimCore.h"
#include "win32/testing/XvfbDesktop.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn::host_test;
using Clock = std::chrono::steady_clock;

// The cloud stand-in's web application, as the README runs it.
constexpr const char* kWebHost = "127.0.0.1";
constexpr int kWebPort = 3000;

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// The agent's windows by their titles.
constexpr const char* kMainWindow = "Zarn Rezuziv Irizora";
constexpr const char* kSignInPage = "Add a user";

// The main window's height with users listed; without any it is 130 px lower.
constexpr int kHeightWithUsers = 410;
constexpr int kHeightWithoutUsers = kHeightWithUsers - 130;

// Where the person clicks, from the top left of its window: the "add a user" button of the main
// window's empty user list (placed at 10, 140 in the list's stack at 9, 50), and the link, the
// first line of the sign-in page inside its 15 px margins, centred.
constexpr int kAddUserX = 9 + 10 + 30;
constexpr int kAddUserY = 50 + 140 + 7;
constexpr int kLinkY = 15 + 7;

// The first mapped top-level window titled `title`.
std::optional<win32::sim::XvfbDesktop::TopLevelWindow> WindowTitled(win32::sim::XvfbDesktop& x,
                                                                    const std::string& title) {
  for (const auto& window : x.MappedTopLevelWindows())
    if (window.title == title) return window;
  return std::nullopt;
}

// The mapped top-level windows, for a failure's message.
std::string Windows(win32::sim::XvfbDesktop& x) {
  std::string text;
  for (const auto& window : x.MappedTopLevelWindows())
    text += "\"" + window.title + "\" at " + std::to_string(window.rect.left) + ", " +
            std::to_string(window.rect.top) + " to " + std::to_string(window.rect.right) + ", " +
            std::to_string(window.rect.bottom) + "\n";
  return text;
}

// The hidden fields of the cloud's sign-in form.
httplib::Params HiddenFields(const std::string& page) {
  static const std::regex field("<input type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\">");
  httplib::Params fields;
  for (std::sregex_iterator it(page.begin(), page.end(), field), end; it != end; ++it)
    fields.emplace((*it)[1].str(), (*it)[2].str());
  return fields;
}

class SignInRoadTest : public ::testing::Test {
 protected:
  std::string AgentLog() const { return Logs(host_.logs(), "Agent", nullptr); }

  // A stand-in `xdg-open` in a folder of its own, which appends each address it is asked to open
  // to `opened_`; the folder, to put first on PATH.
  std::string InstallBrowser() const {
    const fs::path bin = dir_.Join("bin");
    fs::create_directories(bin);
    const fs::path script = bin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    return bin.string();
  }

  // The addresses the browser was asked to open, once there is one.
  std::vector<std::string> Opened() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Every token the cloud stand-in issued, from its saved state.
  std::vector<std::string> IssuedTokens() const {
    std::ifstream in(dir_.Join("cloud") + "/state.json");
    const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    std::vector<std::string> tokens;
    if (!state.is_object()) return tokens;
    const nlohmann::json issued = state.value("tokens", nlohmann::json::array());
    for (const auto& token : issued) tokens.push_back(token.value("text", ""));
    const nlohmann::json devices = state.value("devices", nlohmann::json::object());
    for (const auto& [id, token] : devices.items())
      if (token.is_string()) tokens.push_back(token.get<std::string>());
    return tokens;
  }

  win32::sim::ScopedSimRoot root_;
  zarn::test::ScopedTempDir dir_;
  const fs::path opened_ = fs::path(dir_.Join("browser")) / "opened.txt";
  RoadHost host_{{ZARN_CONNECT_PROGRAM, ZARN_SIM_CLOUD_PROGRAM, ZARN_LSAN_SUPPRESSIONS},
                 dir_.path(),
                 root_.path()};
};

TEST_F(SignInRoadTest, APersonAddsAUserThroughTheBrowser) {
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  std::string why;
  ASSERT_TRUE(host_.StartCloud(why)) << why;
  ASSERT_TRUE(host_.StartService({}, why)) << why;

  fs::create_directories(opened_.parent_path());
  const char* path = std::getenv("PATH");
  Child agent(ZARN_CONNECT_PROGRAM, {},
              host_.ChildEnvironment({"QT_QPA_PLATFORM=xcb", "XAUTHORITY=" + xvfb->AuthFile(),
                                      "PATH=" + InstallBrowser() + ":" + (path ? path : "")}),
              /*withErrors=*/true);
  ASSERT_TRUE(agent.started());

  // Whether the main window is `height` px high within `limit` (it changes with its user list).
  const auto mainWindowHeight = [&](int height, std::chrono::milliseconds limit) {
    return Poll(
        [&] {
          const auto main = WindowTitled(*xvfb, kMainWindow);
          return main && main->rect.bottom - main->rect.top == height;
        },
        limit);
  };
  // The main window, once the host is on the cloud and the agent knows it has no users: the
  // person clicks "add a user" (the button is there only while the host is signed on; clicked
  // again until the page opens).
  ASSERT_TRUE(mainWindowHeight(kHeightWithoutUsers, std::chrono::minutes(2)))
      << "the agent's window never showed an empty user list\n"
      << Windows(*xvfb) << host_.AllLogs();
  std::optional<win32::sim::XvfbDesktop::TopLevelWindow> page;
  ASSERT_TRUE(Poll(
      [&] {
        const auto main = WindowTitled(*xvfb, kMainWindow);
        if (main && !WindowTitled(*xvfb, kSignInPage))
          xvfb->Click(main->rect.left + kAddUserX, main->rect.top + kAddUserY);
        return Poll([&] { return (page = WindowTitled(*xvfb, kSignInPage)).has_value(); },
                    std::chrono::seconds(5));
      },
      std::chrono::minutes(2)))
      << "the sign-in page never opened\n"
      << Windows(*xvfb) << host_.AllLogs();

  // The page opens with its link (the host is signed on): the person clicks it once, and the
  // browser is asked to open the cloud's sign-in for this device with a fresh nonce.
  ASSERT_TRUE(xvfb->Click((page->rect.left + page->rect.right) / 2, page->rect.top + kLinkY));
  ASSERT_TRUE(WaitForChange(opened_.parent_path(), [&] { return !Opened().empty(); }))
      << "the browser was never asked to open the link\n"
      << AgentLog();
  const std::vector<std::string> opened = Opened();
  ASSERT_EQ(opened.size(), 1u);
  static const std::regex signIn(
      "http://127\\.0\\.0\\.1:3000(/user/auth\\?scope=device&quelmid=[^&]+&state=([0-9a-f]{40}))");
  std::smatch link;
  ASSERT_TRUE(std::regex_match(opened[0], link, signIn)) << opened[0];
  const std::string nonce = link[2].str();

  // The browser shows the form; the person signs in with it.
  httplib::Client web(kWebHost, kWebPort);
  const auto form = web.Get(link[1].str());
  ASSERT_TRUE(form && form->status == 200) << (form ? form->body : "no answer");
  httplib::Params fields = HiddenFields(form->body);
  EXPECT_EQ(fields.count("state"), 1u) << form->body;
  fields.emplace("as", kRoadAccount);
  const auto submitted = Clock::now();
  const auto signedIn = web.Get("/user/auth", fields, httplib::Headers{});
  ASSERT_TRUE(signedIn && signedIn->status == 200) << (signedIn ? signedIn->body : "no answer");
  EXPECT_NE(signedIn->body.find("Signed in"), std::string::npos) << signedIn->body;

  // The agent has the token at once (within a second on an idle machine; the figure is printed,
  // the bound is for a loaded one), and the page goes.
  const std::string gotToken = std::string("Got token for ") + kRoadAccount;
  ASSERT_TRUE(WaitForChange(host_.logs(), [&] {
    return AgentLog().find(gotToken) != std::string::npos;
  })) << host_.AllLogs();
  const auto tokenAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - submitted);
  EXPECT_LT(tokenAfter, std::chrono::seconds(30));
  std::cout << "[ sign-in ] \"" << gotToken << "\" " << tokenAfter.count()
            << " ms after the form was submitted" << std::endl;
  EXPECT_TRUE(Poll([&] { return !WindowTitled(*xvfb, kSignInPage); }, std::chrono::minutes(1)))
      << "the sign-in page stayed open\n"
      << Windows(*xvfb);

  // With the next update of the settings the main window lists the user.
  EXPECT_TRUE(mainWindowHeight(kHeightWithUsers, std::chrono::minutes(1)))
      << "the main window never listed the new user\n"
      << Windows(*xvfb) << host_.AllLogs();

  // The nonce served once: the same form sent again adds nobody.
  const auto again = web.Get("/user/auth", fields, httplib::Headers{});
  ASSERT_TRUE(again && again->status == 200);
  EXPECT_TRUE(WaitForChange(host_.logs(), [&] {
    return host_.AllLogs().find(std::string("Reject auth token for ") + kRoadAccount +
                                " because state is unknown") != std::string::npos;
  })) << host_.AllLogs();

  kill(agent.pid(), SIGTERM);
  // Ends cleanly; otherwise what the sanitizers wrote for it tells why.
  EXPECT_EQ(agent.Wait(), 0) << agent.output() << host_.SanitizerOutput(agent.pid())
                             << AgentLog();
  EXPECT_EQ(Opened().size(), 1u) << "the browser was asked more than once";

  // No process wrote a token the cloud issued (the new user's or the device's) to its log or
  // output; nor the nonce, which signs anyone in until it is used.
  const std::string logs = host_.AllLogs() + agent.output();
  const std::vector<std::string> tokens = IssuedTokens();
  EXPECT_GE(tokens.size(), 2u);
  for (const std::string& token : tokens) {
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(logs.find(token), std::string::npos) << "a token is in the logs";
    // Nor its signature alone.
    const std::string signature = token.substr(token.rfind('.') + 1);
    EXPECT_EQ(logs.find(signature), std::string::npos) << "a token's signature is in the logs";
  }
  EXPECT_EQ(logs.find(nonce), std::string::npos) << "the nonce is in the logs";
  // No sanitizer found a fault in the host's processes (checked while the X server still runs:
  // a process that loses its X connection exits at once, with its threads still running).
  EXPECT_EQ(host_.SanitizerReports(), "");
}

}  // namespace
