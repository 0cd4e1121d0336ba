/*
 * Exercises single control hubs by handing them records and watching what comes out: the signals
 * they emit, the records they relay and the frames they write to the viewer's stream. Probe notes
 * signals in the order they fire, RecordingStream keeps the frames, and a lambda on
 * OnControlPeerAndEvent collects the relays. Hubs are not wired to each other; a test moves a
 * record by calling ProcessControlPeerAndEvent itself, adding the pipe's hop with WithHop where it
 * matters. A new hub starts with an access mask of 0, so a test sets the mask first when a request
 * has to get through.
 */
#include "zarn/protocol/rtc/session/RtcControl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/messages/ControlRelay.h"

namespace zarn {
namespace {

using rtcproto::ControlEvent;
using rtcproto::ControlPeer;
using rtcproto::ControlPeerAndEvent;
using ::testing::ElementsAre;

// Keeps the order of processed_by, so the tests can check the route a record took and not just
// which hops it lists.
std::vector<std::string> Hops(const ControlPeerAndEvent& record) {
  return {record.processed_by().begin(), record.processed_by().end()};
}

// Collects what a stream is given, write by write.
class RecordingStream : public ByteOutputStream {
 public:
  // The bytes are recorded even when result is false, so a write that is reported as failed still
  // counts in writes.
  bool Write(const void* bytes, uint64_t count) override {
    writes.emplace_back(static_cast<const char*>(bytes), count);
    return result;
  }
  // The messages written, each parsed from its frame.
  std::vector<ControlPeer> Messages() const {
    std::vector<ControlPeer> messages;
    for (const std::string& frame : writes) {
      // Each write gets an input stream of its own, so a message spread over two writes would fail
      // to parse here.
      StaticMemoryStream in(static_cast<const void*>(frame.data()), frame.size());
      ControlPeer message;
      auto log = Logger::Instance()->CreateComponent("test", {});
      EXPECT_TRUE(ReadDelimitedMessage(*log, in, message));
      // Nothing may be left over either: one write holds exactly one message.
      EXPECT_EQ(in.Available(), 0u);
      messages.push_back(message);
    }
    return messages;
  }
  std::vector<std::string> writes;
  bool result = true;
};

// Notes every emission of the signals the tests look at, as "<signal>".
class Probe : public sigslot::has_slots<> {
 public:
  // Only the signals connected here leave an entry. OnRequestStats, for one, is not among them, so
  // an empty list does not show that a hub emitted nothing at all. The lambdas capture this probe,
  // so it must stay at its address while the hub can emit.
  explicit Probe(RtcControl& hub) {
    hub.SignalInput.connect(this, &Probe::Input);
    hub.SignalClientClipboard.connect(this, &Probe::Clipboard);
    hub.SignalAccessMaskChanged.connect(this, &Probe::MaskChanged);
    hub.SignalAuth.connect(this, &Probe::Auth);
    connections.push_back(hub.OnInput.connect([this](const auto&) { seen.push_back("OnInput"); }));
    connections.push_back(hub.OnPointerUpdatesRequest.connect(
        [this](const auto&) { seen.push_back("OnPointerUpdatesRequest"); }));
    connections.push_back(hub.OnPing.connect([this](const auto&) { seen.push_back("OnPing"); }));
    connections.push_back(hub.OnAuth.connect([this](const auto&) { seen.push_back("OnAuth"); }));
    connections.push_back(hub.OnLocalMouseEvent.connect(
        [this](const auto&, bool) { seen.push_back("OnLocalMouseEvent"); }));
    connections.push_back(hub.OnDisplayCaptureControl.connect(
        [this](const auto&) { seen.push_back("OnDisplayCaptureControl"); }));
    connections.push_back(hub.OnLocalMediaControl.connect(
        [this](const auto&) { seen.push_back("OnLocalMediaControl"); }));
    connections.push_back(hub.OnControlReady.connect([this] { seen.push_back("OnControlReady"); }));
    connections.push_back(
        hub.OnSessionClosing.connect([this] { seen.push_back("OnSessionClosing"); }));
    connections.push_back(hub.OnAuthSucceeded.connect([this](const RtcControl::AuthInfo& info) {
      seen.push_back("OnAuthSucceeded");
      // Stored in step with the names, so the nth "OnAuthSucceeded" in seen belongs to the nth
      // entry of auths.
      auths.push_back(info);
    }));
    connections.push_back(
        hub.OnControlStateApplied.connect([this] { seen.push_back("OnControlStateApplied"); }));
    connections.push_back(hub.OnServerDisplayConfig.connect(
        [this](const auto&) { seen.push_back("OnServerDisplayConfig"); }));
  }
  void Input(RtcControl*, const rtcproto::InputEvent&) { seen.push_back("SignalInput"); }
  void Clipboard(RtcControl*, const rtcproto::ClipboardMesg&) {
    seen.push_back("SignalClientClipboard");
  }
  void MaskChanged(RtcControl*) { seen.push_back("SignalAccessMaskChanged"); }
  void Auth(RtcControl*, const rtcproto::AuthMesg&) { seen.push_back("SignalAuth"); }

