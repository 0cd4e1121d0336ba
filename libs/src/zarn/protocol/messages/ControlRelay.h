#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/protocol/messages/control.pb.h"

namespace zarn {

// ---- Stage identifiers placed in processed_by ----

inline constexpr std::string_view kHubRtc = "rtc";       // holds the control stream (RTC proxy)
inline constexpr std::string_view kHubRss = "rss";       // the service's hub of the connection
inline constexpr std::string_view kHubDp = "dp";         // the desktop proxy's hub
inline constexpr std::string_view kHubMpic = "mpic";     // the multi-partner presenter's hub
inline constexpr std::string_view kPipeRsc = "rsc";      // service <-> RTC session proxy
inline constexpr std::string_view kPipeDpcs = "dpcs";    // RTC session proxy <-> desktop proxy
inline constexpr std::string_view kPipeRsrv = "rsrv";    // service <-> its local clients
inline constexpr std::string_view kRouterRcsc = "rcsc";  // a local client's control router

// The hub the control router of a local client makes for one connection: "rcsc:<connection id>".
std::string RouterHubId(std::string_view connectionId);

// ---- Relay rule ----

// Whether `stage` already handled the envelope.
bool ControlPeerAndEventHasHop(const rtcproto::ControlPeerAndEvent& envelope,
                               std::string_view stage);

// The copy a hub or stage passes on: the envelope with `stage` appended to processed_by.
rtcproto::ControlPeerAndEvent WithHop(const rtcproto::ControlPeerAndEvent& envelope,
                                      std::string_view stage);

// What a pipe stage sends over its pipe: nothing when `guard` is listed (normally the stage's own
// identifier; the RTC proxy's stage towards the service guards with "rss"), else the copy with
// `stage` appended.
std::optional<rtcproto::ControlPeerAndEvent> PipeStageForward(
    const rtcproto::ControlPeerAndEvent& envelope, std::string_view stage, std::string_view guard);

// An envelope a hub raises itself: processed_by = [hub], and the unit for the viewer or the event.
rtcproto::ControlPeerAndEvent MakePeerOutEnvelope(std::string_view hub,
                                                  const rtcproto::ControlPeer& unit);
rtcproto::ControlPeerAndEvent MakeEventEnvelope(std::string_view hub,
                                                const rtcproto::ControlEvent& event);
rtcproto::ControlPeerAndEvent MakeEventEnvelope(std::string_view hub,
                                                rtcproto::ControlEvent&& event);
// A unit read from the control stream, wrapped for the "rtc" hub: only peer_in, nothing listed.
rtcproto::ControlPeerAndEvent WrapViewerUnit(rtcproto::ControlPeer unit);

// ---- Where an envelope came from ----

// The first identifier of processed_by: the hub (or stage) where the envelope entered the relay;
// empty for an envelope that no stage handled yet.
std::string_view EnvelopeFirstStage(const rtcproto::ControlPeerAndEvent& envelope);

// Whether the envelope entered through a local client of the service (agent, session services,
// tool): its first stage is a control router's hub or pipe, the presenter's hub or the local pipe.
bool EnteredThroughLocalClient(const rtcproto::ControlPeerAndEvent& envelope);

// Whether an event grants rights or sets what a late hub starts from: auth_succeeded,
// local_access_mask_changed or control_set_state.
bool GrantsRights(const rtcproto::ControlEvent& event);

// Whether the hub `hubId` may raise the event: an event that grants no rights may come from any
// hub; auth_succeeded only from "rss" (the service, whose authenticators decide), the mask and
// state events only from "rtc" (the session, which holds the rights).
bool MayRaiseRights(const rtcproto::ControlEvent& event, std::string_view hubId);

// The process a relay record arrived from, as the transport edge that delivered it knows it.
// Records that come down from a process that checks them (the service, the RTC session proxy)
// may carry rights; the desktop proxy and the local clients run in a user's session and can put
// any identifiers into processed_by, so nothing they send grants rights.
enum class RelaySource {
  Unknown,   // no edge vouches for it
  Service,   // from the service: "rsc" into the RTC session proxy, "rsrv" into a router
  RtcProxy,  // from the RTC session proxy: "rsc" into the service, "dpcs" into the desktop proxy
  DesktopProxy,  // from the desktop proxy: "dpcs" into the RTC session proxy
  LocalClient,   // from an agent, session services or a tool: "rsrv" into the service
};

// Whether a hub may honour and pass on the rights an envelope's event grants: it came from the
// service or the RTC session proxy, and its first stage is the hub that may raise the event.
// True for an envelope whose event grants no rights (or that has no event).
bool RightsGrantTrusted(const rtcproto::ControlPeerAndEvent& envelope, RelaySource source);

// Takes the viewer's user name and password (AuthMesg field 1) out of the envelope's incoming
// unit; the rest of the unit stays. The service's hub and the desktop-proxy edge pass records
// on through this, so the password never leaves the service and the RTC session proxy. True
// when something was taken out.
bool StripViewerPassword(rtcproto::ControlPeerAndEvent* envelope);

// ---- Handling order ----

// A hub handles an envelope's parts as peer_in, event, peer_out.
inline constexpr std::array<int, 3> kControlPeerAndEventHandlingOrder{2, 4, 3};

// A hub handles the parts of a unit from the viewer in this order: desktop_client,
// desktop_server, multi_partner, connection_control, media_control, auth, error, ping, peer_info,
// stats, compression_start, peer_signal, usb_redirector, bulk_transfer, diagnostics,
// diagnostics_request.
inline constexpr std::array<int, 16> kControlPeerHandlingOrder{2, 6, 9,  11, 3,  1,  4,  5,
                                                               7, 8, 10, 12, 23, 13, 14, 15};

// A hub dispatches the parts of a ControlEvent in this order.
inline constexpr std::array<int, 23> kControlEventHandlingOrder{
    1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10, 13, 12, 14, 15, 16, 17, 19, 23, 18, 22, 20, 21};

// ---- Units from the viewer ----

// The parts of a viewer's unit that only the host may send (desktop_server, multi_partner), by
// field number; the receiving hub drops them.
std::vector<int> HostOnlyParts(const rtcproto::ControlPeer& unit);
// Whether it has any; inline, since every message a viewer sends is asked.
inline bool HasHostOnlyParts(const rtcproto::ControlPeer& unit) {
  return unit.has_desktop_server() || unit.has_multi_partner();
}
// Removes them; returns the field numbers removed.
std::vector<int> StripHostOnlyParts(rtcproto::ControlPeer* unit);

// A unit before authentication keeps only auth, peer_info, ping and compression_start; a request
// to add the desktop media stream is taken out to be carried out after authentication.
struct PreAuthUnit {
  rtcproto::ControlPeer unit;
  std::optional<rtcproto::AddDesktopMediaStream> savedMediaStream;
};
PreAuthUnit ReduceUnitBeforeAuth(const rtcproto::ControlPeer& unit);

// The debug description of a unit the host sends: its size and a label per part present, e.g.
// "123 bytes: Auth Ping DesktopClient ( Input Clip )".
std::string DescribeOutgoingUnit(const rtcproto::ControlPeer& unit);

}  // namespace zarn
