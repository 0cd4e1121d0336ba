/*
 * Drives the presenter-mode control on a simulated Windows system with a hand-stepped clock and
 * checks everything it emits. A test joins partners on recording hubs, feeds input through those
 * hubs or the local mouse client, then reads three outputs: the messages at the other hubs, the
 * events at the local hub that stands for the host, and the observables of the session info.
 * Requests made through the session info are posted, so the runner must turn before their effect
 * is visible, while partner input acts at once. Records pile up per hub, so tests clear them just
 * before the step they measure.
 */
#include "zarn/protocol/rtc/multipartner/MultiPartnerControl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "win32/AccountsSim.h"
#include "win32/Cursors.h"
#include "win32/DisplaySim.h"
#include "win32/RegistrySim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/StaticTables.h"
#include "zarn/platform/win/SessionInfo.h"
#include "zarn/protocol/rtc/multipartner/testing/PresenterTestSupport.h"

namespace zarn {
namespace {

using test::MouseInput;
using test::RecordingHub;
using ::testing::ElementsAre;
using Lock = MultiPartnerControl::FocusLockType;

// These serve both as button values in events and as bit numbers in buttonState: left alone gives
// 1 << 1 = 2, left and right together 2 + 8 = 10.
constexpr int kLeft = 1;
constexpr int kRight = 3;

// The control is wired to one local hub for both injected input and local mouse commands, so a
// test finds everything sent to the host in a single ordered list.
class MultiPartnerControlTest : public ::testing::Test {
 protected:
  MultiPartnerControlTest() {
    // The anchors keep the rule from also matching "multipartner_ui", so only the component the
    // log checks name is raised to Debug.
    logger_->ApplyRegexRules({{std::regex("^multipartner$"), Logger::Debug}});
    control_ = std::make_unique<MultiPartnerControl>(
        agentLog_, &overlay_, std::make_unique<test::KindMarkingCapturer>(), &runner_);
    // The agent window normally assigns this after construction; here the same recording control
    // is also given to the local mouse client.
    control_->localControl = local_.control;
    control_->GetLocalMouse().SetControl(local_.control);
    // Runs the reset the constructor posted. Without this turn allowControl would still be false
    // and the first partner input of a test could not take the focus.
    runner_.RunUntilIdle();
  }
  // The control goes first, while the runner, the overlay and the hubs it uses still exist.
  ~MultiPartnerControlTest() override { control_.reset(); }

  MultiPartnerControl::MultiPartnerSessionInfo& Session() { return *control_->GetSessionInfo(); }

  // A partner on a hub with the rights `mask`, its coordinates scaled as ScaleMapper states.
  RecordingHub& Join(const std::string& id, double toLocal = 1, double toPartner = 1,
                     uint32_t mask = 7) {
    // The hub is held by pointer in a map, so the reference handed back stays valid while further
    // partners join.
    auto& hub = hubs_.emplace(id, std::make_unique<RecordingHub>(hubLog_, "rcsc:" + id, mask))
                    .first->second;
    // AddPartner takes no mapper, so it is attached to the returned entry before any input of this
    // partner is fed in.
    auto entry = control_->AddPartner(id, hub->control, "First " + id, "Last", "");
    entry->mapper = std::make_unique<test::ScaleMapper>(toLocal, toPartner);
    runner_.RunUntilIdle();
    // Drops the joiner's own welcome messages, so tests count only what follows. Partners who
    // joined earlier keep the notice about this one in their records.
    hub->records.clear();
    return *hub;
  }
  // Throws if the id is absent. The returned pointer shares ownership, so an entry fetched before
  // a removal can still be read after it.
  std::shared_ptr<MultiPartnerControl::PartnerInfo> Entry(const std::string& id) {
    return Session().partners.Get().at(id);
  }
  std::string Holder() { return Session().focusHolderId.Get(); }
  // The presenter's physical mouse, as the local mouse client reports it.
  void LocalMouse(double x, double y, bool heldBack) {
    control_->GetLocalMouse().LocalMouseEvent(test::Mouse(x, y), heldBack);
    runner_.RunUntilIdle();
  }
  // Collects the blocked flags sent to a hub in order of sending. Relayed pointers travel in the
  // same message type without the flag and are skipped, so the length of the result shows how
  // often the partner was told.
  static std::vector<bool> BlockedStates(const RecordingHub& hub) {
    std::vector<bool> out;
    for (const auto& m : hub.Messages()) {
      if (m.has_partner_input() && m.partner_input().has_blocked())
        out.push_back(m.partner_input().blocked());
    }
    return out;
  }