  std::vector<std::string> seen;
  std::vector<RtcControl::AuthInfo> auths;
  std::vector<signals::connection> connections;
};

class RtcControlTest : public ::testing::Test {
 protected:
  std::shared_ptr<RtcControl> Hub(const std::string& id) {
    return std::make_shared<RtcControl>(Logger::Instance()->CreateComponent("test", {}), id);
  }
  // Returns the error lines of every hub the test has used, in the order they were logged. Tests
  // that go through several cases clear the capture between them, or the lines of earlier cases
  // would be counted again.
  std::vector<std::string> Errors() {
    std::vector<std::string> lines;
    for (const auto& line : capture_->Lines())
      if (line.level == Logger::Error) lines.push_back(line.message);
    return lines;
  }
  test::ScopedLogCapture capture_;
};

// The unit ends up in peer_in with no hops listed, so the first hub that handles the record is
// also the first name in processed_by.
ControlPeerAndEvent Viewer(const ControlPeer& unit) { return WrapViewerUnit(unit); }

TEST_F(RtcControlTest, ARecordIsHandledOnceAndPassedOnWithTheHubAppended) {
  auto hub = Hub("dp");
  std::vector<ControlPeerAndEvent> relayed;
  auto c = hub->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { relayed.push_back(r); });
  Probe probe(*hub);
  // With false as second argument the change raises no SignalAccessMaskChanged, which is why the
  // list expected below starts with the input.
  hub->GetAccessMask().Set(7, false);

  ControlPeerAndEvent record;
  record.add_processed_by("rtc");
  record.add_processed_by("dpcs");
  record.mutable_event()->mutable_session_closing();
  record.mutable_peer_in()->mutable_desktop_client()->mutable_input();
  hub->ProcessControlPeerAndEvent(record);
  // The viewer's message before the event of the same record.
  EXPECT_THAT(probe.seen, ElementsAre("SignalInput", "OnInput", "OnSessionClosing"));
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_THAT(Hops(relayed[0]), ElementsAre("rtc", "dpcs", "dp"));

  // Back again: dropped whole.
  hub->ProcessControlPeerAndEvent(relayed[0]);
  EXPECT_EQ(probe.seen.size(), 3u);
  EXPECT_EQ(relayed.size(), 1u);
  EXPECT_THAT(Errors(),
              ElementsAre("Dropping message that has already been processed by control: dp"));
}

// Without a stream the second argument decides the outcome. With false the call succeeds although
// nothing is delivered; with true the message has to be relayed, and the call fails when nobody is
// connected to take it. With a stream the frame is written in both cases and the result of the
// write is returned.
TEST_F(RtcControlTest, SendingToTheViewer) {
  auto hub = Hub("dp");
  ControlPeer ping;
  ping.mutable_ping();
  // No stream, nobody to relay to.
  EXPECT_TRUE(hub->SendPeerMessage(ping, false));
  EXPECT_FALSE(hub->SendPeerMessage(ping, true));
  EXPECT_TRUE(capture_->Contains("Dropping message - stream not available", "rtc_control"));
  EXPECT_FALSE(hub->CanSendPeerMessage());

  // A new-style relay receiver relays, but does not count as a way to the viewer.
  std::vector<ControlPeerAndEvent> relayed;
  auto c = hub->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { relayed.push_back(r); });
  EXPECT_FALSE(hub->CanSendPeerMessage());
  EXPECT_TRUE(hub->SendPeerMessage(ping, true));
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_THAT(Hops(relayed[0]), ElementsAre("dp"));
  EXPECT_TRUE(relayed[0].has_peer_out() && relayed[0].peer_out().has_ping());
  // A message to the viewer travels in peer_out alone, so a hub that receives the relay cannot
  // take it for something the viewer sent.
  EXPECT_FALSE(relayed[0].has_peer_in() || relayed[0].has_event());

  // With a stream: one framed write, whose result comes back.
  RecordingStream stream;
  hub->SetControlStream(&stream);
  EXPECT_TRUE(hub->CanSendPeerMessage());
  // Cleared after attaching, so that the zero expected at the end counts the two sends alone.
  relayed.clear();
  EXPECT_TRUE(hub->SendPeerMessage(ping, true));
  // The second send fails but still reaches the stream, hence two writes below.
  stream.result = false;
  EXPECT_FALSE(hub->SendPeerMessage(ping, false));
  ASSERT_EQ(stream.writes.size(), 2u);
  EXPECT_TRUE(stream.Messages()[0].has_ping());
  // ControlReady was relayed on attaching; nothing else.
  ASSERT_EQ(relayed.size(), 0u);
}

