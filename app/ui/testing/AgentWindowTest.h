#pragma once

// The agent's window connected to the service's real end of the agent pipe, for window tests.
#include <gtest/gtest.h>

#include <memory>

#include "MainWindow.h"
#include "testing/ServiceEnd.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/platform/win/SingleInstance.h"

namespace zarn::test {

class AgentWindowTest : public ::testing::Test {
 protected:
  // Started minimized, as at sign-in; the service's end holds the agent's pipe on return.
  void SetUp() override {
    window = std::make_unique<MainWindow>(
        log_, std::make_unique<zarn::LocalEndpointQt>(kPipe, false),
        std::make_unique<SingleInstance>("com_tevlo_zarn_agent_test"), true);
    window->AutoClient()->adapter()->Connect();
    ASSERT_TRUE(RunQtUntil([&] { return !service.agents.empty(); }));
  }
  void TearDown() override {
    window.reset();
    DrainQtEvents();
  }

  static constexpr char kPipe[] = "com_tevlo_zarn_connect_agent_service";
  ScopedPipeDirectory pipes_;
  ScopedLogCapture logs;
  zarn::LogComponentPtr log_ = zarn::Logger::Instance()->CreateComponent("test", {});
  ServiceEnd service{kPipe};
  std::unique_ptr<MainWindow> window;
};

}  // namespace zarn::test