  // Declaration order matters: the runner takes the clock, the capture and log components take the
  // logger, and the hubs take their log component, so each must come after what it uses.
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  win32::sim::ScopedSimRoot sim_;
  std::shared_ptr<Logger> logger_ = Logger::Create();
  test::ScopedLogCapture capture_{logger_};
  LogComponentPtr agentLog_ = logger_->CreateComponent("agent", {});
  LogComponentPtr hubLog_ = logger_->CreateComponent("hub", {});
  test::RecordingOverlay overlay_;
  RecordingHub local_{hubLog_, "mpic"};
  std::map<std::string, std::unique_ptr<RecordingHub>> hubs_;
  std::unique_ptr<MultiPartnerControl> control_;
};

// The state is read before and after the first turn to separate what the constructor sets itself
// from what its posted reset sets. A null overlay and a null capturer must be accepted.
TEST_F(MultiPartnerControlTest, AFreshControlHoldsOnlyThePresenterAndResetsOnItsFirstTurn) {
  test::ManualClock clock;
  test::ManualRunner runner(clock);
  MultiPartnerControl fresh(agentLog_, nullptr, nullptr, &runner);
  auto& session = *fresh.GetSessionInfo();
  // A copy of the table, so the presenter reference below does not depend on the observable's own
  // map while the reset runs.
  const auto partners = session.partners.Get();
  ASSERT_EQ(partners.size(), 1u);
  const auto& presenter = *partners.at("local");
  EXPECT_TRUE(SameColor(presenter.colour, PartnerColors()[0]));
  EXPECT_EQ(session.focusHolderId.Get(), "local");
  EXPECT_EQ(session.localPartnerId.Get(), "local");
  EXPECT_FALSE(session.allowControl.Get());  // the reset runs on the next turn
  runner.RunUntilIdle();
  EXPECT_TRUE(session.allowControl.Get());
  EXPECT_FALSE(session.paused.Get());
  EXPECT_EQ(session.selectedDisplayId.Get(), "");
  EXPECT_EQ(session.focusLockType.Get(), Lock::Free);
}

TEST_F(MultiPartnerControlTest, ThePresenterIsKnownByTheFirstWordOfTheDisplayName) {
  const struct {
    const char* display;
    const char* first;
  } cases[] = {{"Ann Lee", "Ann"}, {"Ann", "Ann"}, {"Jo van Dyke", "Jo"}};
  // The identity has to change before the control is built, because the name is checked without
  // turning the runner. "Jo van Dyke" must be cut at the first space, not the last.
  for (const auto& c : cases) {
    const std::string sid = win32::sim::AddUser({.name = "ann", .displayName = c.display});
    auto identity = win32::sim::CurrentIdentity();
    identity.sid = sid;
    identity.user = "ann";
    win32::sim::SetIdentity(identity);
    MultiPartnerControl fresh(agentLog_, nullptr, nullptr, &runner_);
    EXPECT_EQ(fresh.GetSessionInfo()->partners.Get().at("local")->firstName.Get(), c.first)
        << c.display;
  }
}

TEST_F(MultiPartnerControlTest, PartnersLearnWhoTakesPartInIdOrder) {
  auto& a = Join("a");
  auto& b = Join("b");
  // "a" was told of "b" alone.
  auto aGot = a.Messages();
  // Join cleared a's own welcome, which leaves just the notice of b. The presenter has palette
  // entry 0 and a has entry 1, so b is announced with entry 2.
  ASSERT_EQ(aGot.size(), 1u);
  ASSERT_EQ(aGot[0].partner_joined().partners_size(), 1);
  EXPECT_EQ(aGot[0].partner_joined().partners(0).partner_id(), "b");
  EXPECT_TRUE(SameColor({aGot[0].partner_joined().partners(0).color().red(),
                         aGot[0].partner_joined().partners(0).color().green(),
                         aGot[0].partner_joined().partners(0).color().blue(), 1.0},
                        PartnerColors()[2]));

  // "c" is told its id, then everyone before it, the presenter with the presenter's colour.
  hubs_.emplace("c", std::make_unique<RecordingHub>(hubLog_, "rcsc:c"));
  // Called directly because Join would clear the messages examined here. No turn follows, so the
  // welcome must be sent during the call itself.
  control_->AddPartner("c", hubs_.at("c")->control, "Cy", "Dee", "https://a/c.png");
  const auto cGot = hubs_.at("c")->Messages();
  ASSERT_EQ(cGot.size(), 2u);
  EXPECT_EQ(cGot[0].partner_init().partner_id(), "c");
  std::vector<std::string> listed;
  for (const auto& p : cGot[1].partner_joined().partners()) listed.push_back(p.partner_id());
  // The order is that of the id-keyed map, in which "local" sorts after "a" and "b". The joiner
  // itself is not listed.
  EXPECT_THAT(listed, ElementsAre("a", "b", "local"));
  EXPECT_FLOAT_EQ(cGot[1].partner_joined().partners(2).color().red(),
                  static_cast<float>(PartnerColors()[0].red));
  EXPECT_EQ(cGot[1].partner_joined().partners(0).first_name(), "First a");
  // The joiner is brought in line with the pause state and the display selection.
  int media = 0, selections = 0;
  // Both are sent even in the default state: not suspended, and the empty selection that means all
  // displays.
  for (const auto& e : hubs_.at("c")->Events()) {
    media += e.has_media_control() && e.media_control().track_id() == "desktopvideo" &&
             !e.media_control().suspend();
    selections += e.has_display_capture_control();
  }
  EXPECT_EQ(media, 1);
  EXPECT_EQ(selections, 1);
  EXPECT_EQ(b.Messages().size(), 1u);
}

// A point goes from the sender's coordinates to the desktop and from there to each receiver's.
// With a's factor 2, (100, 50) becomes (200, 100) on the desktop, and b's factor 0.5 brings it
// back to (100, 50).
TEST_F(MultiPartnerControlTest, APointerReachesEveryOtherPartnerInItsOwnCoordinates) {
  auto& a = Join("a", 2, 1);    // a's picture is half the desktop
  auto& b = Join("b", 1, 0.5);  // b's is half as well, seen from the desktop
  a.records.clear();
  a.Input(MouseInput(100, 50));
  // The sender gets no echo of its own pointer.
  EXPECT_TRUE(a.Messages().empty());
  const auto got = b.Messages();
  ASSERT_EQ(got.size(), 1u);
  const auto& input = got[0].partner_input();
  EXPECT_EQ(input.partner_id(), "a");
  EXPECT_FALSE(input.has_blocked());
  EXPECT_DOUBLE_EQ(input.input().mouse().position().x(), 100);
  EXPECT_DOUBLE_EQ(input.input().mouse().position().y(), 50);
  EXPECT_EQ(input.input().mouse().x(), 100);

  // The presenter's physical mouse is relayed from its desktop position.
  b.records.clear();
  a.records.clear();
  LocalMouse(300, 101, false);
  // Desktop (300, 101) times 0.5 is (150, 50.5). The double position keeps the fraction, while the
  // integer fields cut it off.
  ASSERT_EQ(b.Messages().size(), 1u);
  EXPECT_DOUBLE_EQ(b.Messages()[0].partner_input().input().mouse().position().x(), 150);
  EXPECT_EQ(b.Messages()[0].partner_input().input().mouse().y(), 50);  // 50.5 truncated
  ASSERT_EQ(a.Messages().size(), 1u);
  EXPECT_EQ(a.Messages()[0].partner_input().partner_id(), "local");
}

// The event carries no coordinates, so the last reported point (100, 50) must be filled in for
// both injection and relay. Reading the missing fields as numbers would click at the desktop's
// origin.
TEST_F(MultiPartnerControlTest, AClickWithoutAPositionActsWhereThePartnersPointerIs) {
  auto& a = Join("a", 2, 1);
  auto& b = Join("b", 1, 0.5);
  a.Input(MouseInput(100, 50));
  b.records.clear();
  for (const bool pressed : {true, false}) {
    rtcproto::InputEvent click;
    click.mutable_mouse()->set_button(static_cast<rtcproto::MouseButton>(kLeft));
    click.mutable_mouse()->set_pressed(pressed);
    a.Input(click);
  }
  // The stored pointer must not be overwritten by the absent position.
  EXPECT_EQ(Entry("a")->pointer.Get().x, 100);
  const auto injected = local_.Injected();
  ASSERT_EQ(injected.size(), 3u);  // the move, the press and the release
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(injected[i].button(), kLeft);
    EXPECT_DOUBLE_EQ(injected[i].position().x(), 200);  // a's point on the desktop
    EXPECT_DOUBLE_EQ(injected[i].position().y(), 100);
  }
  const auto relayed = b.Messages();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_DOUBLE_EQ(relayed[0].partner_input().input().mouse().position().x(), 100);
}

// A partner that leaves in mid-press must not leave the host with a button stuck down: the focus
// returns to the presenter and the button is released.
TEST_F(MultiPartnerControlTest, RemovingAPartnerTellsOnlyThoseWhoStay) {
  auto& a = Join("a");
  auto& b = Join("b");
  a.records.clear();
  // "a" holds the focus with the left button down when it leaves.
  a.Input(MouseInput(10, 20, kLeft, true));
  ASSERT_EQ(Holder(), "a");
  local_.records.clear();
  control_->RemovePartner("a");
  EXPECT_EQ(Holder(), "local");
  ASSERT_EQ(local_.Injected().size(), 1u);
  EXPECT_FALSE(local_.Injected()[0].pressed());
  EXPECT_TRUE(capture_->Contains("Partner left with focus: a", "multipartner"));
  EXPECT_TRUE(a.Messages().empty());
  // The release made on a's behalf goes to the host only and is not relayed to b.
  ASSERT_EQ(b.Messages().size(), 2u);  // a's press, then its leaving
  EXPECT_EQ(b.Messages()[1].partner_left().partner_id(), "a");

  // Its hub no longer reaches the control.
  a.Input(MouseInput(1, 1, kLeft, true));
  EXPECT_EQ(local_.Injected().size(), 1u);

  // Unknown ids and the presenter change nothing.
  b.records.clear();
  control_->RemovePartner("zz");
  control_->RemovePartner("local");
  EXPECT_TRUE(b.records.empty());
  EXPECT_EQ(Session().partners.Get().size(), 2u);
}

// Pause, display choice and control permission are all moved off their defaults first, so each
// later check shows a real change back.
TEST_F(MultiPartnerControlTest, TheLastPartnerLeavingResetsThePresentation) {
  Join("a");
  Session().pauseRequested(true);
  Session().selectDisplayRequested("2");
  Session().allowControlRequested(false);
  // The three requests are posted, so they must take effect before the partner is removed;
  // otherwise they would run after the removal.
  runner_.RunUntilIdle();
  local_.records.clear();
  control_->RemovePartner("a");
  runner_.RunUntilIdle();
  EXPECT_EQ(Session().partners.Get().size(), 1u);
  EXPECT_TRUE(Session().allowControl.Get());
  EXPECT_FALSE(Session().paused.Get());
  EXPECT_EQ(Session().selectedDisplayId.Get(), "");
  const auto events = local_.Events();
  ASSERT_FALSE(events.empty());
  const auto& mouse = events.back().local_mouse_control();
  // Presence is checked as well as the value, because an unset field would also read as false.
  EXPECT_TRUE(mouse.has_monitor_local_mouse());
  EXPECT_FALSE(mouse.monitor_local_mouse());
}

// Subscribing a second time to the same control would make one move arrive, and be injected,
// twice. The names of the second call are ignored.
TEST_F(MultiPartnerControlTest, AnIdArrivingTwiceKeepsItsEntryAndIsInjectedOnce) {
  auto& a = Join("a");
  auto first = Entry("a");
  auto again = control_->AddPartner("a", a.control, "Other", "Name", "");
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->firstName.Get(), "First a");
  EXPECT_TRUE(capture_->Contains("Partner already present: a", "multipartner"));
  a.Input(MouseInput(5, 5));
  EXPECT_EQ(local_.Injected().size(), 1u);
}