TEST_F(RtcControlTest, ControlReadyOncePerAttach) {
  auto hub = Hub("rtc");
  Probe probe(*hub);
  std::vector<ControlPeerAndEvent> relayed;
  auto c = hub->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { relayed.push_back(r); });
  RecordingStream a, b;
  hub->SetControlStream(&a);
  // Replacing one stream with another is not a new attach, so b brings no second OnControlReady.
  // Only going through nullptr, as below, arms the signal again.
  hub->SetControlStream(&b);
  EXPECT_THAT(probe.seen, ElementsAre("OnControlReady"));
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_TRUE(relayed[0].event().has_control_ready());
  hub->SetControlStream(nullptr);
  hub->SetControlStream(&a);
  EXPECT_THAT(probe.seen, ElementsAre("OnControlReady", "OnControlReady"));
}

TEST_F(RtcControlTest, FramesCarryTheirLengthAsAVarint) {
  auto hub = Hub("rtc");
  RecordingStream stream;
  hub->SetControlStream(&stream);
  // The two sizes sit on either side of the point where a varint length grows from one byte to
  // two.
  for (size_t size : {size_t{127}, size_t{128}}) {
    ControlPeer message;
    // Two tags and two one-byte lengths around the payload.
    message.mutable_peer_signal()->set_data(std::string(size - 4, 'x'));
    // For 128 the payload is 124 bytes and the message around it 126. Both are below 128, so each
    // inner length still takes one byte and 124 + 4 gives 128. The assertion stops the test if the
    // layout ever changes that sum.
    ASSERT_EQ(message.ByteSizeLong(), size);
    stream.writes.clear();
    ASSERT_TRUE(hub->SendPeerMessage(message, false));
    ASSERT_EQ(stream.writes.size(), 1u);
    const size_t prefix = size < 128 ? 1 : 2;
    EXPECT_EQ(stream.writes[0].size(), prefix + size);
    // A length of 127 is the single byte 0x7f. For 128 the low seven bits are 0 and the
    // continuation bit is set, so the first byte is 0x80 and a second byte carries the rest.
    EXPECT_EQ(static_cast<uint8_t>(stream.writes[0][0]), size < 128 ? size : (size & 0x7f) | 0x80);
    EXPECT_EQ(stream.Messages()[0].peer_signal().data(), message.peer_signal().data());
  }
}

// The requests of one viewer message, each against each mask.
TEST_F(RtcControlTest, EachRequestNeedsItsRight) {
  struct Case {
    uint32_t mask;
    std::vector<std::string> emitted;
    std::vector<std::string> errors;
  };
  const std::string noInput = "Dropping input inject because client does not have control access";
  const std::string noPointer =
      "Dropping pointer update request because client does not have access";
  const std::string noClip =
      "Dropping client clipboard sync request because client does not have access";
  // Bit 1 admits pointer update requests, bit 2 input and bit 4 the clipboard, while a ping needs
  // no right. With mask 4, for example, the clipboard and the ping get through, and input and
  // pointer are refused in that order. The emissions and errors are compared in order, so a change
  // in the sequence of the hub's checks shows up here as well.
  const Case cases[] = {
      {0, {"OnPing"}, {noInput, noPointer, noClip}},
      {1, {"OnPointerUpdatesRequest", "OnPing"}, {noInput, noClip}},
      {2, {"SignalInput", "OnInput", "OnPing"}, {noPointer, noClip}},
      {4, {"SignalClientClipboard", "OnPing"}, {noInput, noPointer}},
      {7,
       {"SignalInput", "OnInput", "OnPointerUpdatesRequest", "SignalClientClipboard", "OnPing"},
       {}},
  };
  // All four requests share one unit, so each case also shows that refusing one of them does not
  // stop the others. The clipboard is filled in before the pointer request but handled after it:
  // the order is the hub's, not the caller's.
  ControlPeer unit;
  unit.mutable_desktop_client()->mutable_input();
  unit.mutable_desktop_client()->mutable_clipboard();
  unit.mutable_desktop_client()->mutable_pointer_updates_request()->set_enabled(true);
  unit.mutable_ping();
  for (const Case& c : cases) {
    capture_->Clear();
    // A new hub for each mask, so that the pointer request kept in one case cannot pass for that
    // of the next.
    auto hub = Hub("rtc");
    Probe probe(*hub);
    hub->GetAccessMask().Set(c.mask, false);
    hub->ProcessControlPeerAndEvent(Viewer(unit));
    EXPECT_EQ(probe.seen, c.emitted) << c.mask;
    EXPECT_EQ(Errors(), c.errors) << c.mask;
    // A dropped pointer request is not kept either.
    EXPECT_EQ(hub->GetKeptState().pointer_updates_request().enabled(), (c.mask & 1) != 0);
  }
}

