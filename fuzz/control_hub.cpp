// The control hub's reader: framed units from the viewer into the session's hub "rtc", and
// relay records from the processes that may not grant rights (the desktop proxy into "rtc", a
// local client into the service's "rss") or from the service into a router's hub. The first
// byte picks the path (bits 0-1) and the connection's rights (bits 2-4); the rest arrives in
// pieces and is read frame by frame, as the data channel and the pipes deliver it.
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/rtc/session/RtcControlRouter.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

enum Path { kViewer = 0, kDesktopProxy = 1, kLocalClient = 2, kService = 3 };

// Checks every record a hub passes on: what the path may not carry never leaves the hub.
void CheckRelayed(const rtcproto::ControlPeerAndEvent& record, std::string_view hub, Path path) {
  if (hub == kHubRtc && record.has_peer_in()) FUZZ_CHECK(HostOnlyParts(record.peer_in()).empty());
  if (hub == kHubRss) FUZZ_CHECK(!record.peer_in().auth().has_user_pass());
  if (path != kService && record.has_event()) FUZZ_CHECK(!GrantsRights(record.event()));
  FUZZ_CHECK(ControlPeerAndEventHasHop(record, hub));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  if (size < 1) return 0;
  const Path path = static_cast<Path>(data[0] & 3);
  const uint32_t mask = (data[0] >> 2) & 7;

  InlineRunner runner;
  auto log = Logger::Instance()->CreateComponent("fuzz.hub", {});
  RtcControlRouter router(log, &runner, "rcsc");
  const char* id = path == kLocalClient ? "rss" : "rtc";
  std::shared_ptr<RtcControl> hub =
      path == kService ? router.GetOrCreateControl("c1") : std::make_shared<RtcControl>(log, id);
  hub->GetAccessMask().Set(mask, false);
  StringOutput toViewer;
  if (path != kLocalClient) hub->SetControlStream(&toViewer);

  int logons = 0;
  auto authSeen = hub->OnAuthSucceeded.connect([&](const RtcControl::AuthInfo&) { ++logons; });
  auto relayed = hub->OnControlPeerAndEvent.connect(
      [&](const rtcproto::ControlPeerAndEvent& r) { CheckRelayed(r, hub->GetControlId(), path); });
  int routed = 0;
  auto out = router.OnRouterControlPeerAndEvent.connect(
      [&](const std::string&, const rtcproto::ControlPeerAndEvent& r) {
        FUZZ_CHECK(ControlPeerAndEventHasHop(r, "rcsc"));
        ++routed;
      });

  ArrivedBytes in;
  for (const auto& piece : SplitPieces(data + 1, size - 1)) {
    in.Append(piece);
    if (path == kViewer) {
      rtcproto::ControlPeer unit;
      while (ReadDelimitedMessage(Log(), in, unit)) {
        hub->ProcessControlPeerAndEvent(WrapViewerUnit(unit));
        unit.Clear();
      }
      continue;
    }
    rtcproto::ControlPeerAndEvent record;
    while (ReadDelimitedMessage(Log(), in, record)) {
      switch (path) {
        case kDesktopProxy:
          hub->ProcessControlPeerAndEvent(record, RelaySource::DesktopProxy);
          break;
        case kLocalClient:
          hub->ProcessControlPeerAndEvent(record, RelaySource::LocalClient);
          break;
        default:
          router.ProcessServiceRecord("c1", record);
          if (record.has_event() && record.event().has_active_connection_infos())
            router.SetActiveConnectionInfos(record.event().active_connection_infos());
          break;
      }
      record.Clear();
    }
    runner.RunUntilIdle();
  }

  // Neither the viewer nor a process in a user's session grants rights.
  if (path != kService) {
    FUZZ_CHECK(logons == 0);
    FUZZ_CHECK(hub->GetAccessMask().Get() == mask);
  }
  // What went to the viewer is whole frames of messages that parse.
  bool complete = false;
  for (const Frame& frame : ScanFrames(toViewer.bytes, &complete)) {
    rtcproto::ControlPeer message;
    FUZZ_CHECK(message.ParseFromArray(toViewer.bytes.data() + frame.offset + frame.prefix,
                                      static_cast<int>(frame.length)));
  }
  FUZZ_CHECK(complete);
  (void)routed;
  return 0;
}