// With p1 to p5 on entries 1 to 5, p6 and p7 have to share, and ties go to the lowest index. When
// p4 leaves, entry 4 has no user, so p8 gets it although entries 3 and 5 have just one user each.
TEST_F(MultiPartnerControlTest, ColoursGoInPaletteOrderAndNeverRepeatThePresenters) {
  const auto& palette = PartnerColors();
  std::vector<std::string> ids = {"p1", "p2", "p3", "p4", "p5", "p6", "p7"};
  for (size_t i = 0; i < ids.size(); ++i) {
    Join(ids[i]);
    const RgbaColor colour = Entry(ids[i])->colour;
    EXPECT_FALSE(SameColor(colour, palette[0])) << ids[i];
    if (i < 5) {
      EXPECT_TRUE(SameColor(colour, palette[i + 1])) << ids[i];
    }
  }
  // The sixth and seventh take the least-used entries after the presenter's.
  EXPECT_TRUE(SameColor(Entry("p6")->colour, palette[1]));
  EXPECT_TRUE(SameColor(Entry("p7")->colour, palette[2]));
  // A colour given back goes to the next one.
  control_->RemovePartner("p4");
  Join("p8");
  EXPECT_TRUE(SameColor(Entry("p8")->colour, palette[4]));
  for (const auto& [id, p] : Session().partners.Get()) {
    if (id != "local") {
      EXPECT_FALSE(SameColor(p->colour, palette[0])) << id;
    }
  }
}