// The desktop proxy's clipboard announcements pass the session's hub on their way to the viewer:
// a viewer without the clipboard right gets the rest of the unit, never the clipboard.
TEST_F(RtcControlTest, TheHostsClipboardReachesOnlyAViewerWithTheClipboardRight) {
  // Mask 3 holds every right except the clipboard, mask 4 the clipboard alone, so the outcome can
  // depend on no other right.
  for (const uint32_t mask : {3u, 4u}) {
    auto hub = Hub("rtc");
    RecordingStream stream;
    hub->SetControlStream(&stream);
    hub->GetAccessMask().Set(mask, false);
    stream.writes.clear();
    // One unit has something besides the clipboard and the other has not; the two tell apart
    // removing a part from dropping a whole message.
    ControlPeerAndEvent both;
    both.add_processed_by("dp");
    auto* server = both.mutable_peer_out()->mutable_desktop_server();
    server->mutable_clipboard();
    server->mutable_display_config();
    ControlPeerAndEvent clipboardOnly;
    clipboardOnly.add_processed_by("dp");
    clipboardOnly.mutable_peer_out()->mutable_desktop_server()->mutable_clipboard();
    hub->ProcessControlPeerAndEvent(both, RelaySource::DesktopProxy);
    hub->ProcessControlPeerAndEvent(clipboardOnly, RelaySource::DesktopProxy);
    const auto written = stream.Messages();
    const bool allowed = mask & 4;
    // With mask 3 the first unit is written without its clipboard, and the second, which would be
    // empty, is not written at all: one frame. With mask 4 both go out.
    ASSERT_EQ(written.size(), allowed ? 2u : 1u) << mask;
    EXPECT_TRUE(written[0].desktop_server().has_display_config());
    for (const auto& unit : written) EXPECT_EQ(unit.desktop_server().has_clipboard(), allowed);
  }
}

TEST_F(RtcControlTest, AMaskChangeTellsTheViewerOnlyFromTheHubWithTheStream) {
  auto rtc = Hub("rtc");
  auto dp = Hub("dp");
  Probe rtcProbe(*rtc), dpProbe(*dp);
  RecordingStream stream;
  rtc->SetControlStream(&stream);
  // dp gets a relay receiver but no stream. It must not hand the report to the relay either, so
  // the two mask changes together produce a single frame.
  std::vector<ControlPeerAndEvent> relayed;
  auto c = dp->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { relayed.push_back(r); });

  rtc->GetAccessMask().Set(3, true);
  dp->GetAccessMask().Set(3, true);
  ASSERT_EQ(stream.writes.size(), 1u);
  const ControlPeer report = stream.Messages()[0];
  EXPECT_EQ(report.auth().access_mask(), 3u);
  // One byte for the tag and one for the value 3.
  EXPECT_EQ(report.auth().ByteSizeLong(), 2u);  // the mask and nothing else
  EXPECT_TRUE(relayed.empty());
  // The local signal fires in both hubs, with or without a stream; only the report to the viewer
  // depends on the stream.
  EXPECT_THAT(rtcProbe.seen, ElementsAre("OnControlReady", "SignalAccessMaskChanged"));
  EXPECT_THAT(dpProbe.seen, ElementsAre("SignalAccessMaskChanged"));
}

TEST_F(RtcControlTest, KeptPartsOfTheViewersMessages) {
  auto hub = Hub("dp");
  hub->GetAccessMask().Set(1, false);
  ControlPeer unit;
  auto* capture = unit.mutable_desktop_client()->mutable_set_capture_display();
  capture->set_retina(true);
  unit.mutable_desktop_client()->mutable_physical_screen_control()->set_blank_screen(true);
  unit.mutable_diagnostics_request()->set_text("d");
  hub->ProcessControlPeerAndEvent(Viewer(unit));
  // The second unit has a physical screen part with just block_input. The hub replaces its kept
  // part as a whole instead of merging, so blank_screen is gone afterwards, while the parts the
  // second unit lacks stay as the first one left them.
  ControlPeer second;
  second.mutable_desktop_client()->mutable_physical_screen_control()->set_block_input(true);
  hub->ProcessControlPeerAndEvent(Viewer(second));

  const auto& kept = hub->GetKeptState();
  EXPECT_TRUE(kept.retina());
  // The viewer's message set no encoding format, so this is the value that stands when none was
  // given.
  EXPECT_EQ(kept.encoding_format(), rtcproto::SetDesktopCaptureDisplayMesg::Format_420_8bit);
  EXPECT_FALSE(kept.physical_screen_control().has_blank_screen());
  EXPECT_TRUE(kept.physical_screen_control().block_input());
  EXPECT_EQ(kept.diagnostics_request().text(), "d");
}

