#include "zarn/net/ConnectEventReporter.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/CloudServer.h"
#include "zarn/net/core/testing/StandInCloud.h"
#include "win32/EventLogSim.h"
#include "zarn/base/HostName.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/net/SystemLoggerWin.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

namespace zarn {
namespace {

using Event = ConnectEventReporter::Event;
using QueuedEvent = ConnectEventReporter::QueuedEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Upper bound for waiting on deliveries; a run that works ends sooner, and reaching it fails the
// test.
const TimeVal kWait = TimeVal::FromSeconds(20);
const std::chrono::milliseconds kServerWait(20000);
const char kSource[] = "Zarn Rezuziv Irizora";

connect::ConnectServerMesgPeerInfo Profile(const std::string& email, const std::string& ip) {
  connect::ConnectServerMesgPeerInfo profile;
  profile.set_email(email);
  profile.set_ip_address(ip);
  profile.set_avatar_url("https://avatars.example.com/u/123456789?size=128");
  profile.set_first_name("Alexandra");
  profile.set_last_name("Montgomery-Fitzgerald");
  profile.set_team_name("Operations and Infrastructure Support");
  return profile;
}

// A cloud viewer as the connect server records one: ids of realistic length, a full profile.
ConnectionEventSource CloudViewer(int n, const connect::ConnectServerMesgPeerInfo* profile) {
  // The number is padded to 12 digits, so the ids for different n differ but have equal length,
  // which the file layout test relies on for equal record sizes.
  ConnectionEventSource source;
  source.connectionId = fmt::format("3f2a9c1e-7b4d-4e8a-9c0f-{:012d}", n);
  source.tunnelId = fmt::format("tunnel-8d1e5b7a-2c4f-4a9e-b3d6-{:012d}", n);
  source.peerId = fmt::format("peer-0b6c2e9f-5a3d-4f1b-8e7c-{:012d}", n);
  source.kind = ViewerConnectionKind::Cloud;
  // Only the pointer is stored here, so the profile must outlive the source; null is accepted when
  // just the ids are wanted.
  source.profile = profile;
  return source;
}

// Tunnel and peer ids derive from the connection id: "c9" gives "t-c9" and "p-c9". No profile is
// set, so the address comes from directIpAddress alone.
ConnectionEventSource DirectViewer(const std::string& id, const std::string& ip) {
  ConnectionEventSource source;
  source.connectionId = id;
  source.tunnelId = "t-" + id;
  source.peerId = "p-" + id;
  source.kind = ViewerConnectionKind::Direct;
  source.directIpAddress = ip;
  return source;
}

std::vector<std::string> Ids(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.header().event_id());
  return ids;
}

std::vector<std::string> Ids(const std::deque<QueuedEvent>& queue) {
  std::vector<std::string> ids;
  for (const auto& q : queue) ids.push_back(q.event.header().event_id());
  return ids;
}

// A missing file also reads as an empty string, so comparing with "" shows that nothing is stored,
// not that the file exists.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pins the exact event-log text per event kind, including the spelling "Incomming". Empty reasons
// and users keep their label, the user of an anonymous success is left out, and an unknown viewer
// kind or an event without content gives no text.
TEST(ConnectEventReporterTexts, EachKindHasItsEventLogText) {
  auto profile = Profile("viewer@zarn.test", "203.0.113.7");
  const auto cloud = CloudViewer(1, &profile);
  const auto direct = DirectViewer("c9", "192.0.2.44");
  ConnectionEventSource other = direct;
  other.kind = ViewerConnectionKind::Other;
  const std::string cid = cloud.connectionId, tid = cloud.tunnelId, pid = cloud.peerId;

  const struct {
    Event event;
    std::string text;
  } cases[] = {
      {MakeAuthFailedEvent(cloud, Event::LocalAuth, "Bad password", "1326", "bob"),
       "Authentication Failed: ConnectionID:" + cid + ", Type:Local, Reason:Bad password"},
      {MakeAuthFailedEvent(cloud, Event::InteractiveAuth, "Denied", "", ""),
       "Authentication Failed: ConnectionID:" + cid + ", Type:Interactive, Reason:Denied"},
      {MakeAuthFailedEvent(cloud, Event::Anonymous, "", "", ""),
       "Authentication Failed: ConnectionID:" + cid + ", Type:Anonymous, Reason:"},
      {MakeAuthSucceededEvent(direct, Event::LocalAuth, "ZARN-PC\\bob"),
       "Authentication Succeeded: ConnectionID:c9, Type:Local, LocalUser:ZARN-PC\\bob"},
      {MakeAuthSucceededEvent(direct, Event::Anonymous, "ignored"),
       "Authentication Succeeded: ConnectionID:c9, Type:Anonymous, LocalUser:"},
      {MakeConnectionClosedEvent(cloud),
       "Connection closed: ConnectionID:" + cid + ", PeerID:" + pid},
      {MakeConnectionRequestEvent(cloud),
       "Incomming Connection Request: Type:Cloud, ConnectionID:" + cid + ", PeerID:" + pid +
           ", Email:viewer@zarn.test, IP:203.0.113.7"},
      {MakeConnectionRequestEvent(direct),
       "Incomming Connection Request: Type:DirectIP, ConnectionID:c9, IP:192.0.2.44"},
      {MakeConnectionEstablishedEvent(cloud),
       "Incomming Connection Established: Type:Cloud, ConnectionID:" + cid + ", TunnelID:" + tid +
           ", PeerID:" + pid + ", Email:viewer@zarn.test, IP:203.0.113.7"},
      {MakeConnectionEstablishedEvent(direct),
       "Incomming Connection Established: Type:DirectIP, ConnectionID:c9, TunnelID:t-c9, "
       "IP:192.0.2.44"},
      {MakeConnectionRequestEvent(other), ""},
      {MakeConnectionEstablishedEvent(other), ""},
      {Event(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectEventReporter::SystemLogEvent(c.event), c.text);

  // Should an event carry several kinds, the established text comes last and wins; a request
  // of no known type leaves the earlier text.
  Event mixed = MakeConnectionClosedEvent(direct);
  *mixed.mutable_connection_request() = MakeIncomingConnection(other);
  // The request inside has kind Other and yields no text, so the closed text set before it must
  // survive.
  EXPECT_EQ(ConnectEventReporter::SystemLogEvent(mixed),
            "Connection closed: ConnectionID:c9, PeerID:p-c9");
  *mixed.mutable_connection_established() = MakeIncomingConnection(direct);
  EXPECT_THAT(ConnectEventReporter::SystemLogEvent(mixed),
              ::testing::StartsWith("Incomming Connection Established: Type:DirectIP"));
}

// Stands in for the signalling connection. The reporter may ask from a thread other than the
// test's, hence the atomic flag and the token list that is copied out under the lock.
class FakeSignalling : public ConnectEventReporter::Signalling {
 public:
  bool IsConnected() override { return connected.load(); }
  ConnectTokens GetAuthTokens() override {
    std::lock_guard lock(mutex);
    return tokens;
  }
  void SetTokens(std::vector<ConnectToken> list) {
    std::lock_guard lock(mutex);
    tokens.tokens = std::move(list);
  }

  std::atomic<bool> connected{false};
  std::mutex mutex;
  ConnectTokens tokens;  // guarded by mutex
};

class ConnectEventReporterTest : public ::testing::Test {
 protected:
  ConnectEventReporterTest() {
    HttpRequest::SetGlobalProxy(ProxyInfo{});
    const cloud::sim::Endpoints ep = server_.Start();
    // The endpoints are process-wide too; the previous ones are kept so that the destructor can
    // put them back.
    saved_ = test::UseStandInCloud(ep);
    const auto device = server_.EnrolDevice();
    deviceToken_ = ConnectToken("", server_.DeviceToken(device), "", "", "", "", TimeVal());
    // The user token comes first on purpose: a reporter that simply took the first token would not
    // be using the device's.
    signalling_.SetTokens(
        {ConnectToken("someone@zarn.test", "user-token", "", "", "", "", {}), deviceToken_});
    // The tests search the captured log for messages of the "events" component, so its level is
    // lowered to Trace to let them all through.
    Logger::Instance()->ApplyRegexRules({{std::regex("events"), Logger::Trace}});
  }
  ~ConnectEventReporterTest() override {
    // The reporter goes first because it holds pointers to the signalling fake and the sink and
    // calls Now() on this fixture; the server is stopped only when nothing can send to it any
    // more.
    reporter_.reset();
    Logger::Instance()->ApplyRegexRules({});
    CloudEnvironmentConfig::Instance().SetEndpointsForTesting(saved_);
    server_.Stop();
  }

  void Start(bool deliver = true) {
    reporter_ = std::make_unique<ConnectEventReporter>(log_, queuePath_, &signalling_,
                                                       [this] { return Now(); });
    reporter_->SetSystemLogger(&sink_);
    reporter_->SetDeliverCloudReports(deliver);
    // Waits for the tasks posted during start-up, so that a queue file already on disk is loaded
    // before the test looks at the queue.
    reporter_->FlushForTesting();
  }
  void Restart(bool deliver = true) {
    // Without this reset, make_unique would build the new reporter while the old one still lived,
    // and both would use the same queue file.
    reporter_.reset();
    Start(deliver);
  }
  // Every task posted so far has run and every delivery has been answered and handled.
  void Settle() {
    // The first flush runs the tasks that start deliveries, the wait lets the answers arrive, and
    // the second flush runs the tasks that apply those answers to the queue and the file.
    reporter_->FlushForTesting();
    ASSERT_TRUE(reporter_->WaitForDeliveriesForTesting(kWait));
    reporter_->FlushForTesting();
  }
  void SignOn() {
    // Set before the callback, so that the pass started by the sign-on already sees a live
    // connection.
    signalling_.connected = true;
    reporter_->OnSignedOn();
    Settle();
  }
  // Returns before the event is handled; follow it with FlushForTesting, or with Settle when a
  // delivery is expected.
  void Record(int n) { reporter_->AddEvent(MakeConnectionRequestEvent(CloudViewer(n, &profile_))); }

  TimeVal Now() const { return TimeVal::FromMicroseconds(wallUs_.load()); }
  void AdvanceWall(const TimeVal& by) { wallUs_ += by.TotalMicroseconds(); }
  // Events from all requests so far in order of arrival, not just those of the last one.
  std::vector<Event> Sent() { return server_.Rest().Events(); }
  size_t Requests() { return server_.Rest().Requests().size(); }
  // Reads through the reporter's own reader. A failed read marks the test as failed but still
  // returns whatever was collected.
  std::deque<QueuedEvent> Stored(const std::string& path) {
    std::deque<QueuedEvent> queue;
    EXPECT_TRUE(ConnectEventReporter::ReadQueueFile(*log_, path, queue)) << path;
    return queue;
  }

  // Members are built in this order and destroyed in reverse, so the simulated root, the directory
  // and the log capture outlive everything below them. The two paths depend on it as well:
  // queuePath_ needs dir_, and stagingPath_ needs queuePath_.
  win32::sim::ScopedSimRoot simRoot_;
  test::ScopedTempDir dir_;
  test::ScopedLogCapture capture_;
  cloud::sim::CloudServer server_{cloud::sim::CloudOptions{}};
  CloudEnvironmentConfig::Endpoints saved_;
  ConnectToken deviceToken_;
  FakeSignalling signalling_;
  // Microseconds since the epoch: 1765000000 s plus 123456 us. The last three digits are below a
  // millisecond and are lost when a time passes through the queue file.
  std::atomic<uint64_t> wallUs_{1765000000123456};
  SystemLoggerWin sink_{SystemLoggerWin::kConnectSource, SystemLoggerWin::kConnectEventId};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  const std::string queuePath_ = dir_.Join("events.log");
  const std::string stagingPath_ = queuePath_ + ".stage";
  // The non-ASCII letters check that UTF-8 from the profile reaches the event log as proper
  // UTF-16.
  connect::ConnectServerMesgPeerInfo profile_ = Profile("jürgen.groß@zarn.test", "198.51.100.23");
  std::unique_ptr<ConnectEventReporter> reporter_;
};

TEST_F(ConnectEventReporterTest, RecordingStampsACopyAndWritesTheEventLogWhateverTheDelivery) {
  Start(/*deliver=*/false);
  int recorded = 0;
  reporter_->EventRecorded.connect([&](const Event&) { ++recorded; });
  // Signed on, so the absence of requests below is due to delivery being off and not to a missing
  // connection.
  signalling_.connected = true;
  Event request = MakeConnectionRequestEvent(CloudViewer(1, &profile_));
  // An id set by the caller must be replaced in the stamped copy, while the caller's own event
  // stays byte for byte the same.
  request.mutable_header()->set_event_id("caller");
  const Event original = request;
  reporter_->AddEvent(request);
  reporter_->FlushForTesting();

  EXPECT_EQ(request.SerializeAsString(), original.SerializeAsString());
  EXPECT_EQ(recorded, 0);
  EXPECT_THAT(reporter_->QueueForTesting(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(queuePath_));
  EXPECT_EQ(Requests(), 0u);
  const auto logged = win32::sim::Events(kSource);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].eventId, 0x40000000u);
  EXPECT_EQ(logged[0].strings,
            std::vector<std::u16string>{
                u"Incomming Connection Request: Type:Cloud, ConnectionID:"
                u"3f2a9c1e-7b4d-4e8a-9c0f-000000000001, PeerID:peer-0b6c2e9f-5a3d-4f1b-8e7c-"
                u"000000000001, Email:jürgen.groß@zarn.test, IP:198.51.100.23"});

  // With delivery on, the stamped copies go out: two in the same millisecond get their own ids.
  signalling_.connected = false;
  std::vector<Event> stamped;
  reporter_->EventRecorded.connect([&](const Event& e) { stamped.push_back(e); });
  reporter_->SetDeliverCloudReports(true);
  reporter_->FlushForTesting();
  reporter_->AddEvent(request);
  reporter_->AddEvent(MakeConnectionClosedEvent(DirectViewer("c2", "192.0.2.9")));
  reporter_->FlushForTesting();
  ASSERT_EQ(stamped.size(), 2u);
  for (const auto& e : stamped) {
    // The wall clock has not moved between the two events, so both carry the same time and only
    // the random-looking id can tell them apart.
    EXPECT_EQ(e.header().time_ms(), Now().ToMilliseconds());
    EXPECT_TRUE(std::regex_match(e.header().event_id(), std::regex("[0-9a-f]{8}")));
    EXPECT_EQ(e.header().host_name(), GetHostNameNoBlockCached());
  }
  EXPECT_NE(stamped[0].header().event_id(), stamped[1].header().event_id());
  EXPECT_EQ(stamped[1].connection_closed().connection().direct_connection_info().ip_address(),
            "192.0.2.9");
  EXPECT_FALSE(stamped[1].connection_closed().connection().has_peer_info());

  // Signed off: queued as due at once, nothing sent.
  const auto queue = reporter_->QueueForTesting();
  EXPECT_THAT(Ids(queue),
              ElementsAre(stamped[0].header().event_id(), stamped[1].header().event_id()));
  EXPECT_EQ(queue[0].backoff, TimeVal());
  EXPECT_EQ(queue[0].nextAttempt, Now());
  // 7776000 s is 90 days, counted from the moment of recording.
  EXPECT_EQ(queue[0].expiry, Now() + TimeVal::FromSeconds(7776000));
  EXPECT_EQ(Requests(), 0u);
  // One entry from the event recorded with delivery off and two from those recorded since.
  EXPECT_EQ(win32::sim::Events(kSource).size(), 3u);

  // With no system logger the event is still accepted, but the event log stays at three entries.
  reporter_->SetSystemLogger(nullptr);
  reporter_->AddEvent(request);
  reporter_->FlushForTesting();
  EXPECT_EQ(win32::sim::Events(kSource).size(), 3u);
}

TEST_F(ConnectEventReporterTest, SignedOnEventIsSentAtOnceAndLeavesTheQueueOnlyWhenAcknowledged) {
  // The server takes the events but acknowledges none, so a successful upload alone must not
  // remove them.
  server_.Rest().SetAckPolicy(cloud::sim::AckPolicy::None);
  Start();
  SignOn();
  Record(1);
  Settle();

  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Requests(), 1u);
  auto queue = reporter_->QueueForTesting();
  ASSERT_EQ(queue.size(), 1u);
  const std::string id = queue[0].event.header().event_id();
  EXPECT_EQ(sent[0].header().event_id(), id);
  // The entry stays queued after sending, with its first backoff of 900 s already applied and
  // saved.
  EXPECT_EQ(queue[0].backoff, TimeVal::FromSeconds(900));
  EXPECT_EQ(queue[0].nextAttempt, Now() + TimeVal::FromSeconds(900));
  EXPECT_THAT(Ids(Stored(queuePath_)), ElementsAre(id));

  // Not due yet: a sign-on sends nothing.
  SignOn();
  EXPECT_EQ(Requests(), 1u);

  server_.Rest().SetAckPolicy(cloud::sim::AckPolicy::All);
  // Exactly the backoff: an entry whose next attempt equals the current time counts as due.
  AdvanceWall(TimeVal::FromSeconds(900));
  SignOn();
  EXPECT_EQ(Requests(), 2u);
  EXPECT_THAT(reporter_->QueueForTesting(), IsEmpty());
  EXPECT_EQ(FileBytes(queuePath_), "");
  EXPECT_FALSE(std::filesystem::exists(stagingPath_));
  EXPECT_TRUE(capture_->Contains("Got ack for event: " + id));
}

TEST_F(ConnectEventReporterTest, RetryPassSendsDueEntriesEightAtATimeWithDoublingBackoff) {
  server_.Rest().SetAckPolicy(cloud::sim::AckPolicy::None);
  Start();
  // Recorded while signed off, so all 20 pile up, due at once, and nothing is sent yet.
  for (int i = 0; i < 20; ++i) Record(i);
  reporter_->FlushForTesting();
  const auto queued = reporter_->QueueForTesting();
  ASSERT_EQ(queued.size(), 20u);
  const std::vector<std::string> all = Ids(queued);
  const TimeVal queuedAt = Now();
  EXPECT_EQ(Requests(), 0u);

  // Moves the clock away from the recording time, so that entries a pass touched (now + 900 s) can
  // be told from the untouched ones (still queuedAt).
  AdvanceWall(TimeVal::FromSeconds(10));
  SignOn();
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(Ids(Sent()), std::vector<std::string>(all.begin(), all.begin() + 8));
  auto queue = reporter_->QueueForTesting();
  for (size_t i = 0; i < 20; ++i) {
    if (i < 8) {
      EXPECT_EQ(queue[i].backoff, TimeVal::FromSeconds(900)) << i;
      EXPECT_EQ(queue[i].nextAttempt, Now() + TimeVal::FromSeconds(900)) << i;
    } else {
      EXPECT_EQ(queue[i].backoff, TimeVal()) << i;
      EXPECT_EQ(queue[i].nextAttempt, queuedAt) << i;
    }
  }
  EXPECT_EQ(Ids(Stored(queuePath_)), all);

  SignOn();
  SignOn();
  // One pass per sign-on: 8, 8 and the remaining 4 events make three requests for 20 entries.
  EXPECT_EQ(Requests(), 3u);
  EXPECT_EQ(Ids(Sent()), all);
  SignOn();  // nothing due: no request
  EXPECT_EQ(Requests(), 3u);

  std::vector<uint64_t> backoffs;
  // The first entry already has a backoff of 900 s. Waiting 900 s makes it due and doubles it to
  // 1800 s; waiting 1800 s doubles it to 3600 s.
  for (uint64_t wait : {900, 1800}) {
    AdvanceWall(TimeVal::FromSeconds(wait));
    SignOn();
    backoffs.push_back(reporter_->QueueForTesting()[0].backoff.seconds);
  }
  EXPECT_THAT(backoffs, ElementsAre(1800, 3600));
}

TEST_F(ConnectEventReporterTest, RetryPassTrimsToTheNewest2048AndDropsExpiredEntries) {
  wallUs_ = 1765000000123000;  // the file keeps milliseconds
  std::deque<QueuedEvent> seeded;
  // The entries carry only an id, around 40 bytes each on disk, so 2050 of them stay well below
  // the file's size limit and only the count limit comes into play.
  for (int i = 0; i < 2050; ++i) {
    QueuedEvent q;
    q.expiry = Now() + TimeVal::FromSeconds(60);
    q.nextAttempt = Now() + TimeVal::FromSeconds(60);
    q.event.mutable_header()->set_event_id(fmt::format("{:08x}", i));
    seeded.push_back(q);
  }
  // Of the entries that survive, only this one is due. Its backoff would double to 20000000 s and
  // is held at the ceiling of 15552000 s, which is 180 days.
  seeded[2].nextAttempt = Now();
  seeded[2].backoff = TimeVal::FromSeconds(10000000);
  // One millisecond in the past, the smallest step the file can keep; entry 6 sits exactly on the
  // limit and must survive.
  seeded[5].expiry = TimeVal::FromMicroseconds(Now().TotalMicroseconds() - 1000);
  seeded[6].expiry = Now();
  ASSERT_TRUE(ConnectEventReporter::WriteQueueFile(*log_, queuePath_, seeded));
  server_.Rest().SetAckPolicy(cloud::sim::AckPolicy::None);
  Start();
  // Loading does not trim; that is left to the first pass.
  EXPECT_EQ(reporter_->QueueForTesting().size(), 2050u);

  SignOn();
  EXPECT_TRUE(capture_->Contains("Too many queued events events. Removing old events"));
  const auto queue = reporter_->QueueForTesting();
  // 2050 less the two oldest (ids 0 and 1) is 2048, less the expired entry 5 is 2047. What remains
  // starts 2, 3, 4, 6, which puts id 6 at index 3.
  ASSERT_EQ(queue.size(), 2047u);
  EXPECT_EQ(queue[0].event.header().event_id(), "00000002");
  EXPECT_EQ(queue[0].backoff, TimeVal::FromSeconds(15552000));
  EXPECT_EQ(queue[3].event.header().event_id(), "00000006");  // expires this very moment
  EXPECT_EQ(queue.back().event.header().event_id(), fmt::format("{:08x}", 2049));
  EXPECT_EQ(Stored(queuePath_).size(), 2047u);

  // 90 days on, the first pass drops every entry.
  AdvanceWall(TimeVal::FromSeconds(7776001));
  SignOn();
  EXPECT_THAT(reporter_->QueueForTesting(), IsEmpty());
}

TEST_F(ConnectEventReporterTest, TurningDeliveryOffEmptiesTheQueueAndItsFile) {
  Start();
  for (int i = 0; i < 5; ++i) Record(i);
  reporter_->FlushForTesting();
  EXPECT_EQ(Stored(queuePath_).size(), 5u);
  struct stat info {};
  ASSERT_EQ(::stat(queuePath_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // viewers' e-mails and addresses

  reporter_->SetDeliverCloudReports(false);
  // The repeated call changes nothing: the removal is logged once, as the count below checks.
  reporter_->SetDeliverCloudReports(false);
  reporter_->FlushForTesting();
  EXPECT_THAT(reporter_->QueueForTesting(), IsEmpty());
  EXPECT_EQ(FileBytes(queuePath_), "");
  const auto lines = capture_->Messages("events");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Removing undelivered") == 0; }),
            1);
  EXPECT_TRUE(capture_->Contains("Removing undelivered events: 5 events"));
}

TEST_F(ConnectEventReporterTest, NoDeviceTokenOrAFailedUploadKeepsEntriesQueued) {
  // Only a user token is on offer, which is not enough to upload: no request is made and the event
  // stays queued.
  signalling_.SetTokens({ConnectToken("someone@zarn.test", "user-token", "", "", "", "", {})});
  Start();
  SignOn();
  Record(1);
  Settle();
  EXPECT_EQ(Requests(), 0u);
  ASSERT_EQ(reporter_->QueueForTesting().size(), 1u);

  signalling_.SetTokens({deviceToken_});
  cloud::sim::RestScript failure;
  failure.status = 500;
  failure.body = "{}";
  server_.Rest().Script("/v1/connect/events", failure);
  // Moves past the first backoff, so the entry is due whether or not the attempt without a device
  // token counted as one.
  AdvanceWall(TimeVal::FromSeconds(900));
  SignOn();
  EXPECT_EQ(Requests(), 1u);
  EXPECT_TRUE(
      capture_->Contains("Failed to upload events: Code: 0, Error: , HttpStatus: 500, Resp: {}"))
      << ::testing::PrintToString(capture_->Messages("events"));
  EXPECT_EQ(reporter_->QueueForTesting().size(), 1u);
}

TEST_F(ConnectEventReporterTest, FailedSavesAndUnencodableEventsAreLogged) {
  // The directory is never created, so opening the staging file fails and with it the save.
  const std::string missingDir = dir_.Join("gone");
  reporter_ = std::make_unique<ConnectEventReporter>(log_, missingDir + "/events.log", &signalling_,
                                                     [this] { return Now(); });
  reporter_->SetDeliverCloudReports(true);
  reporter_->FlushForTesting();
  Record(1);
  reporter_->FlushForTesting();
  EXPECT_TRUE(capture_->Contains("Could not open queued events staging path: " + missingDir +
                                 "/events.log.stage"));
  EXPECT_TRUE(capture_->Contains("Could not write stating queued events"));
  EXPECT_EQ(reporter_->QueueForTesting().size(), 1u);  // kept in memory for the next save

  // An event too large to send is kept out of a file that could not be read back.
  Restart();
  SignOn();
  // The reason text alone is 3 MiB. The event is dropped from the queue instead of being retried,
  // so it cannot block later ones.
  reporter_->AddLocalAuthFailedEvent("c1", std::string(3 * 1024 * 1024, 'r'), "", "bob",
                                     DirectViewer("c1", "192.0.2.1"));
  Settle();
  EXPECT_TRUE(capture_->Contains("Could not add device events"));
  EXPECT_EQ(Requests(), 0u);
  EXPECT_THAT(reporter_->QueueForTesting(), IsEmpty());
  EXPECT_EQ(FileBytes(queuePath_), "");
}

TEST_F(ConnectEventReporterTest, QueueFileLayoutAndCutShortRecords) {
  std::deque<QueuedEvent> queue(3);
  for (size_t i = 0; i < queue.size(); ++i) {
    // The microseconds are chosen to show truncation: 123456 us is stored as 123 ms, and 999999 us
    // below as 999 ms, not rounded up to the next second.
    queue[i].expiry = TimeVal(1765000000 + i, 123456);
    queue[i].nextAttempt = TimeVal(1765000100, 999999);
    queue[i].backoff = TimeVal(900, 0);
    queue[i].event = MakeConnectionRequestEvent(CloudViewer(static_cast<int>(i), &profile_));
    queue[i].event.mutable_header()->set_event_id(fmt::format("0000000{}", i));
  }
  ASSERT_TRUE(ConnectEventReporter::WriteQueueFile(*log_, queuePath_, queue));
  const std::string bytes = FileBytes(queuePath_);
  const auto le64 = [](uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  // A record starts with expiry, next attempt and backoff, each as 8 little-endian bytes of
  // milliseconds; 900 s becomes 900000.
  EXPECT_EQ(bytes.substr(0, 24), le64(1765000000123) + le64(1765000100999) + le64(900000));
  const std::string body = queue[0].event.SerializeAsString();
  // Within these bounds the protobuf varint length takes exactly two bytes, low seven bits first
  // with the top bit set. A length of 300 would be 0xAC 0x02.
  ASSERT_GE(body.size(), 128u);
  ASSERT_LT(body.size(), 16384u);
  const std::string prefix = {static_cast<char>(0x80 | (body.size() & 0x7f)),
                              static_cast<char>(body.size() >> 7)};
  EXPECT_EQ(bytes.substr(24, 2), prefix);
  EXPECT_EQ(bytes.substr(26, body.size()), body);

  auto read = Stored(queuePath_);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].expiry, TimeVal(1765000002, 123000));
  EXPECT_EQ(read[2].event.SerializeAsString(), queue[2].event.SerializeAsString());

  // A last record cut short anywhere keeps the records before it.
  const size_t record = 26 + body.size();
  // The cuts fall in the last byte of the body, four bytes into the body, inside the second time
  // and inside the first time.
  for (size_t cut : {bytes.size() - 1, 2 * record + 30, 2 * record + 10, 2 * record + 3}) {
    std::ofstream(queuePath_, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
    EXPECT_EQ(Ids(Stored(queuePath_)), (std::vector<std::string>{"00000000", "00000001"})) << cut;
  }
  // A body that does not parse ends the read there.
  std::string broken = bytes;
  // Spoils the first two bytes of the second record's body and leaves its length intact. The third
  // record is whole, yet it is not reached, so only the first id comes back.
  broken.replace(record + 26, 2, "\x0a\x7f");
  std::ofstream(queuePath_, std::ios::binary | std::ios::trunc) << broken;
  EXPECT_EQ(Ids(Stored(queuePath_)), std::vector<std::string>{"00000000"});
  EXPECT_TRUE(capture_->Contains("Unable to parse message from stream - skipping"));
}

TEST_F(ConnectEventReporterTest, LoadingFallsBackToTheStagingFile) {
  std::deque<QueuedEvent> staged(2);
  staged[0].event.mutable_header()->set_event_id("aaaaaaaa");
  staged[1].event.mutable_header()->set_event_id("bbbbbbbb");
  // Only the staging file exists, as if a save had stopped after the old queue file was removed
  // and before the new one took its place.
  ASSERT_TRUE(ConnectEventReporter::WriteQueueFile(*log_, stagingPath_, staged));
  Start();
  EXPECT_THAT(Ids(reporter_->QueueForTesting()), ElementsAre("aaaaaaaa", "bbbbbbbb"));

  Record(1);
  reporter_->FlushForTesting();
  // Error 2 is ENOENT: there was no queue file to remove. That is logged but does not stop the
  // save, which moves the staging file into place.
  EXPECT_TRUE(capture_->Contains("Unklink failed: 2 - " + queuePath_));
  EXPECT_EQ(Stored(queuePath_).size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(stagingPath_));

  // A queue file over 256 KiB is unreadable: the staging file stands in for it.
  std::ofstream(queuePath_, std::ios::binary | std::ios::trunc) << std::string(262145, '\0');
  ASSERT_TRUE(ConnectEventReporter::WriteQueueFile(*log_, stagingPath_, staged));
  Restart();
  EXPECT_THAT(Ids(reporter_->QueueForTesting()), ElementsAre("aaaaaaaa", "bbbbbbbb"));
}

TEST_F(ConnectEventReporterTest, AFullQueueSurvivesARestartNewestFirst) {
  Start();
  // The count limit of 2048 is not exceeded, so only the size limit can remove entries. Bodies of
  // at least 128 bytes plus 26 bytes of framing already make 2048 * 154 = 315392 bytes, more than
  // the 262144 allowed.
  for (int i = 0; i < 2048; ++i) Record(i);
  reporter_->FlushForTesting();
  const auto saved = reporter_->QueueForTesting();
  ASSERT_FALSE(saved.empty());
  EXPECT_LT(saved.size(), 2048u);  // realistic events: 2048 of them do not fit in 256 KiB
  EXPECT_LE(std::filesystem::file_size(queuePath_), 262144u);
  EXPECT_TRUE(capture_->Contains("Queued events exceed 262144 bytes. Removing 1 old events"));

  Restart();
  const auto loaded = reporter_->QueueForTesting();
  ASSERT_EQ(loaded.size(), saved.size());
  EXPECT_EQ(Ids(loaded), Ids(saved));
  // Number 2047 was recorded last, so finding it at the back shows that the oldest entries were
  // the ones given up. The id does not depend on the profile, hence the null.
  EXPECT_EQ(loaded.back().event.connection_request().connection_id(),
            CloudViewer(2047, nullptr).connectionId);
}

TEST_F(ConnectEventReporterTest, WhileSignedOnAPassRunsAboutHourly) {
  // Drives the reporter's timers, while wallUs_ decides which entries are due; the two are
  // independent, so the test advances both.
  test::ManualClock clock;
  server_.Rest().SetAckPolicy(cloud::sim::AckPolicy::None);
  Start();
  SignOn();
  Record(1);
  Settle();
  ASSERT_EQ(Requests(), 1u);

  // The first hourly pass comes an hour after the sign-on, later ones up to 15 min later still.
  for (size_t pass = 2; pass <= 3; ++pass) {
    // Longer than the entry's backoff each time (900 s, then 1800 s), so every pass finds it due
    // and shows up as one more request.
    AdvanceWall(TimeVal::FromSeconds(4500));
    clock.Advance(TimeVal::FromSeconds(pass == 2 ? 3600 : 4500));
    Settle();
    EXPECT_EQ(Requests(), pass);
  }

  // Signed off, the poller goes idle until the next sign-on.
  signalling_.connected = false;
  for (int i = 0; i < 3; ++i) {
    // Far beyond the 3600 s backoff reached by now: the entry is due, so the lack of requests can
    // only come from being signed off.
    AdvanceWall(TimeVal::FromSeconds(20000));
    clock.Advance(TimeVal::FromSeconds(4500));
    Settle();
  }
  EXPECT_EQ(Requests(), 3u);
  SignOn();
  EXPECT_EQ(Requests(), 4u);
}

}  // namespace
}  // namespace zarn