// ---- Focus ----

TEST_F(MultiPartnerControlTest, ARemoteSessionIsTheSystemsWordOrAnotherSessionOnTheGlass) {
  // Windows keeps the session attached to the physical console in GlassSessionId; a process in a
  // different session is therefore shown remotely.
  const std::u16string key = u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
  auto glass = [&](uint32_t session) {
    // A REG_DWORD is stored with its low byte first, so only that byte is filled, which limits the
    // helper to session ids up to 255.
    win32::sim::SetRegValue(key, u"GlassSessionId",
                            {win32::REG_DWORD, {static_cast<uint8_t>(session), 0, 0, 0}});
  };
  EXPECT_FALSE(IsRemoteSession());  // no value: not remote
  glass(win32::sim::CurrentIdentity().session);
  EXPECT_FALSE(IsRemoteSession());
  glass(win32::sim::CurrentIdentity().session + 1);
  EXPECT_TRUE(IsRemoteSession());
  glass(win32::sim::CurrentIdentity().session);
  // The session ids match here, so the system's own flag must be enough by itself.
  win32::sim::SetRemoteSession(true);
  EXPECT_TRUE(IsRemoteSession());
}

// b moved 100 ms ago, inside the 250 ms window, so a's move is shown to the others without
// reaching the host. The press then takes the focus.
TEST_F(MultiPartnerControlTest, ARecentlyActiveHolderKeepsTheFocusUntilAnotherPresses) {
  auto& a = Join("a");
  auto& b = Join("b");
  b.Input(MouseInput(10, 10));
  ASSERT_EQ(Holder(), "b");
  EXPECT_EQ(local_.Injected().size(), 1u);
  runner_.AdvanceMs(100);
  b.records.clear();
  a.Input(MouseInput(20, 20));
  EXPECT_EQ(b.Messages().size(), 1u);  // relayed
  EXPECT_EQ(local_.Injected().size(), 1u);  // not injected
  EXPECT_EQ(Holder(), "b");
  a.Input(MouseInput(20, 20, kLeft, true));
  EXPECT_EQ(Holder(), "a");
  // Just b's move and a's press: b held no button, so the change of focus adds no release.
  ASSERT_EQ(local_.Injected().size(), 2u);
  EXPECT_EQ(local_.Injected()[1].button(), kLeft);
  EXPECT_TRUE(local_.Injected()[1].pressed());
}