TEST_F(RtcControlTest, TheSessionsHubDropsWhatOnlyTheHostSends) {
  auto rtc = Hub("rtc");
  Probe probe(*rtc);
  std::vector<ControlPeerAndEvent> relayed;
  auto c = rtc->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { relayed.push_back(r); });
  ControlPeer unit;
  unit.mutable_desktop_server()->mutable_display_config()->set_current_display_id("evil");
  unit.mutable_multi_partner();
  unit.mutable_ping();
  rtc->ProcessControlPeerAndEvent(Viewer(unit));
  EXPECT_THAT(probe.seen, ElementsAre("OnPing"));
  EXPECT_FALSE(rtc->GetKeptState().has_display_config());
  // The refused parts are removed from the relayed record too, and the ping beside them still goes
  // out, so the hubs further on get only what this hub accepted.
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_FALSE(relayed[0].peer_in().has_desktop_server() ||
               relayed[0].peer_in().has_multi_partner());
  EXPECT_THAT(Errors(), ElementsAre("Dropping part 6 from the viewer: only the host sends it",
                                    "Dropping part 9 from the viewer: only the host sends it"));

  // Another hub takes a host's display configuration from the relay.
  auto dp = Hub("dp");
  Probe dpProbe(*dp);
  // The same unit, now with the hop of "rtc" and coming from the RTC proxy's side. The refusal
  // belongs to the session's hub; dp takes the configuration and keeps it.
  ControlPeerAndEvent fromHost = WithHop(Viewer(unit), "rtc");
  dp->ProcessControlPeerAndEvent(fromHost, RelaySource::RtcProxy);
  EXPECT_EQ(dp->GetKeptState().display_config().current_display_id(), "evil");
  EXPECT_THAT(dpProbe.seen, ElementsAre("OnServerDisplayConfig", "OnPing"));
}

TEST_F(RtcControlTest, EventsInCaseOrder) {
  auto hub = Hub("dp");
  Probe probe(*hub);
  ControlEvent event;
  event.mutable_local_mouse_control();
  event.mutable_local_mouse();
  event.mutable_display_capture_control();
  event.mutable_media_control();
  hub->DispatchEvent(event, false);
  // The hub walks the parts in an order of its own: media control was filled in after display
  // capture control but is emitted before it. The probe has no slot for local_mouse_control, so
  // that part leaves no entry.
  EXPECT_THAT(probe.seen,
              ElementsAre("OnLocalMouseEvent", "OnLocalMediaControl", "OnDisplayCaptureControl"));
}

TEST_F(RtcControlTest, LocalEventsAreRelayedOnceAndRelayedOnesNotAgain) {
  auto hub = Hub("dp");
  hub->SendSessionPropertiesChanged();  // no relay receiver: handled here only
  std::vector<ControlPeerAndEvent> relayed;
  auto c = hub->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { relayed.push_back(r); });
  ControlEvent event;
  event.mutable_request_stats();
  // The second argument chooses between handling an event here only and also passing it on. With
  // false nothing goes out, which is what an event that came in by relay needs; with true the
  // event leaves with this hub as its only hop.
  hub->DispatchEvent(event, false);
  EXPECT_TRUE(relayed.empty());
  hub->DispatchEvent(event, true);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_THAT(Hops(relayed[0]), ElementsAre("dp"));
  EXPECT_TRUE(relayed[0].event().has_request_stats());
}

TEST_F(RtcControlTest, AuthSucceededBecomesAnAuthInfo) {
  auto rss = Hub("rss");
  Probe probe(*rss);
  RtcControl::AuthInfo info;
  info.kind = 1;
  // With a user present the hub keeps consoleOnly as given, here false. The second half of the
  // test leaves the user out.
  info.user.emplace("S-1-5-21-1-1001");
  info.rights.Set(7, false);
  info.consoleOnly = false;
  info.canConnectToAnySession = true;
  rss->SendAuthSucceeded(info);
  ASSERT_EQ(probe.auths.size(), 1u);
  EXPECT_EQ(probe.auths[0].user->GetSidString(), "S-1-5-21-1-1001");
  EXPECT_EQ(probe.auths[0].rights.Get(), 7u);
  EXPECT_TRUE(probe.auths[0].canConnectToAnySession);
  EXPECT_FALSE(probe.auths[0].consoleOnly);
  EXPECT_EQ(rss->GetAccessMask().Get(), 0u);  // the session sets the mask, not the hub

  // Without a user the connection is held to the console, whatever the event says.
  ControlPeerAndEvent record = MakeEventEnvelope(kHubRss, ControlEvent());
  record.mutable_event()->mutable_auth_succeeded()->set_console_only(false);
  auto rtc = Hub("rtc");
  Probe rtcProbe(*rtc);
  // A grant is judged by the hub that raised it and by the side it arrived from. Raised by kHubRss
  // and arriving from the service, this one is accepted.
  rtc->ProcessControlPeerAndEvent(WithHop(record, kPipeRsc), RelaySource::Service);
  ASSERT_EQ(rtcProbe.auths.size(), 1u);
  EXPECT_FALSE(rtcProbe.auths[0].user);
  EXPECT_TRUE(rtcProbe.auths[0].consoleOnly);
}

