/*
 * Drives the relay functions with hand-built envelopes, chained the way hubs and pipes would chain
 * them, without any process or transport. One test carries a single event from the desktop proxy
 * to the service and on to its local clients, and a table pairs events with raisers and sources to
 * check the rights rules. Others cover password removal, viewer units and the debug text. The last
 * feeds two of the handling-order arrays to container visitors and records the sequence of calls.
 */
#include "zarn/protocol/messages/ControlRelay.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "zarn/protocol/messages/ContainerVisitor.h"

namespace zarn {
namespace {

using rtcproto::ControlEvent;
using rtcproto::ControlPeer;
using rtcproto::ControlPeerAndEvent;

// Copies the repeated field into a vector so that a whole path can be compared with a literal
// list.
std::vector<std::string> Hops(const ControlPeerAndEvent& e) {
  return {e.processed_by().begin(), e.processed_by().end()};
}

// The presence of auth_succeeded is what makes this a rights grant; GrantsRights does not look at
// the mask value.
ControlEvent AuthSucceeded() {
  ControlEvent event;
  event.mutable_auth_succeeded()->set_access_mask(7);
  return event;
}

// A hub handles an envelope unless it already did, then relays a copy listing itself.
std::optional<ControlPeerAndEvent> AtHub(const ControlPeerAndEvent& envelope,
                                         std::string_view hub) {
  // Gives the same result as PipeStageForward with the hub as both stage and guard.
  if (ControlPeerAndEventHasHop(envelope, hub)) return std::nullopt;
  return WithHop(envelope, hub);
}

TEST(ControlRelayTest, DesktopProxyEventReachesTheServiceOnceAndNeverReturns) {
  ControlEvent event;
  event.mutable_session_closing();
  const ControlPeerAndEvent raised = MakeEventEnvelope(kHubDp, event);

  // The raised envelope lists only "dp", so the guard "dpcs" lets it through and the copy lists
  // "dp", "dpcs".
  auto overDpcs = PipeStageForward(raised, kPipeDpcs, kPipeDpcs);
  ASSERT_TRUE(overDpcs);
  auto atRtc = AtHub(*overDpcs, kHubRtc);
  ASSERT_TRUE(atRtc);
  EXPECT_FALSE(PipeStageForward(*atRtc, kPipeDpcs, kPipeDpcs));  // not back to the desktop proxy
  // The guard here is the service's hub, not the pipe's own name: the question is whether the
  // service has already handled the event. The list "dp", "dpcs", "rtc" has no "rss", so the copy
  // goes out with "rsc" added.
  auto toService = PipeStageForward(*atRtc, kPipeRsc, kHubRss);
  ASSERT_TRUE(toService);
  EXPECT_EQ(Hops(*toService), (std::vector<std::string>{"dp", "dpcs", "rtc", "rsc"}));

  auto atRss = AtHub(*toService, kHubRss);
  ASSERT_TRUE(atRss);
  EXPECT_FALSE(PipeStageForward(*atRss, kPipeRsc, kPipeRsc));  // not back to the RTC proxy
  // "rsc" and "rss" are listed by now but "rsrv" is not, so the event still goes down to the local
  // clients.
  auto toAgent = PipeStageForward(*atRss, kPipeRsrv, kPipeRsrv);
  ASSERT_TRUE(toAgent);
  EXPECT_EQ(Hops(*toAgent), (std::vector<std::string>{"dp", "dpcs", "rtc", "rsc", "rss", "rsrv"}));
  // An agent's answer over the same pipe is not echoed, and the desktop proxy drops its own.
  EXPECT_FALSE(PipeStageForward(*toAgent, kPipeRsrv, kPipeRsrv));
  EXPECT_FALSE(AtHub(*toAgent, kHubDp));
  // Five more hops have been appended, yet the origin is still the hub that raised the event.
  // Passing over "rsrv" on the way does not make it an envelope that entered through a local
  // client.
  EXPECT_EQ(EnvelopeFirstStage(*toAgent), "dp");
  EXPECT_FALSE(EnteredThroughLocalClient(*toAgent));
}

TEST(ControlRelayTest, RightsGrantsAreTrustedOnlyFromTheirRaiserAndACheckingProcess) {
  ControlEvent mask;
  mask.mutable_local_access_mask_changed()->set_access_mask(7);
  ControlEvent state;
  state.mutable_control_set_state()->set_control_id("dp");
  ControlEvent closing;
  closing.mutable_session_closing();
  EXPECT_TRUE(GrantsRights(AuthSucceeded()));
  EXPECT_TRUE(GrantsRights(mask));
  EXPECT_TRUE(GrantsRights(state));  // a snapshot without a mask still sets a late hub's state
  EXPECT_FALSE(GrantsRights(closing));

  // Kept in a named variable because Case::raisedBy is only a view: the rows point into this
  // string until the loop ends.
  const std::string routerHub = RouterHubId("c1");
  // One row of the table: raisedBy becomes the first stage, source is the edge that delivered the
  // envelope, and trusted is the expected answer of RightsGrantTrusted.
  struct Case {
    ControlEvent event;
    std::string_view raisedBy;
    RelaySource source;
    bool trusted;
  };
  const Case cases[] = {
      // The service's authenticators, into the RTC session proxy and on to a router.
      {AuthSucceeded(), kHubRss, RelaySource::Service, true},
      {AuthSucceeded(), kHubRss, RelaySource::RtcProxy, true},
      // The old rule trusted only "rtc", which refused every real logon.
      {AuthSucceeded(), kHubRtc, RelaySource::Service, false},
      {AuthSucceeded(), kHubDp, RelaySource::DesktopProxy, false},
      {AuthSucceeded(), kPipeDpcs, RelaySource::RtcProxy, false},
      {AuthSucceeded(), routerHub, RelaySource::Service, false},
      // A desktop proxy or a local client that names "rss" itself is still not trusted.
      {AuthSucceeded(), kHubRss, RelaySource::DesktopProxy, false},
      {AuthSucceeded(), kHubRss, RelaySource::LocalClient, false},
      {AuthSucceeded(), kHubRss, RelaySource::Unknown, false},
      {mask, kHubRtc, RelaySource::RtcProxy, true},
      {mask, kHubRtc, RelaySource::Service, true},
      {mask, kHubRss, RelaySource::RtcProxy, false},
      {mask, kHubRtc, RelaySource::LocalClient, false},
      {state, kHubRtc, RelaySource::Service, true},
      {state, kHubMpic, RelaySource::Service, false},
      {state, kHubDp, RelaySource::DesktopProxy, false},
      // Events that grant nothing pass from anywhere.
      {closing, kHubDp, RelaySource::DesktopProxy, true},
      {closing, routerHub, RelaySource::LocalClient, true},
  };
  for (const Case& c : cases) {
    // The extra hop makes the list, for example, "rss", "rsc", so a check that read the last stage
    // instead of the first would fail here.
    const auto envelope = WithHop(MakeEventEnvelope(c.raisedBy, c.event), kPipeRsc);
    EXPECT_EQ(RightsGrantTrusted(envelope, c.source), c.trusted)
        << c.raisedBy << " " << static_cast<int>(c.source) << " " << c.event.ShortDebugString();
    // The expectation is worked out from the event and the raiser, not taken from c.trusted,
    // because MayRaiseRights does not know the source. For auth_succeeded raised by "rss" but
    // delivered by DesktopProxy, it returns true although the row expects false from
    // RightsGrantTrusted.
    EXPECT_EQ(
        MayRaiseRights(c.event, c.raisedBy),
        c.raisedBy == (c.event.has_auth_succeeded() ? kHubRss : kHubRtc) || !GrantsRights(c.event));
  }
  // A bare envelope with no first stage grants nothing.
  ControlPeerAndEvent bare;
  *bare.mutable_event() = AuthSucceeded();
  // Even with the Service source the grant is refused, as an empty first stage is neither "rss"
  // nor "rtc".
  EXPECT_FALSE(RightsGrantTrusted(bare, RelaySource::Service));
}

TEST(ControlRelayTest, ThePasswordIsTakenOutAndTheRestOfTheUnitStays) {
  ControlPeerAndEvent envelope;
  auto* auth = envelope.mutable_peer_in()->mutable_auth();
  auth->mutable_user_pass()->set_username("bob");
  auth->mutable_user_pass()->set_password("secret");
  // A second part inside auth and a ping beside it show that only user_pass is cleared, not the
  // whole auth part or unit.
  auth->mutable_interactive_auth();
  envelope.mutable_peer_in()->mutable_ping();
  EXPECT_TRUE(StripViewerPassword(&envelope));
  EXPECT_TRUE(envelope.peer_in().has_auth());
  EXPECT_FALSE(envelope.peer_in().auth().has_user_pass());
  EXPECT_TRUE(envelope.peer_in().auth().has_interactive_auth());
  EXPECT_TRUE(envelope.peer_in().has_ping());
  // A second call finds nothing left to take out and says so, which makes repeated stripping along
  // the path harmless.
  EXPECT_FALSE(StripViewerPassword(&envelope));
  ControlPeerAndEvent none;
  EXPECT_FALSE(StripViewerPassword(&none));
  // The check itself must not create the incoming unit, or an envelope without one would seem to
  // carry a viewer's message.
  EXPECT_FALSE(none.has_peer_in());
}

TEST(ControlRelayTest, ViewerUnits) {
  ControlPeer unit;
  unit.mutable_auth()->mutable_user_pass()->set_username("bob");
  unit.mutable_desktop_client()->mutable_input();
  unit.mutable_desktop_client()->mutable_add_media_stream()->set_with_audio(true);
  unit.mutable_desktop_server()->mutable_display_config();
  unit.mutable_multi_partner();
  unit.mutable_ping();
  unit.mutable_stats();

  // 6 is desktop_server and 9 is multi_partner, listed in the order in which HostOnlyParts tests
  // them.
  EXPECT_EQ(HostOnlyParts(unit), (std::vector<int>{6, 9}));
  PreAuthUnit reduced = ReduceUnitBeforeAuth(unit);
  EXPECT_TRUE(reduced.unit.has_auth());
  EXPECT_TRUE(reduced.unit.has_ping());
  EXPECT_FALSE(reduced.unit.has_desktop_client());
  EXPECT_FALSE(reduced.unit.has_stats());
  // The request outlives the desktop_client part it came from, which the reduced unit no longer
  // has.
  ASSERT_TRUE(reduced.savedMediaStream);
  EXPECT_TRUE(reduced.savedMediaStream->with_audio());

  // Stripping works in place, so a copy keeps the full unit intact.
  ControlPeer stripped = unit;
  EXPECT_EQ(StripHostOnlyParts(&stripped), (std::vector<int>{6, 9}));
  EXPECT_FALSE(stripped.has_desktop_server() || stripped.has_multi_partner());
  EXPECT_TRUE(stripped.has_desktop_client());

  auto wrapped = WrapViewerUnit(stripped);
  EXPECT_TRUE(wrapped.has_peer_in());
  EXPECT_TRUE(wrapped.processed_by().empty());
  EXPECT_EQ(EnvelopeFirstStage(wrapped), "");

  ControlPeer out;
  out.mutable_ping();
  out.mutable_desktop_client()->mutable_clipboard();
  // The size is taken from the message itself, so the expected text does not depend on how the
  // parts are encoded.
  EXPECT_EQ(DescribeOutgoingUnit(out),
            fmt::format("{} bytes Ping DesktopClient ( Clip )", out.ByteSizeLong()));
  // The desktop-client text sits between the multi-partner and the desktop-server names.
  ControlPeer mixed;
  mixed.mutable_auth();
  mixed.mutable_multi_partner();
  mixed.mutable_desktop_client()->mutable_input();
  mixed.mutable_desktop_server();
  EXPECT_EQ(DescribeOutgoingUnit(mixed),
            fmt::format("{} bytes Auth Multipartner DesktopClient ( Input )DesktopServer ",
                        mixed.ByteSizeLong()));
  auto envelope = MakePeerOutEnvelope(kHubRss, out);
  EXPECT_EQ(Hops(envelope), std::vector<std::string>{"rss"});
  EXPECT_TRUE(envelope.has_peer_out());
}

TEST(ControlRelayTest, HandlingOrders) {
  using E = ControlEvent;
  std::vector<int> seen;
  // Makes a handler that records the number n whatever message it gets: n is captured by value,
  // since it is gone once note returns, and seen by reference.
  auto note = [&](int n) { return [&seen, n](const auto&) { seen.push_back(n); }; };
  // The handlers are given as 18, 22, 11, 10, but the array decides: it has 11 before 10 and 18
  // before 22. Its other entries have no handler here and are passed over.
  auto dispatch = MakeContainerVisitor<E, kControlEventHandlingOrder>(
      OnKind<E::kStatsFieldNumber, &E::has_stats, &E::stats>(note(18)),
      OnKind<E::kRequestStatsFieldNumber, &E::has_request_stats, &E::request_stats>(note(22)),
      OnKind<E::kLocalMouseFieldNumber, &E::has_local_mouse, &E::local_mouse>(note(11)),
      OnKind<E::kLocalMouseControlFieldNumber, &E::has_local_mouse_control,
             &E::local_mouse_control>(note(10)));
  E event;
  event.mutable_request_stats();
  event.mutable_stats();
  event.mutable_local_mouse_control();
  event.mutable_local_mouse();
  dispatch.Visit(event);
  EXPECT_EQ(seen, (std::vector<int>{11, 10, 18, 22}));

  using P = ControlPeer;
  // The handlers below write to the same vector, so the four numbers from the event test have to
  // go first.
  seen.clear();
  // In the array 23 stands directly before 13, so usb_redirector is expected ahead of
  // bulk_transfer despite its higher field number.
  auto hub = MakeContainerVisitor<P, kControlPeerHandlingOrder>(
      OnKind<P::kAuthFieldNumber, &P::has_auth, &P::auth>(note(1)),
      OnKind<P::kDesktopClientFieldNumber, &P::has_desktop_client, &P::desktop_client>(note(2)),
      OnKind<P::kUsbRedirectorFieldNumber, &P::has_usb_redirector, &P::usb_redirector>(note(23)),
      OnKind<P::kBulkTransferFieldNumber, &P::has_bulk_transfer, &P::bulk_transfer>(note(13)));
  P unit;
  unit.mutable_auth();
  unit.mutable_desktop_client();
  unit.mutable_bulk_transfer();
  unit.mutable_usb_redirector();
  hub.Visit(unit);
  // desktop_client before auth: checked against the access mask held before this logon.
  EXPECT_EQ(seen, (std::vector<int>{2, 1, 23, 13}));
}

}  // namespace
}  // namespace zarn