TEST_F(MultiPartnerControlTest, AnIdleHolderLosesTheFocusToAnyMove) {
  auto& a = Join("a");
  auto& b = Join("b");
  b.Input(MouseInput(10, 10));
  runner_.AdvanceMs(300);
  EXPECT_EQ(Session().focusLockType.Get(), Lock::Free);
  // The presenter's physical mouse is only held back until it moves.
  EXPECT_EQ(overlay_.shown, true);
  EXPECT_EQ(local_.Events().back().local_mouse_control().input_block_type(), 1);
  LocalMouse(5, 5, false);
  EXPECT_EQ(Holder(), "local");
  EXPECT_EQ(overlay_.shown, false);
  // The presenter's own move made it the recently active holder, so its window must also run out
  // before a's move can take the focus.
  runner_.AdvanceMs(300);
  a.Input(MouseInput(30, 30));
  EXPECT_EQ(Holder(), "a");
}

// A held button protects the drag even against another's press. The others learn that they are
// blocked 150 ms after the change, so short clicks do not make the blocked state flicker.
TEST_F(MultiPartnerControlTest, ADragBlocksTheOthersAfterTheDebounce) {
  auto& a = Join("a");
  auto& b = Join("b");
  b.Input(MouseInput(10, 10, kLeft, true));
  b.Input(MouseInput(40, 40));
  ASSERT_EQ(Session().focusLockType.Get(), Lock::ButtonHeld);
  a.Input(MouseInput(20, 20, kLeft, true));
  EXPECT_EQ(Holder(), "b");
  runner_.AdvanceMs(149);
  EXPECT_TRUE(BlockedStates(a).empty());
  runner_.AdvanceMs(1);
  EXPECT_THAT(BlockedStates(a), ElementsAre(true));
  EXPECT_TRUE(BlockedStates(b).empty());
  EXPECT_TRUE(Entry("local")->blocked.Get());
  EXPECT_FALSE(Entry("b")->blocked.Get());
  runner_.RunUntilIdle();
  // Outside the presenter window the presenter sees it may not take over.
  EXPECT_EQ(overlay_.imageKind, MousePointerCapturerInterface::kNotAllowed);
  // No hit test handler is connected yet, so the flag stays false and the presenter counts as
  // outside its window.
  EXPECT_EQ(local_.Events().back().local_mouse_control().input_block_type(), 3);

  // Inside its window the presenter takes the focus back with a press.
  auto inside = Session().hitTestRequested.connect(
      [](const VUduvaV<double>& p, bool& hit) { hit = p.x < 100; });
  runner_.RunUntilIdle();
  // The point (50, 50) passes the x < 100 test. The event is marked as held back, yet it must
  // still be able to claim the focus.
  control_->GetLocalMouse().LocalMouseEvent(test::Mouse(50, 50, kLeft, true), true);
  runner_.RunUntilIdle();
  EXPECT_EQ(Holder(), "local");
  // b's left button went up when it lost the focus.
  EXPECT_FALSE(local_.Injected().back().pressed());
  EXPECT_EQ(Entry("b")->buttonState.Get(), 0u);
  // The lock stays ButtonHeld (the presenter's button is down), but the blocked ones change with
  // the holder, as the debounce's time after the change.
  ASSERT_EQ(Session().focusLockType.Get(), Lock::ButtonHeld);
  // The debounce has to restart on a change of holder too. Watching the lock type alone would miss
  // this case, since it is ButtonHeld before and after.
  runner_.AdvanceMs(149);
  EXPECT_TRUE(BlockedStates(b).empty());
  runner_.AdvanceMs(1);
  EXPECT_THAT(BlockedStates(b), ElementsAre(true));
  EXPECT_TRUE(Entry("a")->blocked.Get());
  EXPECT_TRUE(Entry("b")->blocked.Get());
  EXPECT_FALSE(Entry("local")->blocked.Get());
  EXPECT_THAT(BlockedStates(a), ElementsAre(true));  // told once, not again
}