TEST_F(RtcControlTest, RightsFromTheWrongHubAreDroppedWithTheRestHandled) {
  auto dp = Hub("dp");
  Probe probe(*dp);
  std::vector<ControlPeerAndEvent> relayed;
  auto c = dp->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { relayed.push_back(r); });
  // Raised at the desktop proxy itself: dropped there, and nothing goes out.
  RtcControl::AuthInfo info;
  info.rights.Set(7, false);
  // The two kinds of event that carry rights are tried in turn, one through its Send method and
  // one through DispatchEvent with relaying asked for. Neither may emit, relay or change the mask.
  dp->SendAuthSucceeded(info);
  ControlEvent mask;
  mask.mutable_local_access_mask_changed()->set_access_mask(7);
  dp->DispatchEvent(mask, true);
  EXPECT_TRUE(probe.seen.empty());
  // Once the refused part is gone the event is empty, and an empty event is not relayed.
  EXPECT_TRUE(relayed.empty());
  EXPECT_EQ(dp->GetAccessMask().Get(), 0u);
  EXPECT_THAT(Errors(),
              ElementsAre("Dropping AuthSucceeded raised by \"dp\" from this process: not trusted "
                          "to grant rights",
                          "Dropping LocalAccessMaskChanged raised by \"dp\" from this process: not "
                          "trusted to grant rights"));

  // Arriving at the session's hub from the desktop proxy: the mask change is dropped, the
  // session closing beside it is handled and passed on.
  auto rtc = Hub("rtc");
  Probe rtcProbe(*rtc);
  std::vector<ControlPeerAndEvent> fromRtc;
  auto c2 = rtc->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { fromRtc.push_back(r); });
  // Two parts in one event show that the hub drops the mask change by itself and not the record
  // around it.
  ControlEvent both = mask;
  both.mutable_session_closing();
  rtc->ProcessControlPeerAndEvent(WithHop(MakeEventEnvelope(kHubDp, both), kPipeDpcs),
                                  RelaySource::DesktopProxy);
  EXPECT_THAT(rtcProbe.seen, ElementsAre("OnSessionClosing"));
  EXPECT_EQ(rtc->GetAccessMask().Get(), 0u);
  ASSERT_EQ(fromRtc.size(), 1u);
  // The relayed copy has lost the mask change as well, so a hub behind this one cannot pick it up
  // from there.
  EXPECT_FALSE(fromRtc[0].event().has_local_access_mask_changed());
  EXPECT_TRUE(fromRtc[0].event().has_session_closing());

  // A relayed event handed to DispatchEvent directly has nobody to vouch for it.
  rtc->DispatchEvent(mask, false);
  EXPECT_EQ(rtc->GetAccessMask().Get(), 0u);
}

