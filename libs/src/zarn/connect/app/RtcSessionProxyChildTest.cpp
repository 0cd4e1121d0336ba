// The session proxy server with a real child: the service's launcher starts a stand-in RTC session
// proxy through the process stand-in, and the two talk over a real pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "win32/ProcessesSim.h"
#include "win32/SimCore.h"
#include "win32/Windows.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/app/DesktopProxyLauncherWin.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/rtc/proxy/RtcSessionProxy_Server.h"
#include "zarn/protocol/rtc/proxy/RtcSessionsServer.h"
#include "zarn/protocol/rtc/proxy/testing/SessionsServerFixture.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RtcSessionProxyChild, LaunchedChildGetsItsConfigurationAndPayloadsOverARealPipe) {
  test::EnsureQtApplication();
  test::ScopedPipeDirectory pipes;
  win32::sim::ScopedSimRoot root;
  test::ScopedTempDir dir;
  const std::string recordPath = dir.Join("record.txt");
  ASSERT_EQ(::setenv("ZARN_RTC_PEER_RECORD", recordPath.c_str(), 1), 0);
  ASSERT_EQ(
      ::setenv("LSAN_OPTIONS", "print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS, 1), 0);

  LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  test::InMemoryConnectConfig config;
  test::FakeBridge lan;
  lan.info.kind = ConnectPeerBridge::BridgeInfo::kLan;
  DesktopProxyLauncherWin launcher(log, ZARN_RTC_PROXY_TEST_PEER);
  auto server = std::make_unique<RtcSessionsServer>(log, ThreadRunnerQt::Current(), &config,
                                                    std::vector<ConnectPeerBridge*>{&lan});
  server->SetLauncher(&launcher);

  const std::string offer = test::OfferPayload();
  lan.Deliver("p1", "c1", offer);
  lan.Deliver("p1", "c1", "second");
  ::unsetenv("ZARN_RTC_PEER_RECORD");
  ::unsetenv("LSAN_OPTIONS");
  ASSERT_EQ(server->SessionCount(), 1u);
  const std::string endpoint = server->FindSession("c1")->EndpointName();
  const auto launches = win32::sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].arguments,
            (std::vector<std::string>{ZARN_RTC_PROXY_TEST_PEER, "--rtcproxy", endpoint}));

  // The child's answer reaches the viewer through the bridge of the offer.
  ASSERT_TRUE(test::RunQtUntil([&] { return !lan.sent.empty(); }, 60000));
  EXPECT_EQ(lan.sent[0].peerId, "p1");
  EXPECT_EQ(lan.sent[0].connectionId, "c1");
  EXPECT_EQ(lan.sent[0].data, "answer-from-child");
  EXPECT_THAT(ReadLines(recordPath),
              ElementsAre("set_config id=c1 host_only=1",
                          "incomming_connect p1 c1 " + std::to_string(offer.size()),
                          "incomming_connect p1 c1 6"));

  // A third process gets nothing from that endpoint.
  LocalEndpointQt third(endpoint, false);
  auto client = third.CreateClient(log, ThreadRunnerQt::Current());
  std::shared_ptr<LocalPipe> thirdPipe;
  bool ended = false;
  size_t received = 0;
  client->ConnectFailed.connect([&] { ended = true; });
  client->Connected.connect([&](const std::shared_ptr<LocalPipe>& pipe) {
    thirdPipe = pipe;
    pipe->Closed.connect([&] { ended = true; });
    pipe->DataReceived.connect([&](const void*, size_t size) { received += size; });
    pipe->StartReading();
  });
  client->Connect(&third);
  ASSERT_TRUE(test::RunQtUntil([&] { return ended; }, 20000));
  EXPECT_EQ(received, 0u);

  // Ending the session closes the pipe, and the child exits.
  server.reset();
  const win32::HANDLE process = win32::OpenProcess(
      win32::SYNCHRONIZE | win32::PROCESS_QUERY_LIMITED_INFORMATION, win32::FALSE, launches[0].pid);
  ASSERT_NE(process, nullptr);
  test::RunQtUntil([&] { return win32::WaitForSingleObject(process, 0) == win32::WAIT_OBJECT_0; },
                   60000);
  ASSERT_EQ(win32::WaitForSingleObject(process, 60000), win32::WAIT_OBJECT_0);
  win32::CloseHandle(process);
  client.reset();
  thirdPipe.reset();
  test::DrainQtEvents();
}

}  // namespace
}  // namespace zarn