// The window includes its end: 250 ms still protects the holder and 251 ms does not. The refused
// move at 250 ms must not renew the holder's activity, or the lock would not be free one
// millisecond later.
TEST_F(MultiPartnerControlTest, TheHolderIsRecentlyActiveForExactly250Ms) {
  auto& a = Join("a");
  auto& b = Join("b");
  b.Input(MouseInput(10, 10));
  ASSERT_EQ(Holder(), "b");
  // At 250 ms the holder still counts as active: a move of another takes nothing.
  runner_.AdvanceMs(250);
  EXPECT_EQ(Session().focusLockType.Get(), Lock::RecentlyActive);
  a.Input(MouseInput(20, 20));
  EXPECT_EQ(Holder(), "b");
  // A millisecond later the lock has decayed and the same move takes the focus.
  runner_.AdvanceMs(1);
  EXPECT_EQ(Session().focusLockType.Get(), Lock::Free);
  a.Input(MouseInput(21, 20));
  EXPECT_EQ(Holder(), "a");
}

// The overlay starts from the system cursor at (300, 200), not from a's point (10, 10), because it
// stands for the presenter's own pointer.
TEST_F(MultiPartnerControlTest, ThePresentersOverlayFirstShowsWhereThePointerIs) {
  ASSERT_TRUE(win32::SetCursorPos(300, 200));
  auto& a = Join("a");
  a.Input(MouseInput(10, 10));
  runner_.RunUntilIdle();
  ASSERT_EQ(Holder(), "a");
  EXPECT_EQ(overlay_.shown, true);
  ASSERT_FALSE(overlay_.moves.empty());
  EXPECT_EQ(overlay_.moves.front().x, 300);
  EXPECT_EQ(overlay_.moves.front().y, 200);
  // Once shown, only the presenter's own events move it.
  const size_t moves = overlay_.moves.size();
  // Long enough for the lock to decay, which updates the focus state but must leave the overlay
  // where it is.
  runner_.AdvanceMs(300);
  EXPECT_EQ(overlay_.moves.size(), moves);
}

// The releases go by ascending button value, not by order of pressing: right (3) went down first,
// yet left (1) comes up first. Both happen at b's last point (12, 14), which factor 2 maps to (24,
// 28).
TEST_F(MultiPartnerControlTest, FocusLeavingAPartnerReleasesItsButtonsInOrder) {
  auto& b = Join("b", 2, 1);
  b.Input(MouseInput(10, 10, kRight, true));
  b.Input(MouseInput(12, 14, kLeft, true));
  ASSERT_EQ(Entry("b")->buttonState.Get(), (1u << kLeft) | (1u << kRight));
  const size_t before = local_.Injected().size();
  Session().allowControlRequested(false);
  runner_.RunUntilIdle();
  EXPECT_EQ(Holder(), "local");
  const auto injected = local_.Injected();
  ASSERT_EQ(injected.size(), before + 2);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(injected[before + i].pressed());
    EXPECT_DOUBLE_EQ(injected[before + i].position().x(), 24);  // b's last point on the desktop
  }
  EXPECT_EQ(injected[before].button(), kLeft);
  EXPECT_EQ(injected[before + 1].button(), kRight);
  EXPECT_EQ(Entry("b")->buttonState.Get(), 0u);
}

// With a remote session the lock does not decay for the presenter, and a partner holding a button
// cannot be displaced. The session becomes remote after the control was built, so the state cannot
// be fixed at construction.
TEST_F(MultiPartnerControlTest, InARemoteSessionAHolderGivesTheFocusBackOnRelease) {
  win32::sim::SetRemoteSession(true);
  auto& a = Join("a");
  auto& b = Join("b");
  LocalMouse(300, 200, false);
  EXPECT_EQ(Session().focusLockType.Get(), Lock::RecentlyActive);
  runner_.AdvanceMs(1000);
  // The presenter's lock stays even when idle: a move alone takes nothing.
  b.Input(MouseInput(10, 10));
  EXPECT_EQ(Holder(), "local");
  b.Input(MouseInput(10, 10, kLeft, true));
  ASSERT_EQ(Holder(), "b");
  a.Input(MouseInput(20, 20, kLeft, true));
  EXPECT_EQ(Holder(), "b");
  // Letting go of the button ends the partner's turn at once, with no idle time needed.
  b.Input(MouseInput(11, 11, kLeft, false));
  EXPECT_EQ(Holder(), "local");
  // The pointer went back to where the presenter left it.
  const auto injected = local_.Injected();
  ASSERT_GE(injected.size(), 2u);
  EXPECT_DOUBLE_EQ(injected.back().position().x(), 300);
  EXPECT_DOUBLE_EQ(injected.back().position().y(), 200);
  // The last injection is a pure move, so putting the pointer back cannot click anything on the
  // host.
  EXPECT_FALSE(injected.back().has_button());
}