TEST_F(RtcControlTest, LateHubAppliesOnlyTheStateAddressedToIt) {
  auto rtc = Hub("rtc");
  rtc->GetAccessMask().Set(5, false);
  rtcproto::DisplayConfigMesg config;
  config.set_current_display_id("2");
  // Sent before the relay collector is connected, so that this event does not count among the two
  // records expected later.
  rtc->SendDisplayConfigChanged(config);
  std::vector<ControlPeerAndEvent> relayed;
  auto c = rtc->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { relayed.push_back(r); });
  // The hub does not answer by itself: it raises OnControlStateRequested with the asking hub's id,
  // and whoever owns the session state replies with SendControlSetState for that id.
  auto stateAsker = rtc->OnControlStateRequested.connect(
      [&](const std::string& requester) { rtc->SendControlSetState(requester); });
  ControlPeerAndEvent ask = MakeEventEnvelope("rcsc:c1", ControlEvent());
  ask.mutable_event()->mutable_control_get_state()->set_control_id("rcsc:c1");
  rtc->ProcessControlPeerAndEvent(ask, RelaySource::Service);
  // The question is passed on, then the answer.
  ASSERT_EQ(relayed.size(), 2u);
  // The slot above answers while the question is still being handled, and the hub relays a record
  // only after handling it. The answer is therefore at index 0 and the question behind it.
  const ControlPeerAndEvent& answer = relayed[0];
  ASSERT_TRUE(answer.event().has_control_set_state());
  EXPECT_THAT(Hops(answer), ElementsAre("rtc"));

  auto dp = Hub("dp");
  auto late = Hub("rcsc:c1");
  Probe dpProbe(*dp), lateProbe(*late);
  // Both hubs get the same answer. It names "rcsc:c1", so dp leaves its mask and kept state alone,
  // although the record is otherwise acceptable to it.
  dp->ProcessControlPeerAndEvent(WithHop(answer, kPipeDpcs), RelaySource::RtcProxy);
  late->ProcessControlPeerAndEvent(WithHop(answer, kPipeRsc), RelaySource::Service);
  EXPECT_TRUE(dpProbe.seen.empty());
  EXPECT_EQ(dp->GetAccessMask().Get(), 0u);
  EXPECT_FALSE(dp->GetKeptState().has_display_config());
  // OnControlStateApplied is the only signal noted. Neither SignalAccessMaskChanged nor
  // OnServerDisplayConfig fires for values that come with a state, so code that follows those two
  // has to listen for this one as well.
  EXPECT_THAT(lateProbe.seen, ElementsAre("OnControlStateApplied"));
  EXPECT_EQ(late->GetAccessMask().Get(), 5u);
  EXPECT_EQ(late->GetKeptState().display_config().current_display_id(), "2");

  // A state without an encoding format leaves the hub's as it is.
  rtcproto::ControlEvent_ControlSetStateEvent partial;
  partial.set_control_id("rcsc:c1");
  ControlPeerAndEvent partialRecord = MakeEventEnvelope(kHubRtc, ControlEvent());
  *partialRecord.mutable_event()->mutable_control_set_state() = partial;
  late->ProcessControlPeerAndEvent(WithHop(partialRecord, kPipeRsc), RelaySource::Service);
  EXPECT_EQ(late->GetKeptState().encoding_format(),
            rtcproto::SetDesktopCaptureDisplayMesg::Format_420_8bit);
  // A missing access mask leaves the held one in place too; reading it as 0 would take the rights
  // away.
  EXPECT_EQ(late->GetAccessMask().Get(), 5u);
}

// A hub that joins while the viewer is active hears the viewer before it learns its rights:
// it holds the viewer's desktop requests until the state (or a mask change) arrives, then
// handles them in order, instead of refusing them against its empty first mask.
TEST_F(RtcControlTest, ALateHubHoldsTheViewersRequestsUntilItsRightsAreKnown) {
  ControlPeer input;
  input.mutable_desktop_client()->mutable_input();
  ControlPeer clipboard;
  clipboard.mutable_desktop_client()->mutable_clipboard();
  ControlPeer ping;
  ping.mutable_ping();
  ControlPeerAndEvent state = MakeEventEnvelope(kHubRtc, ControlEvent());
  state.mutable_event()->mutable_control_set_state()->set_control_id("rcsc:c1");
  state.mutable_event()->mutable_control_set_state()->set_access_mask(7);
  // The other way to learn the rights: a plain mask change, here with input only, so the held
  // clipboard request has to be refused when its turn comes.
  ControlPeerAndEvent mask = MakeEventEnvelope(kHubRtc, ControlEvent());
  mask.mutable_event()->mutable_local_access_mask_changed()->set_access_mask(2);
  const std::string noClip =
      "Dropping client clipboard sync request because client does not have access";
  struct Case {
    const ControlPeerAndEvent& rights;
    std::vector<std::string> last;  // what the held requests emitted
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {state, {"SignalInput", "OnInput", "SignalClientClipboard"}, {}},
      {mask, {"SignalInput", "OnInput"}, {noClip}},  // judged against the mask that came
  };
  for (const Case& c : cases) {
    capture_->Clear();
    auto late = Hub("rcsc:c1");
    Probe probe(*late);
    // Asking for the state is what makes the hub start holding requests.
    late->SendControlGetState();
    late->ProcessControlPeerAndEvent(Viewer(input), RelaySource::Service);
    late->ProcessControlPeerAndEvent(Viewer(clipboard), RelaySource::Service);
    late->ProcessControlPeerAndEvent(Viewer(ping), RelaySource::Service);  // needs no rights
    // The ping overtakes the two desktop requests sent before it, since only what depends on the
    // mask waits.
    EXPECT_THAT(probe.seen, ElementsAre("OnPing"));
    probe.seen.clear();
    late->ProcessControlPeerAndEvent(WithHop(c.rights, kPipeRsc), RelaySource::Service);
    // Only the end of the list is compared, because applying the rights can emit signals of its
    // own first, such as OnControlStateApplied. The held requests must come after them, in the
    // order they arrived.
    ASSERT_GE(probe.seen.size(), c.last.size());
    EXPECT_EQ(std::vector<std::string>(probe.seen.end() - c.last.size(), probe.seen.end()), c.last);
    EXPECT_EQ(Errors(), c.errors);
    // Known now: the next is handled at once.
    probe.seen.clear();
    late->ProcessControlPeerAndEvent(Viewer(input), RelaySource::Service);
    EXPECT_THAT(probe.seen, ElementsAre("SignalInput", "OnInput"));
  }

  // Without an answer a late hub holds a bounded number; the oldest beyond it is judged against
  // the mask as it stands. A hub that never asked judges at once, as before.
  const std::string noInput = "Dropping input inject because client does not have control access";
  capture_->Clear();
  auto unanswered = Hub("rcsc:c2");
  unanswered->SendControlGetState();
  // The loop runs one time more than the limit, so exactly one record is pushed out. It meets the
  // initial mask of 0 and gives the single error expected below; the others stay held without a
  // line.
  for (size_t i = 0; i <= RtcControl::kMaxHeldRecords; ++i)
    unanswered->ProcessControlPeerAndEvent(Viewer(input), RelaySource::Service);
  EXPECT_THAT(Errors(), ElementsAre(noInput));
  capture_->Clear();
  // This hub has not called SendControlGetState, so nothing is held and the refusal is logged
  // during the call.
  Hub("dp")->ProcessControlPeerAndEvent(Viewer(input), RelaySource::RtcProxy);
  EXPECT_THAT(Errors(), ElementsAre(noInput));
}

