/*
 * Drives the watermark extension from the encoded policy setting to the Qt windows on two made-up
 * screens, with in-memory settings, a simulated Windows and captured logs in place of the real
 * ones. The test thread is the Qt main thread, so overlay work posted by the extension waits until
 * a test pumps the event queue; a check on windows made before pumping would see the old state.
 * Except in the test with its own thread, the test thread also plays the rtc thread. When a test
 * is over, the fixture expects no watermark window to be left, which catches overlays that outlive
 * their owner.
 */
#include "zarn/protocol/rtc/session/watermark/RtcDisplayWatermark.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "win32/AccountsSim.h"
#include "win32/Processes.h"
#include "win32/Sessions.h"
#include "zarn/base/Base64.h"
#include "zarn/base/HostName.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/display/DisplayWatermarkManagerQt.h"
#include "zarn/display/ScreenGeometry.h"

namespace zarn {
namespace {

// The windows behind the extension's overlays: this program installs the widgets itself.
DisplayWatermarkManagerQt* Manager(const RtcDisplayWatermark& watermark) {
  // The cast is unchecked and rests on the installed overlays being of this type. A null manager
  // stays null, so callers can test the result. The pointer is borrowed from the watermark and
  // must not be kept across UpdateWatermark or the watermark's destruction.
  return static_cast<DisplayWatermarkManagerQt*>(watermark.GetManager().get());
}

using Policy = connect::ConnectDeviceConfig_WatermarkConfig;

// Runs what was posted to the main thread, then the deferred deletions.
void RunMainTasks() {
  // Several rounds, because a task that runs may post another.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  // Without a running event loop processEvents leaves deleteLater requests queued, so widgets
  // given up would still be counted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Pumps first, so that windows whose creation or deletion is still queued are settled before the
// count. Hidden windows count too, since topLevelWidgets lists them.
int CountWatermarkWindows() {
  RunMainTasks();
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<DisplayWatermarkQt*>(widget)) ++count;
  return count;
}

// Puts one length byte in front of the serialized policy. The cast keeps only the low eight bits
// of the size, so this works for short policies only: a body of 256 bytes would get the length 0.
std::string Framed(const Policy& policy) {
  const std::string body = policy.SerializeAsString();
  return std::string(1, static_cast<char>(body.size())) + body;
}

std::string Encode(const std::string& bytes) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; if the call fails,
// the test goes on with session 0.
uint32_t OwnSession() {
  win32::DWORD session = 0;
  EXPECT_TRUE(win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &session));
  return session;
}

// One viewer's entry as the hub keeps it.
struct Viewer {
  // Left empty, the field is not set in the message at all, which is a different case from session
  // 0.
  std::optional<uint64_t> session = {};
  std::string email = {};
  int bridge = 0;
  std::string cloudIp = {};
  std::string directIp = {};
  std::string first = {};
  std::string last = {};
  // Empty optional means no user name in the message; an empty string means one that is present
  // but blank.
  std::optional<std::string> sid = {};
  // Viewers that don't name their ids share these defaults, which is why "conn" and "peer" turn up
  // in the expected values.
  std::string connectionId = "conn";
  std::string peerId = "peer";
};

// Builds the message in the order of the viewers, which the joined placeholder values follow. Only
// the session and the SID can be absent; the other fields are written even when empty.
rtcproto::ActiveConnectionInfosMesg Infos(const std::vector<Viewer>& viewers) {
  rtcproto::ActiveConnectionInfosMesg infos;
  for (const Viewer& v : viewers) {
    auto* c = infos.add_connections();
    if (v.session) c->set_session_id(*v.session);
    if (v.sid) c->set_user_name(*v.sid);
    auto* incoming = c->mutable_incoming();
    incoming->set_peer_id(v.peerId);
    incoming->set_connection_id(v.connectionId);
    auto* bridge = incoming->mutable_bridge_info();
    bridge->set_type(v.bridge);
    bridge->mutable_direct_ip_peer_info()->set_ip(v.directIp);
    auto* peer = bridge->mutable_peer_info();
    peer->set_email(v.email);
    peer->set_ip_address(v.cloudIp);
    peer->set_first_name(v.first);
    peer->set_last_name(v.last);
  }
  return infos;
}

// Holds the surroundings a watermark needs. Members are destroyed in reverse order, so the control
// goes before the log capture and the simulated Windows root. The destructor's window check runs
// after the test's own locals are gone but while these members still exist.
class RtcDisplayWatermarkTest : public ::testing::Test {
 protected:
  RtcDisplayWatermarkTest() {
    Logger::Instance()->ApplyRegexRules({{std::regex("wm|dpc"), Logger::Debug}});
    SetString(keys::ComputerName(), "Front desk");
  }
  ~RtcDisplayWatermarkTest() override { EXPECT_EQ(CountWatermarkWindows(), 0); }