// Keys are typed by a while b holds the focus and must still be injected. Once control is
// disallowed, neither keys nor presses pass, whoever sends them.
TEST_F(MultiPartnerControlTest, KeyboardInputFollowsPartnerControlNotTheFocus) {
  auto& a = Join("a");
  auto& b = Join("b");
  b.Input(MouseInput(10, 10, kLeft, true));  // b holds the focus
  rtcproto::InputEvent key;
  key.mutable_key()->set_pressed(true);
  key.mutable_key()->set_usb_usage(0x070004);
  a.Input(key);
  int keys = 0;
  // The list also holds b's injected press, so only injections that carry a key are counted.
  for (const auto& e : local_.Events()) {
    keys += e.has_input_injector_control() && e.input_injector_control().input().has_key();
  }
  EXPECT_EQ(keys, 1);

  Session().allowControlRequested(false);
  runner_.RunUntilIdle();
  local_.records.clear();
  b.records.clear();
  a.Input(key);
  a.Input(MouseInput(5, 5, kLeft, true));
  EXPECT_TRUE(local_.Events().empty());
  EXPECT_EQ(Holder(), "local");
  // One message for two inputs: the press is relayed as a pointer, the key is not.
  EXPECT_EQ(b.Messages().size(), 1u);  // pointers are still relayed
}

// The partner's control does not emit input its rights exclude, so the control never sees it:
// nothing is injected, the focus stays, and even the other partner is shown nothing. Toggling the
// presenter's permission must not widen the mask.
TEST_F(MultiPartnerControlTest, AViewOnlyPartnerNeverReachesTheHost) {
  auto& viewer = Join("v", 1, 1, 1);
  auto& other = Join("w");
  local_.records.clear();
  for (bool allow : {true, false, true}) {
    Session().allowControlRequested(allow);
    runner_.RunUntilIdle();
    rtcproto::InputEvent input = MouseInput(10, 10, kLeft, true);
    // Mouse and text in one event cover both kinds of input with a single send.
    input.mutable_text()->set_text("x");
    viewer.Input(input);
  }
  EXPECT_TRUE(local_.Injected().empty());
  EXPECT_TRUE(local_.Events().empty());
  EXPECT_EQ(Holder(), "local");
  EXPECT_TRUE(other.Messages().empty());
  EXPECT_EQ(viewer.control->GetAccessMask().Get(), 1u);
}

// The slot is called directly because a control that was not added has no subscription. The sender
// is looked up among the partners, and without an entry its event is dropped with a log message.
TEST_F(MultiPartnerControlTest, InputFromAnUnknownControlIsDropped) {
  Join("a");
  RecordingHub stranger(hubLog_, "rcsc:x");
  control_->OnInputEvent(stranger.control.get(), MouseInput(1, 1));
  EXPECT_TRUE(capture_->Contains("Dropping input event from unknown partner", "multipartner"));
  EXPECT_TRUE(local_.Events().empty());
}

TEST_F(MultiPartnerControlTest, TheSameFocusStateIsLoggedOnce) {
  auto& a = Join("a");
  a.Input(MouseInput(1, 1));
  // Flushed before clearing, so that a message still on its way from the first move cannot turn up
  // later and be counted.
  test::CapturingLogSink::Flush();
  capture_->Clear();
  // Moves change neither holder, blocked flags nor buttons, so the text of the state stays the
  // same and is not logged again.
  for (int i = 0; i < 5; ++i) a.Input(MouseInput(2 + i, 1));
  int dumps = 0;
  for (const auto& m : capture_->Messages("multipartner")) dumps += m.find("Focus:") != m.npos;
  EXPECT_EQ(dumps, 0);
  a.Input(MouseInput(2, 2, kLeft, true));
  for (const auto& m : capture_->Messages("multipartner")) {
    if (m.find("Focus:") == m.npos) continue;
    ++dumps;
    // One row per participant in id order; the held left button shows as 2, which is bit 1.
    EXPECT_EQ(m,
              "\na       : Focus:*, Blocked: , ButtonState:2"
              "\nlocal   : Focus: , Blocked: , ButtonState:0");
  }
  EXPECT_EQ(dumps, 1);
}