TEST_F(RtcControlTest, LocalMaskEventChangesTheMaskWithoutTellingTheViewer) {
  auto rtc = Hub("rtc");
  Probe probe(*rtc);
  RecordingStream stream;
  rtc->SetControlStream(&stream);
  ControlEvent mask;
  mask.mutable_local_access_mask_changed()->set_access_mask(6);
  // The session's hub may raise a mask change itself, unlike dp in the test of refused rights.
  // This path fires SignalAccessMaskChanged but writes no report, in contrast to Set on the mask
  // with true.
  rtc->DispatchEvent(mask, true);
  EXPECT_EQ(rtc->GetAccessMask().Get(), 6u);
  EXPECT_THAT(probe.seen, ElementsAre("OnControlReady", "SignalAccessMaskChanged"));
  EXPECT_TRUE(stream.writes.empty());
}

TEST_F(RtcControlTest, ForceDisconnectLogsItsReason) {
  auto hub = Hub("rtc");
  int disconnects = 0;
  // The sigslot signal needs a receiver derived from has_slots. It is declared after the hub and
  // so destroyed before it, and its base class then disconnects it.
  struct Receiver : sigslot::has_slots<> {
    int* count;
    void On(RtcControl*, const rtcproto::ErrorMesg&) { ++*count; }
  } receiver;
  receiver.count = &disconnects;
  hub->SignalForceDisconnect.connect(&receiver, &Receiver::On);
  rtcproto::ErrorMesg error;
  // The code is cast from a plain number because the log line checked below prints the number and
  // not a name.
  error.set_code(static_cast<rtcproto::ErrorMesg_ErrorCode>(9));
  hub->ForceDisconnect(error, "too many");
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(capture_->Contains("Forcing disconnect: too many - Error: 9", "rtc_control"));
}

TEST(RtcControlStatsTest, WrittenStatisticsAreStoredBeforeTheyAreAnnounced) {
  auto hub = std::make_shared<RtcControl>(Logger::Instance()->CreateComponent("test", {}), "rtc");
  // Two entries with the first left at its defaults, so the value checked later has to come from
  // the right index.
  std::vector<WebrtcStat> report(2);
  report[1].type = 7;
  WebrtcStat::Value value;
  value.name = 3;
  value.int32 = 42;
  report[1].values.push_back(value);
  size_t seenWhenAnnounced = 0;
  int32_t valueAnnounced = 0;
  auto connection = hub->OnWebrtcStats.connect([&](const std::vector<WebrtcStat>& stats) {
    // Reads the hub from inside the slot. If the hub announced before storing, this would still
    // find the empty list and stay 0.
    seenWhenAnnounced = hub->GetWebrtcStats().size();
    // The size check keeps the slot from indexing into the empty report passed at the end.
    if (stats.size() == 2) valueAnnounced = stats[1].values[0].int32;
  });
  hub->SetWebrtcStats(report);
  EXPECT_EQ(seenWhenAnnounced, 2u);
  EXPECT_EQ(valueAnnounced, 42);
  // An empty report replaces the stored one; it is neither ignored nor appended.
  hub->SetWebrtcStats({});
  EXPECT_TRUE(hub->GetWebrtcStats().empty());
}

}  // namespace
}  // namespace zarn
