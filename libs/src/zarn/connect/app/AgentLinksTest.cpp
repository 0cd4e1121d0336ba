/*
 * Checks how "zdc" links are picked from the arguments, handed to a listener over a pipe, and
 * registered in desktop files. The pipe tests keep sender and listener on one thread: the sending
 * call runs the Qt event loop, which also lets the listener work. The registration test writes
 * into a temporary folder and compares whole files, so a changed byte or line order fails it.
 */
#include "zarn/connect/app/AgentLinks.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <string>
#include <vector>

#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/ipc/testing/PipeTestSupport.h"

namespace zarn {
namespace {

// A file that cannot be opened gives "<missing>", so a failed comparison tells it apart from an
// empty file.
std::string Read(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll().toStdString();
}

// Replaces the whole file but does not create its folder. The data is flushed when `file` goes out
// of scope, before the caller goes on.
void Write(const std::string& path, const std::string& text) {
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text.data(), qint64(text.size()));
}

TEST(AgentLinksTest, TakesTheSchemesLinksFromTheArguments) {
  test::EnsureQtApplication();
  // The scheme matches in any case and the link keeps its spelling; a bare "zdc" or a path ending
  // in it is no link.
  EXPECT_EQ(AgentLinksIn({"--minimized", "zdc://open?invite=a1", "ZDC://open?invite=b2",
                          "https://example.com/?invite=c", "/tmp/zdc", "zdc"}),
            (std::vector<std::string>{"zdc://open?invite=a1", "ZDC://open?invite=b2"}));
}

class AgentLinkPipeTest : public ::testing::Test {
 protected:
  // Runs after `pipes_` and `log_` are constructed, so neither can rely on it for the Qt
  // application.
  void SetUp() override { test::EnsureQtApplication(); }
  test::ScopedPipeDirectory pipes_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
};

TEST_F(AgentLinkPipeTest, ALaterStartHandsItsLinksToTheRunningAgent) {
  // Declared before the listener, whose callback refers to it, so it is destroyed after the
  // listener.
  std::vector<std::string> opened;
  AgentLinkListener listener(log_, ThreadRunnerQt::Current(), "links_test",
                             [&](const std::string& link) { opened.push_back(link); });
  const std::vector<std::string> links = {"zdc://open?invite=a1", "zdc://open?invite=b2"};
  EXPECT_TRUE(HandLinksToRunningAgent(log_, "links_test", links));
  // Compared without a further wait: both links must have arrived, in order, when the call
  // returns.
  EXPECT_EQ(opened, links);
  // And again from the next start.
  EXPECT_TRUE(HandLinksToRunningAgent(log_, "links_test", {"zdc://open?invite=c3"}));
  EXPECT_EQ(opened.back(), "zdc://open?invite=c3");
}

TEST_F(AgentLinkPipeTest, NoAgentOrNoLinkIsReportedAndOpensNothing) {
  EXPECT_FALSE(HandLinksToRunningAgent(log_, "nobody_listens", {"zdc://open?invite=a1"}, 2000));
  std::vector<std::string> opened;
  AgentLinkListener listener(log_, ThreadRunnerQt::Current(), "links_test",
                             [&](const std::string& link) { opened.push_back(link); });
  // Whatever else reaches the pipe is dropped, and the sender is not told it was taken.
  EXPECT_FALSE(HandLinksToRunningAgent(log_, "links_test", {"https://example.com/"}, 300));
  EXPECT_TRUE(opened.empty());
}

TEST(AgentLinkSchemeTest, RegistersTheProgramForZdcLinksKeepingOtherDefaults) {
  test::EnsureQtApplication();
  test::ScopedLogCapture logs;
  test::ScopedTempDir dir;
  const std::string data = dir.Join("data");
  const std::string config = dir.Join("config");
  auto log = Logger::Instance()->CreateComponent("test", {});
  // Only the config folder is made beforehand, for the list below; registration has to create the
  // data folder itself.
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(config)));
  Write(config + "/mimeapps.list",
        "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
        "x-scheme-handler/zdc=old.desktop\nx-scheme-handler/http=browser.desktop\n");

  ASSERT_TRUE(RegisterAgentLinkScheme(*log, "/opt/Zarn $1/Zarn\"Connect%", data, config));
  // In the file, $ becomes \\$ and the quote \\": one backslash for the quoted argument, doubled
  // by the entry's string escaping. A literal % becomes %%, while the single %u stands for the
  // link.
  EXPECT_EQ(Read(data + "/applications/zarn-connect-zdc.desktop"),
            "[Desktop Entry]\nType=Application\nName=Zarn Rezuziv Irizora\n"
            "Exec=\"/opt/Zarn \\\\$1/Zarn\\\\\"Connect%%\" %u\nNoDisplay=true\nTerminal=false\n"
            "MimeType=x-scheme-handler/zdc;\n");
  // Only the value of the "zdc" line differs from the list written above; its place and the other
  // lines stay.
  const std::string list =
      "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
      "x-scheme-handler/zdc=zarn-connect-zdc.desktop\nx-scheme-handler/http=browser.desktop\n";
  EXPECT_EQ(Read(config + "/mimeapps.list"), list);
  // Registering again changes nothing.
  ASSERT_TRUE(RegisterAgentLinkScheme(*log, "/opt/Zarn $1/Zarn\"Connect%", data, config));
  EXPECT_EQ(Read(config + "/mimeapps.list"), list);

  // A fresh account gets the section of its own.
  const std::string fresh = dir.Join("fresh");
  ASSERT_TRUE(RegisterAgentLinkScheme(*log, "/usr/bin/ZarnConnect", fresh, fresh));
  EXPECT_EQ(Read(fresh + "/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/zdc=zarn-connect-zdc.desktop\n");
}

}  // namespace
}  // namespace zarn
