/*
 * Runs consume sessions against the real control and service, with a recording viewer at the far
 * end and a manual clock and runner, so time and posted tasks move only when a test says so. Make
 * publishes a batch and builds its session, Answer plays the viewer's chunk responses, and Settle
 * lets the file writer's thread and then the runner catch up. Tests compare the viewer's recorded
 * lines, the item states and the log. Refusals and aborts take effect within the call; whatever
 * depends on a stored chunk needs Settle first.
 */
#include "zarn/protocol/rtc/session/BulkTransferConsumeSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "win32/FilesSim.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/testing/BulkTransferViewer.h"

namespace zarn {
namespace {

using rtcproto::BulkTransferMesg;
using rtcproto::ControlPeer;
using ::testing::ElementsAre;
using Session = BulkTransferConsumeSession;

BulkResource Resource(const std::string& id, uint64_t size) {
  BulkResource r;
  r.set_resource_id(id);
  r.set_size(size);
  return r;
}

class BulkTransferConsumeSessionTest : public ::testing::Test {
 protected:
  // The control gets its runner before the service gets the control, because SetControl reads the
  // runner from it at once.
  BulkTransferConsumeSessionTest() {
    control_->SetRunner(&runner_);
    control_->SetControlStream(&viewer_);
    service_->SetControl(control_);
  }
  // Publishes through the control first: the service refuses to consume an id it has not seen
  // published. Each resource is to be stored as its id plus ".raw".
  std::shared_ptr<Session> Make(const std::vector<std::pair<std::string, uint64_t>>& resources,
                                Session::Config config = {}) {
    BulkTransferMesg publish = test::BulkPublish(resources);
    control_->OnBulkTransfer(publish);
    auto session = std::make_shared<Session>(log_, &runner_, publish.publisher().publish(),
                                             service_, config, dir_.path());
    for (const auto& [id, size] : resources) session->AddResource(Resource(id, size), id + ".raw");
    // Drops lines recorded so far, so a test sees only what its own steps cause.
    viewer_.Take();
    return session;
  }
  // Delivers one chunk as the viewer would, straight into the control's signal. The request id has
  // to be one the service sent, as in the "req" lines.
  void Answer(const std::string& id, uint64_t requestId, size_t length) {
    BulkTransferMesg m;
    auto* r = m.mutable_publisher()->mutable_chunk_response();
    r->set_resource_id(id);
    r->set_request_id(requestId);
    r->set_data(std::string(length, 'x'));
    control_->OnBulkTransfer(m);
  }
  // The order matters: the empty task returns once the writer's thread has got through earlier
  // work, and by then its reports wait on runner_, which the second line runs.
  void Settle() {
    BulkTransferFileDataWriter::IoRunner().RunSync([] {});
    runner_.RunUntilIdle();
  }
  // States come in resource-id order, not in the order of publishing.
  std::vector<int> States(const Session& s) {
    std::vector<int> states;
    for (const auto& item : s.GetItems()) states.push_back(item.state);
    return states;
  }

