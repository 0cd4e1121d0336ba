/*
 * Builds, copies and inspects the envelopes that carry control units and events between hubs and
 * pipe stages. The processed_by list drives the relay: a hub that raises an envelope starts the
 * list, WithHop extends it on a copy, and the hop check reads it to stop loops. Its first entry
 * doubles as the origin, which the rights checks combine with the edge that delivered the
 * envelope. The remaining functions reduce or describe the units inside. No state is kept between
 * calls.
 */
#include "zarn/protocol/messages/ControlRelay.h"

#include <algorithm>

#include <fmt/format.h>

namespace zarn {

namespace {
using rtcproto::ControlEvent;
using rtcproto::ControlPeer;
using rtcproto::ControlPeerAndEvent;

constexpr std::string_view kRouterHubPrefix = "rcsc:";
}  // namespace

std::string RouterHubId(std::string_view connectionId) {
  return std::string(kRouterHubPrefix) + std::string(connectionId);
}

// Identifiers are compared whole, so "rcsc" does not match a listed "rcsc:c1".
bool ControlPeerAndEventHasHop(const ControlPeerAndEvent& envelope, std::string_view stage) {
  const auto& hops = envelope.processed_by();
  if (hops.empty()) return false;  // a viewer's message, the common case
  return std::find(hops.begin(), hops.end(), stage) != hops.end();
}

// The input stays unchanged, so one envelope can go out over several pipes, each copy listing only
// its own stage.
ControlPeerAndEvent WithHop(const ControlPeerAndEvent& envelope, std::string_view stage) {
  ControlPeerAndEvent copy(envelope);
  copy.add_processed_by(std::string(stage));
  return copy;
}

// The guard is tested before the stage is appended. In the other order, a guard equal to the stage
// would stop every envelope.
std::optional<ControlPeerAndEvent> PipeStageForward(const ControlPeerAndEvent& envelope,
                                                    std::string_view stage,
                                                    std::string_view guard) {
  if (ControlPeerAndEventHasHop(envelope, guard)) return std::nullopt;
  return WithHop(envelope, stage);
}

ControlPeerAndEvent MakePeerOutEnvelope(std::string_view hub, const ControlPeer& unit) {
  ControlPeerAndEvent envelope;
  envelope.add_processed_by(std::string(hub));
  *envelope.mutable_peer_out() = unit;
  return envelope;
}

ControlPeerAndEvent MakeEventEnvelope(std::string_view hub, const ControlEvent& event) {
  ControlPeerAndEvent envelope;
  envelope.add_processed_by(std::string(hub));
  *envelope.mutable_event() = event;
  return envelope;
}

// Moves the event's contents instead of copying them; the caller must not rely on what is left in
// its event.
ControlPeerAndEvent MakeEventEnvelope(std::string_view hub, ControlEvent&& event) {
  ControlPeerAndEvent envelope;
  envelope.add_processed_by(std::string(hub));
  *envelope.mutable_event() = std::move(event);
  return envelope;
}

// The list stays empty, so the first hub's hop check returns false and the unit is handled there.
ControlPeerAndEvent WrapViewerUnit(ControlPeer unit) {
  ControlPeerAndEvent envelope;
  *envelope.mutable_peer_in() = std::move(unit);
  return envelope;
}

// The view points into the envelope's own string: use it only while the envelope lives and its
// list is unchanged.
std::string_view EnvelopeFirstStage(const ControlPeerAndEvent& envelope) {
  if (envelope.processed_by().empty()) return {};
  return envelope.processed_by(0);
}

bool EnteredThroughLocalClient(const ControlPeerAndEvent& envelope) {
  const std::string_view first = EnvelopeFirstStage(envelope);
  // The pipe "rcsc" has to match exactly, while a router hub such as "rcsc:c1" matches by its
  // first five characters. substr accepts names shorter than the prefix.
  return first == kPipeRsrv || first == kRouterRcsc || first == kHubMpic ||
         first.substr(0, kRouterHubPrefix.size()) == kRouterHubPrefix;
}

bool GrantsRights(const ControlEvent& event) {
  return event.has_auth_succeeded() || event.has_local_access_mask_changed() ||
         event.has_control_set_state();
}

// The two tests are independent, so an event with both auth_succeeded and a mask change is refused
// for every hub: "rss" fails the second test and "rtc" the first.
bool MayRaiseRights(const ControlEvent& event, std::string_view hubId) {
  if (event.has_auth_succeeded() && hubId != kHubRss) return false;
  if ((event.has_local_access_mask_changed() || event.has_control_set_state()) && hubId != kHubRtc)
    return false;
  return true;
}

// Both conditions are needed because the sender writes processed_by itself: the source says who
// delivered the envelope, the first stage who claims to have raised it. An empty list gives an
// empty first stage, which matches neither hub, so a grant without an origin is refused.
bool RightsGrantTrusted(const ControlPeerAndEvent& envelope, RelaySource source) {
  if (!envelope.has_event() || !GrantsRights(envelope.event())) return true;
  if (source != RelaySource::Service && source != RelaySource::RtcProxy) return false;
  return MayRaiseRights(envelope.event(), EnvelopeFirstStage(envelope));
}

// Presence is tested through the const getters first, since a mutable_ call would create an empty
// peer_in or auth in an envelope that had none.
bool StripViewerPassword(ControlPeerAndEvent* envelope) {
  if (!envelope->has_peer_in() || !envelope->peer_in().has_auth() ||
      !envelope->peer_in().auth().has_user_pass())
    return false;
  envelope->mutable_peer_in()->mutable_auth()->clear_user_pass();
  return true;
}

std::vector<int> HostOnlyParts(const ControlPeer& unit) {
  std::vector<int> parts;
  if (unit.has_desktop_server()) parts.push_back(ControlPeer::kDesktopServerFieldNumber);
  if (unit.has_multi_partner()) parts.push_back(ControlPeer::kMultiPartnerFieldNumber);
  return parts;
}

std::vector<int> StripHostOnlyParts(ControlPeer* unit) {
  // Must be collected before the clears, after which both has_ tests would be false.
  std::vector<int> parts = HostOnlyParts(*unit);
  unit->clear_desktop_server();
  unit->clear_multi_partner();
  return parts;
}

// Starts from an empty unit and copies in what is allowed, so a part not named here is dropped by
// default.
PreAuthUnit ReduceUnitBeforeAuth(const ControlPeer& unit) {
  PreAuthUnit reduced;
  if (unit.has_auth()) *reduced.unit.mutable_auth() = unit.auth();
  if (unit.has_peer_info()) *reduced.unit.mutable_peer_info() = unit.peer_info();
  if (unit.has_ping()) *reduced.unit.mutable_ping() = unit.ping();
  if (unit.has_compression_start()) {
    *reduced.unit.mutable_compression_start() = unit.compression_start();
  }
  // No has_desktop_client test is needed: an absent submessage reads as the default instance, in
  // which add_media_stream is not set.
  if (unit.desktop_client().has_add_media_stream()) {
    reduced.savedMediaStream = unit.desktop_client().add_media_stream();
  }
  return reduced;
}

// Writes only the size and labels of parts, never their contents, so credentials in an auth part
// do not reach the text.
std::string DescribeOutgoingUnit(const ControlPeer& unit) {
  auto label = [](bool present, const char* text) { return present ? text : ""; };
  std::string desktopClient;
  if (unit.has_desktop_client()) {
    const auto& d = unit.desktop_client();
    desktopClient = fmt::format("DesktopClient ( {}{}{}{}{}{})", label(d.has_input(), "Input "),
                                label(d.has_clipboard(), "Clip "),
                                label(d.has_pointer_updates_request(), "PtrUpdateReq "),
                                label(d.has_set_capture_display(), "SetDesCapdDisp "),
                                label(d.has_add_media_stream(), "AddDeskStream "),
                                label(d.has_virtual_display_control(), "VDispCtrl "));
  }
  return fmt::format("{} bytes {}{}{}{}{}{}{}{}{}{}{}", unit.ByteSizeLong(),
                     label(unit.has_auth(), "Auth "), label(unit.has_error(), "Error "),
                     label(unit.has_ping(), "Ping "), label(unit.has_stats(), "Stats "),
                     label(unit.has_peer_info(), "PeerInfo "),
                     label(unit.has_media_control(), "MediaControl "),
                     label(unit.has_multi_partner(), "Multipartner "), desktopClient,
                     label(unit.has_desktop_server(), "DesktopServer "),
                     label(unit.has_bulk_transfer(), "BulkTransfer "),
                     label(unit.has_diagnostics(), "Diagnostics "));
}

}  // namespace zarn