  // Works on a copy of the key's entry, so the entry's other fields are stored as the key defines
  // them and the shared key stays unchanged.
  void SetString(const ConfigEntry& key, const std::string& text) {
    ConfigEntry entry = key;
    entry.stringValue = text;
    config_.Store(entry);
  }
  // Changes the stored setting only. An existing watermark does not see it; the next Create reads
  // it.
  void SetPolicy(const Policy& policy) {
    SetString(keys::WatermarkConfig(), Encode(Framed(policy)));
  }
  static Policy StaticPolicy(bool topLeft, bool bottomRight, const std::string& text = "WM") {
    Policy policy;
    policy.set_enabled(true);
    policy.set_text(text);
    // Touching the strategy makes it present in the message even when both corners are false, so
    // the policy still names a placement.
    policy.mutable_static_strategy()->set_top_left(topLeft);
    policy.mutable_static_strategy()->set_bottom_right(bottomRight);
    return policy;
  }
  // Pumps after creation so that the windows exist on return. Call it on the main thread only; the
  // result is null when the policy cannot be read.
  std::unique_ptr<RtcDisplayWatermark> Create() {
    auto watermark = RtcDisplayWatermark::Create(log_, control_, config_, "device-7");
    RunMainTasks();
    return watermark;
  }
  std::vector<QPoint> Positions(const RtcDisplayWatermark& watermark) {
    std::vector<QPoint> out;
    for (auto* window : Manager(watermark)->Windows()) out.push_back(window->pos());
    return out;
  }
  // The connection infos as the hub hears them from the RTC session proxy.
  void Announce(const rtcproto::ActiveConnectionInfosMesg& infos) {
    // Goes through the control instead of calling OnActiveConnectionsChanged, so the extension's
    // subscription is tested as well.
    rtcproto::ControlEvent event;
    *event.mutable_active_connection_infos() = infos;
    control_->DispatchEvent(event, false);
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("dpc", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "dp");
  test::InMemoryConnectConfig config_;
  // The screens differ in origin and size, so a position computed from the wrong screen shows up.
  ScopedScreenGeometriesForTesting screens_{{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)}};
};

TEST_F(RtcDisplayWatermarkTest, AnUnreadablePolicyShowsNothingAndOnlyASetOneIsAnError) {
  Policy policy = StaticPolicy(true, true);
  // Dropping the last two bytes below leaves valid base64 whose length byte promises more than
  // follows.
  const std::string framed = Framed(policy);
  const struct {
    std::string text;
    bool error;
  } cases[] = {
      {std::string(), false},  // the default: no watermark asked for
      {"not base64 !!", true},
      {Encode(framed.substr(0, framed.size() - 2)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetString(keys::WatermarkConfig(), c.text);
    // Lines captured for the previous case would otherwise be counted again.
    logs_->Clear();
    EXPECT_EQ(Create(), nullptr);
    EXPECT_EQ(logs_->Contains("Could not parse wmc", "dpc"), c.error);
    size_t errors = 0;
    // Adds one for each line at Error or above from any component, so a second error elsewhere
    // fails the case too.
    for (const auto& line : logs_->Lines()) errors += line.level >= Logger::Error;
    EXPECT_EQ(errors, c.error ? 1u : 0u);
    EXPECT_EQ(CountWatermarkWindows(), 0);
  }
}

TEST_F(RtcDisplayWatermarkTest, APolicyThatIsOffMakesNoOverlays) {
  Policy policy = StaticPolicy(true, true);
  policy.set_enabled(false);
  SetPolicy(policy);
  auto watermark = Create();
  ASSERT_NE(watermark, nullptr);
  EXPECT_FALSE(watermark->HasManager());
  EXPECT_TRUE(logs_->Contains("Watermarks disabled", "wm"));
  EXPECT_EQ(CountWatermarkWindows(), 0);

  // On, but with no placement: nothing either.
  policy.set_enabled(true);
  policy.clear_static_strategy();
  watermark->SetPolicy(policy);
  // SetPolicy only stores the policy; the rebuild is what takes it up. Whether there is a manager
  // is known at once, without pumping.
  watermark->UpdateWatermark();
  EXPECT_FALSE(watermark->HasManager());
}

TEST_F(RtcDisplayWatermarkTest, StaticCornersOnTwoScreensInScreenOrder) {
  SetPolicy(StaticPolicy(true, true, "{zarnhostname} {computerid}"));
  auto watermark = Create();
  ASSERT_NE(watermark, nullptr);
  EXPECT_TRUE(logs_->Contains("Using static strategy", "wm"));
  const auto& manager = Manager(*watermark);
  ASSERT_NE(manager, nullptr);
  const auto& windows = manager->Windows();
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[0]->Label()->text(), "Front desk device-7");
  // The size depends on the font, so the expected corners are worked out from the first window;
  // all four show the same text. With a 200 by 40 window the second would be at (1720, 1040) and
  // the fourth at (3000, 984).
  const int w = windows[0]->width(), h = windows[0]->height();
  const std::vector<QPoint> expected = {
      {0, 0}, {1920 - w, 1080 - h}, {1920, 0}, {1920 + 1280 - w, 1024 - h}};
  EXPECT_EQ(Positions(*watermark), expected);
  EXPECT_TRUE(manager->started);
  EXPECT_TRUE(manager->updatePoller.IsRunning());
  EXPECT_EQ(CountWatermarkWindows(), 4);
}

TEST_F(RtcDisplayWatermarkTest, StaticWithEveryPositionOffHasAManagerButNoWindow) {
  SetPolicy(StaticPolicy(false, false));
  auto watermark = Create();
  ASSERT_NE(watermark, nullptr);
  // The presence of a strategy decides whether there is a manager; its position flags decide only
  // how many windows it opens.
  EXPECT_TRUE(watermark->HasManager());
  EXPECT_TRUE(Manager(*watermark)->Windows().empty());
  EXPECT_EQ(CountWatermarkWindows(), 0);
}

TEST_F(RtcDisplayWatermarkTest, RandomWinsAndItsTextsMoveOnlyAfterMoreThanTheInterval) {
  // Declared before the watermark, so that it exists when the texts are first placed and outlives
  // the watermark.
  test::ManualClock clock;
  Policy policy = StaticPolicy(true, false);
  policy.mutable_random_strategy()->set_count(3);  // interval absent: 10 s
  SetPolicy(policy);
  auto watermark = Create();
  ASSERT_NE(watermark, nullptr);
  EXPECT_TRUE(logs_->Contains("Using random strategy", "wm"));
  const auto& manager = Manager(*watermark);
  ASSERT_EQ(manager->Windows().size(), 6u);  // three per screen
  const std::vector<QPoint> placed = Positions(*watermark);
  for (size_t i = 0; i < placed.size(); ++i) {
    // Windows come screen by screen, so indexes 0 to 2 belong to the first screen and 3 to 5 to
    // the second.
    const QRect screen = i < 3 ? QRect(0, 0, 1920, 1080) : QRect(1920, 0, 1280, 1024);
    EXPECT_TRUE(screen.contains(QRect(placed[i], manager->Windows()[i]->size()))) << i;
  }

  // Exactly 10000 ms is not yet more than the interval, so the texts stay; the one further
  // millisecond below makes them move.
  clock.AdvanceMs(10000);
  manager->Refresh();
  EXPECT_EQ(Positions(*watermark), placed);
  clock.AdvanceMs(1);
  manager->Refresh();
  const std::vector<QPoint> moved = Positions(*watermark);
  for (size_t i = 0; i < moved.size(); ++i) EXPECT_NE(moved[i], placed[i]) << i;
}

// Every text is a window: a policy cannot make the host open a hundred thousand per screen.
TEST_F(RtcDisplayWatermarkTest, TheRandomTextCountIsHeldToTheLimitWithOneWarning) {
  // 17 and 16 sit on either side of the limit: 17 is cut to 16 with a warning, 16 passes without
  // one.
  for (const uint32_t count : {100000u, 0xFFFFFFFFu, 17u, 16u}) {
    SCOPED_TRACE(count);
    logs_->Clear();
    Policy policy;
    policy.set_enabled(true);
    policy.set_text("WM");
    policy.mutable_random_strategy()->set_count(count);
    SetPolicy(policy);
    auto watermark = Create();
    ASSERT_NE(watermark, nullptr);
    ASSERT_NE(Manager(*watermark), nullptr);
    EXPECT_EQ(Manager(*watermark)->Windows().size(), 2u * 16u);
    int warnings = 0;
    for (const auto& line : logs_->Lines())
      warnings += line.level == Logger::Warn && line.message.find("Watermark text count") == 0;
    // One warning for the whole build, not one for each of the two screens.
    EXPECT_EQ(warnings, count > 16 ? 1 : 0);
    watermark.reset();
    // The reset leaves the deletion to the main thread, so it is pumped here before the next count
    // starts.
    RunMainTasks();
  }
}

TEST_F(RtcDisplayWatermarkTest, PlaceholdersComeFromTheViewersOfThisSessionOnly) {
  const uint32_t own = OwnSession();
  const std::string aliceSid = win32::sim::AddUser({.name = "alice"});
  // Made without Create, as the values are asked for directly and need no policy or overlays.
  auto watermark = std::make_unique<RtcDisplayWatermark>(log_);
  watermark->SetControl(control_);
  watermark->SetProductHostName("Front desk");
  watermark->SetComputerId("device-7");
  const auto pairs = watermark->GetPlaceholderAndValues(Infos({
      {.session = own,
       .email = "E1",
       .bridge = 2,
       .cloudIp = "198.51.100.1",
       .directIp = "10.0.0.2",
       .first = "Ada",
       .last = "L",
       .sid = aliceSid,
       .connectionId = "c1",
       .peerId = "p1"},
      {.session = own, .email = "E2", .bridge = 1, .cloudIp = "203.0.113.5", .connectionId = "c2"},
      {.session = own, .bridge = 3, .directIp = "10.9.9.9", .sid = "S-1-5-21-9-9-9-9999"},
      {.session = own + 1, .email = "other session", .bridge = 2, .directIp = "10.1.1.1"},
      {.session = UINT64_MAX, .email = "no session", .first = "X"},
      {.email = "absent session", .sid = ""},
  }));
  // Only the first three viewers count. Type 2 gives the direct address, type 1 the cloud one, and
  // type 3 none, although it has a direct address. Empty emails and single names are skipped, but
  // {name} keeps each viewer's "first last", so two nameless viewers leave a lone space each.
  // Repeated peer ids are kept. The viewer without a SID gives "Unknown".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"{email}", "E1, E2"},
      {"{ip}", "10.0.0.2, 203.0.113.5"},
      {"{name}", "Ada L,  ,  "},
      {"{firstname}", "Ada"},
      {"{lastname}", "L"},
      {"{connid}", "c1, c2, conn"},
      {"{peerid}", "p1, peer, peer"},
      {"{localuser}", "alice, Unknown"},  // the unknown SID gives nothing
      {"{hostname}", GetComputerNetBiosName()},
      {"{zarnhostname}", "Front desk"},
      {"{computerid}", "device-7"},
  };
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(logs_->Contains(
      "Generating placeholders from aci:  ACI: SessID:" + std::to_string(own) +
          ", AU:alice, ConnID:c1, TID:, BTYPE:2 BDBI:10.0.0.2 BCPI.IP:198.51.100.1 BCPI.E:E1",
      "wm"));
  // Viewers left out of the values are still logged.
  EXPECT_TRUE(logs_->Contains("ACI: SessID:none, AU:, ConnID:conn", "wm"));

  // Nobody of this session: empty values, the host's names stay.
  const auto none = watermark->GetPlaceholderAndValues(Infos({{.session = own + 1, .email = "x"}}));
  // All the keys are still there, so the fixed indexes hold: 0 is the email, 7 the local user, 9
  // the product host name. With no viewer the local user is empty, not "Unknown".
  EXPECT_EQ(none[0], std::make_pair(std::string("{email}"), std::string()));
  EXPECT_EQ(none[7], std::make_pair(std::string("{localuser}"), std::string()));
  EXPECT_EQ(none[9].second, "Front desk");
}

TEST_F(RtcDisplayWatermarkTest, TheHubsConnectionInfosReachTheWindows) {
  const uint32_t own = OwnSession();
  // Kept by the hub before the watermark attaches: read at once.
  Announce(Infos({{.session = own, .email = "first@example.com"}}));
  SetPolicy(StaticPolicy(true, false, "Viewer: {email} {name}"));
  auto watermark = Create();
  ASSERT_NE(watermark, nullptr);
  ASSERT_EQ(Manager(*watermark)->Windows().size(), 2u);
  // The two trailing spaces are the template's own and the one {name} puts between two empty
  // names.
  EXPECT_EQ(Manager(*watermark)->Windows()[0]->Label()->text(), "Viewer: first@example.com  ");

  // A viewer named "{time}" is replaced too: the time comes after the eleven keys.
  Announce(Infos({{.session = own, .email = "second@example.com", .first = "{time}"}}));
  // The new values reach the labels through a posted task, so the old text would still be there
  // without this.
  RunMainTasks();
  const QString text = Manager(*watermark)->Windows()[1]->Label()->text();
  EXPECT_TRUE(text.startsWith("Viewer: second@example.com ")) << text.toStdString();
  EXPECT_FALSE(text.contains("{time}")) << text.toStdString();
  EXPECT_TRUE(logs_->Contains("Active connections changed", "wm"));
}

TEST_F(RtcDisplayWatermarkTest, UpdatePlaceholdersWithoutOverlaysDoesNothing) {
  RtcDisplayWatermark watermark(log_);
  // Called before SetControl on purpose: it must cope with having neither a control nor overlays.
  watermark.UpdatePlaceholders();
  watermark.SetControl(control_);
  watermark.UpdatePlaceholders();
  EXPECT_FALSE(watermark.HasManager());
  EXPECT_EQ(CountWatermarkWindows(), 0);
}

TEST_F(RtcDisplayWatermarkTest, RebuildingAndDestroyingWithTasksQueuedLeavesNoWindow) {
  SetPolicy(StaticPolicy(true, true));
  // The rtc thread builds, rebuilds and drops the watermark while the main thread is busy.
  std::thread rtc([&] {
    // Calls the class's own Create, since the fixture's would pump Qt events on this thread.
    auto watermark = RtcDisplayWatermark::Create(log_, control_, config_, "device-7");
    // A failed ASSERT returns from the lambda only, so the join below still happens.
    ASSERT_NE(watermark, nullptr);
    watermark->UpdateWatermark();
    watermark->UpdateWatermark();
    watermark->UpdatePlaceholders();
    EXPECT_TRUE(watermark->HasManager());
    watermark.reset();
  });
  // The main thread has pumped nothing so far, so the overlays' tasks are still queued when their
  // watermark is already gone.
  rtc.join();
  EXPECT_EQ(CountWatermarkWindows(), 0);

  // Given up after its windows were shown: they go too.
  auto watermark = Create();
  ASSERT_EQ(CountWatermarkWindows(), 4);
  // Two rebuilds without pumping in between: the first manager has windows to remove, while the
  // middle one is given up before its tasks ran and must add none.
  watermark->UpdateWatermark();
  watermark->UpdateWatermark();
  RunMainTasks();
  EXPECT_EQ(CountWatermarkWindows(), 4);  // the last manager's
  watermark.reset();
  EXPECT_EQ(CountWatermarkWindows(), 0);
}

}  // namespace
}  // namespace zarn