// ---- Commands ----

TEST_F(MultiPartnerControlTest, PausingTwiceSendsTwiceAndChangesOnce) {
  auto& a = Join("a");
  int changes = 0;
  auto watch = Session().paused.Changed.connect([&](bool) { ++changes; });
  // Both requests are queued before the runner turns. Each sends the suspend to the partner, but
  // the observable reports only the step from false to true.
  Session().pauseRequested(true);
  Session().pauseRequested(true);
  runner_.RunUntilIdle();
  int sent = 0;
  for (const auto& e : a.Events()) sent += e.has_media_control() && e.media_control().suspend();
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(changes, 1);
}

// A single disconnect carries a text for the partner while the end of the presentation carries
// none; both use the same error code. The presenter's own id and unknown ids must reach nobody.
TEST_F(MultiPartnerControlTest, DisconnectingAndStoppingUseCodeSevenWithTheirReasons) {
  auto& a = Join("a");
  auto& b = Join("b");
  auto forced = [](const RecordingHub& hub) {
    std::vector<rtcproto::ErrorMesg> out;
    for (const auto& e : hub.Events()) {
      if (e.has_force_disconnect()) out.push_back(e.force_disconnect().error());
    }
    return out;
  };
  Session().disconnectPartnerRequested("local");
  Session().disconnectPartnerRequested("nobody");
  runner_.RunUntilIdle();
  EXPECT_TRUE(forced(a).empty());
  EXPECT_TRUE(forced(b).empty());

  Session().disconnectPartnerRequested("a");
  runner_.RunUntilIdle();
  ASSERT_EQ(forced(a).size(), 1u);
  EXPECT_EQ(forced(a)[0].code(), rtcproto::ErrorMesg::PeerEndedSession);
  EXPECT_TRUE(forced(a)[0].has_text());
  EXPECT_TRUE(forced(b).empty());
  EXPECT_TRUE(capture_->Contains("Forcing disconnect: Force disconnect by presenter - Error: 7"));

  Session().stopRequested();
  runner_.RunUntilIdle();
  ASSERT_EQ(forced(b).size(), 1u);
  EXPECT_FALSE(forced(b)[0].has_text());
  // a was already told to disconnect, but its entry remains until RemovePartner, so stopping
  // reaches it a second time.
  EXPECT_EQ(forced(a).size(), 2u);
  EXPECT_TRUE(capture_->Contains("Forcing disconnect: Presentation is ending - Error: 7"));
  // Entries stay until their connections close.
  EXPECT_EQ(Session().partners.Get().size(), 3u);
}

// A configuration from one partner is stored for the window, forwarded to the host side and
// answered with the current display selection. b must not notice any of it.
TEST_F(MultiPartnerControlTest, ADisplayConfigurationReachesTheLocalControlAndTheWindow) {
  auto& a = Join("a");
  auto& b = Join("b");
  Session().selectDisplayRequested("2");
  runner_.RunUntilIdle();
  a.records.clear();
  b.records.clear();
  local_.records.clear();
  int shown = 0;
  auto watch = Session().displayConfig.Changed.connect(
      [&](const rtcproto::DisplayConfigMesg&) { ++shown; });

  rtcproto::DisplayConfigMesg config;
  config.set_current_display_id("1");
  config.add_displays()->set_id("1");
  config.add_displays()->set_id("2");
  a.control->SendDisplayConfigChanged(config);
  a.control->SendDisplayConfigChanged(config);

  // The second configuration is identical, yet it is announced too, because the control edits the
  // value in place and emits Changed itself.
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(Session().displayConfig.Get().current_display_id(), "1");
  std::vector<rtcproto::DisplayConfigMesg> forwarded;
  bool monitoring = false;
  for (const auto& e : local_.Events()) {
    if (e.has_display_config_changed()) forwarded.push_back(e.display_config_changed().display_config());
    if (e.has_local_mouse_control()) monitoring = e.local_mouse_control().monitor_local_mouse();
  }
  ASSERT_EQ(forwarded.size(), 2u);
  // The current display id is stripped from the forwarded copy only; the session info still has
  // "1".
  EXPECT_FALSE(forwarded[0].has_current_display_id());
  EXPECT_EQ(forwarded[0].displays_size(), 2);
  EXPECT_TRUE(monitoring);
  int selections = 0;
  for (const auto& e : a.Events()) {
    // The selection "2" is sent again for each configuration, and only to the partner that
    // reported it.
    if (!e.has_display_capture_control()) continue;
    ++selections;
    EXPECT_EQ(e.display_capture_control().display_id(), "2");
  }
  EXPECT_EQ(selections, 2);
  EXPECT_TRUE(b.Events().empty());
}

}  // namespace
}  // namespace zarn