  test::ScopedLogCapture capture_;
  test::ScopedTempDir dir_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  // Lines "req <id> <request id>" and "done <id>".
  test::BulkTransferViewer viewer_{false};
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "rtc");
  std::shared_ptr<BulkTransferConsumerService> service_ =
      std::make_shared<BulkTransferConsumerService>(log_);
};

TEST_F(BulkTransferConsumeSessionTest, ItemsRunOneAtATimeInIdOrderAndFailuresStillComplete) {
  // Published as b, a but fetched as a, b, since the session walks a map sorted by id.
  auto session = Make({{"b", 10}, {"a", 5}});
  std::vector<int> finished;
  session->Finished.connect([&](int state) { finished.push_back(state); });
  session->StartNext();
  EXPECT_THAT(viewer_.Take(), ElementsAre("req a 0"));
  Answer("a", 0, 4);  // wrong length: item a fails, b starts
  EXPECT_THAT(viewer_.Take(), ElementsAre("done a", "req b 0"));
  Answer("b", 0, 10);
  Settle();
  EXPECT_THAT(viewer_.Take(), ElementsAre("done b"));
  EXPECT_THAT(States(*session), ElementsAre(Session::ItemFailed, Session::Done));
  // One failed item does not fail the session; it finishes once, as Completed.
  EXPECT_THAT(finished, ElementsAre(Session::Completed));
  EXPECT_EQ(std::filesystem::file_size(dir_.Join("b.raw")), 10u);
}

TEST_F(BulkTransferConsumeSessionTest, StallsOnlyAfterTheTimeoutWithoutProgress) {
  // Three chunks of 131072 bytes at pipeline depth 1, so each request waits until the chunk before
  // it is stored.
  auto session = Make({{"a", 3 * 131072}}, {TimeVal::FromSeconds(30), 1});
  session->StartNext();
  for (uint64_t id = 0; id < 2; ++id) {
    // Twice 29 s makes 58 s in all, well past the 30 s timeout; the session survives because each
    // answer restarts the timer.
    runner_.AdvanceMs(29000);
    Answer("a", id, 131072);
    Settle();
  }
  EXPECT_EQ(session->GetState(), Session::Running);
  viewer_.Take();
  // Now the full 30 s pass with the third chunk outstanding. The "done a" below comes from Finish,
  // which releases the running item.
  runner_.AdvanceMs(30000);
  EXPECT_EQ(session->GetState(), Session::Failed);
  EXPECT_TRUE(capture_->Contains("Stall timeout: trackedItems=1"));
  EXPECT_THAT(viewer_.Take(), ElementsAre("done a"));
  // A late answer changes nothing in the failed session.
  Answer("a", 2, 131072);
  Settle();
  EXPECT_EQ(session->GetState(), Session::Failed);
  // Finish leaves item states alone and has disconnected the session from the service, so the item
  // still reads Consuming.
  EXPECT_THAT(States(*session), ElementsAre(Session::Consuming));
}

TEST_F(BulkTransferConsumeSessionTest, UnsafeNamesAndOversizedResourcesFailTheirItems) {
  Session::Config config;
  // Of 100 bytes, a and b use none because their names are refused before the budget is charged; c
  // takes 95 and leaves 5, too few for d. Had a and b been charged, only 80 would be left and c
  // would be refused too.
  config.maxBytes = 100;
  auto session = Make({{"a", 10}, {"b", 10}, {"c", 95}, {"d", 10}}, config);
  // The escaping name is unique to this test's folder, so nothing else in the
  // parent folder can be mistaken for a write.
  const std::string escaping =
      "../" + std::filesystem::path(dir_.path()).filename().string() + "-escaped";
  // Adding the same ids again replaces the plain names that Make gave them.
  session->AddResource(Resource("a", 10), escaping);
  session->AddResource(Resource("b", 10), ".hidden");
  session->StartNext();
  // a and b are refused for their names, without a byte written; c is fetched.
  EXPECT_THAT(viewer_.Take(), ElementsAre("done a", "done b", "req c 0"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join(escaping)));
  Answer("c", 0, 95);
  Settle();
  // d would take the session past its budget.
  EXPECT_THAT(viewer_.Take(), ElementsAre("done c", "done d"));
  EXPECT_TRUE(capture_->Contains("Resource 'd' size=10 exceeds the session's limit of 100 bytes"));
  EXPECT_THAT(States(*session), ElementsAre(Session::ItemFailed, Session::ItemFailed, Session::Done,
                                            Session::ItemFailed));
  EXPECT_EQ(session->GetState(), Session::Completed);
}

TEST_F(BulkTransferConsumeSessionTest, MadeOutputDirectoryIsOwnerOnly) {
  BulkTransferMesg publish = test::BulkPublish({});
  Session session(log_, &runner_, publish.publisher().publish(), service_, {}, "");
  ASSERT_FALSE(session.OutputDirectory().empty());
  struct stat st {};
  ASSERT_EQ(::stat(session.OutputDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Ends the session so that it is not destroyed while running; the directory is kept by design,
  // so the test removes it.
  session.Finish(Session::Completed);
  std::filesystem::remove_all(session.OutputDirectory());

  // Without a temporary directory the session has none and fails rather than write at the root.
  win32::sim::SetTempPath("/" + std::string(300, 'x'));
  Session none(log_, &runner_, publish.publisher().publish(), service_, {}, "");
  win32::sim::SetTempPath("");
  EXPECT_TRUE(none.OutputDirectory().empty());
  // Fails even without items, because StartNext looks at the directory before it looks for a
  // pending item.
  none.StartNext();
  EXPECT_EQ(none.GetState(), Session::Failed);
  EXPECT_TRUE(capture_->Contains("No output directory for session"));
}

TEST_F(BulkTransferConsumeSessionTest, ManagerAbortsRunningSessionsAndUnregistersAll) {
  BulkTransferSessionManager manager(log_);
  std::vector<std::string> seen;
  manager.SessionRegistered.connect([&](uint64_t) { seen.push_back("registered"); });
  manager.SessionUnregistered.connect([&](uint64_t) { seen.push_back("unregistered"); });
  // Ended before it is registered, so the abort must leave its state as it is.
  auto done = Make({});
  done->Finish(Session::Completed);
  auto running = Make({{"a", 10}});
  running->StartNext();
  manager.RegisterSession(done);
  manager.RegisterSession(running);
  // The second registration is refused with a log line and no signal, hence only two "registered"
  // entries below.
  manager.RegisterSession(running);
  EXPECT_TRUE(capture_->Contains("Duplicate session registration: '" +
                                 std::to_string(running->Id()) + "'"));
  viewer_.Take();
  manager.AbortAllSessions();
  EXPECT_EQ(done->GetState(), Session::Completed);
  EXPECT_EQ(running->GetState(), Session::Failed);
  EXPECT_THAT(viewer_.Take(), ElementsAre("done a"));
  EXPECT_THAT(seen, ElementsAre("registered", "registered", "unregistered", "unregistered"));
}

// A viewer that withdraws a batch and publishes the next one writes against what the earlier
// batches of its session took, not against a fresh limit.
TEST_F(BulkTransferConsumeSessionTest, TheLimitCountsEveryBatchOfTheRemoteSession) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  BulkTransferSessionManager manager(log_);
  // The first batch charges 200 of the default 256 MiB. The withdrawal fails its item but gives
  // nothing back, so 56 MiB are left and the second 200 MiB are refused.
  auto first = Make({{"a", 200 * kMiB}});
  manager.RegisterSession(first);
  first->StartNext();
  // Two requests at once, from the default pipeline depth of 2.
  EXPECT_THAT(viewer_.Take(), ElementsAre("req a 0", "req a 1"));
  BulkTransferMesg withdraw;
  withdraw.mutable_publisher()->mutable_withdraw()->set_resource_id("a");
  control_->OnBulkTransfer(withdraw);
  Settle();
  EXPECT_EQ(first->GetState(), Session::Completed);

  auto second = Make({{"b", 200 * kMiB}});
  manager.RegisterSession(second);
  second->StartNext();
  // The refusal alone reaches the viewer; no chunk of b is requested.
  EXPECT_THAT(viewer_.Take(), ElementsAre("done b"));
  EXPECT_TRUE(capture_->Contains("Resource 'b' size=209715200 exceeds the session's limit of " +
                                 std::to_string(256 * kMiB) + " bytes"));
  EXPECT_EQ(second->GetState(), Session::Completed);
  EXPECT_THAT(States(*second), ElementsAre(Session::ItemFailed));

  // Completed files count as well, with the limit the manager was given.
  BulkTransferSessionManager small(log_, 100);
  auto done = Make({{"c", 60}});
  small.RegisterSession(done);
  done->StartNext();
  Answer("c", 0, 60);
  Settle();
  EXPECT_THAT(States(*done), ElementsAre(Session::Done));
  auto next = Make({{"d", 60}});
  small.RegisterSession(next);
  next->StartNext();
  EXPECT_THAT(States(*next), ElementsAre(Session::ItemFailed));
  EXPECT_TRUE(capture_->Contains("Resource 'd' size=60 exceeds the session's limit of 100 bytes"));
}

}  // namespace
}  // namespace zarn
