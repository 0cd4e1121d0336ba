/*
 * Takes one viewer session from the WebRTC offer to decoded video and reports its progress as JSON
 * lines. Host signals, lines from the aiortc peer, mouse commands and the end of the road are all
 * queued as events, and the loop in Run handles them one at a time, so the session's state needs
 * no lock. Control messages travel inside the peer's lines as base64 and are reassembled into
 * frames before they are handled. Each step reached may set the run's goal as done; the first
 * failure ends the run.
 */
#include "viewer/ViewerSteps.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "cloud/Base64.h"
#include "cloud/FrameCodec.h"
#include "zarn/protocol/messages/peer_connection.pb.h"

namespace cloud::viewer {
namespace {

using Clock = std::chrono::steady_clock;
using cloud::sim::FrameCodec;

// The result is framed with its length, the form in which OnHostSignal reads the host's signals
// too.
std::string SdpSignal(const std::string& type, const std::string& sdp, bool rtcv2) {
  zarn::connect::PeerConnectionMesg message;
  message.mutable_sdp()->set_type(type);
  message.mutable_sdp()->set_sdp(sdp);
  message.mutable_sdp()->set_rtcv2(rtcv2);
  return FrameCodec::Frame(message);
}

}  // namespace

// The order matters to Fail, which names the first entry not reached as the step that failed.
const std::vector<std::string>& ViewerSteps::Order() {
  static const std::vector<std::string> order = {"offer",    "answer", "ice",     "rtc",
                                                 "peerInfo", "logon",  "desktop", "video"};
  return order;
}

bool ViewerSteps::IsStep(const std::string& name) {
  const auto& order = Order();
  return std::find(order.begin(), order.end(), name) != order.end();
}

ViewerSteps::ViewerSteps(ViewerStepsOptions options,
                         std::function<void(const std::string&)> sendSignal, std::ostream& out)
    : options_(std::move(options)), sendSignal_(std::move(sendSignal)), out_(out) {}

// Only queues the signal, under the queue's lock, so it may be called from a thread other than the
// one in Run.
void ViewerSteps::OnSignal(const std::string& data) {
  Event event;
  event.data = data;
  Push(std::move(event));
}

// `why` must not be empty: Run tells events apart by which field is filled, and an empty reason
// would be read as a host signal.
void ViewerSteps::OnRoadEnded(const std::string& why) {
  Event event;
  event.roadEnded = why;
  Push(std::move(event));
}

void ViewerSteps::Push(Event event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken loop does not have to wait for it.
  wake_.notify_one();
}

// Returns true when the step asked for was reached and nothing failed, including while the viewer
// stayed afterwards. The caller's thread runs the loop; the reader thread and the peer's callback
// do no more than queue events.
bool ViewerSteps::Run() {
  std::vector<std::string> arguments;
  // The older stack drops "a=sendonly" from its answers; its viewers read them as send-only.
  if (!options_.rtcv2) arguments.push_back("--sendonly-by-default");
  if (options_.offerAudio) arguments.push_back("--offer-audio");
  if (!options_.saveFrame.empty()) {
    arguments.push_back("--save-frame");
    arguments.push_back(options_.saveFrame);
  }
  if (!options_.preferCodec.empty()) {
    arguments.push_back("--prefer-codec");
    arguments.push_back(options_.preferCodec);
  }
  if (!options_.counterLog.empty()) {
    arguments.push_back("--counter-log");
    arguments.push_back(options_.counterLog);
  }
  if (!options_.audioOut.empty()) {
    arguments.push_back("--audio-out");
    arguments.push_back(options_.audioOut);
  }
  // Lines are queued rather than handled in the callback, which leaves the session's state to the
  // loop.
  if (!peer_.Start(arguments, [this](const nlohmann::json& line) {
        Event event;
        event.fromPeer = true;
        event.line = line;
        Push(std::move(event));
      })) {
    Fail("the aiortc peer did not start");
    return false;
  }
  std::thread reader;
  if (options_.mouseFromStdin) reader = std::thread([this] { ReadMouseCommands(); });
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  // The largest time means "not set": no ping is due until the channel is open.
  Clock::time_point nextPing = Clock::time_point::max();
  // Once the last step is reached the viewer stays connected for `stay` before it leaves; the
  // run's time-out no longer applies then, a lost session still ends it.
  Clock::time_point leave = Clock::time_point::max();
  for (;;) {
    // Set once, on the first pass after the goal is reached, so later events do not prolong the
    // stay.
    if (done_ && leave == Clock::time_point::max()) leave = Clock::now() + options_.stay;
    if (failed_) break;
    // The first time, UnplugUsb asks the host to remove a plugged device and five more seconds are
    // granted. When those are over it returns false and the loop ends.
    if (done_ && Clock::now() >= leave) {
      // A plugged device leaves first: the host's answer is waited for a little while.
      if (!UnplugUsb()) break;
      leave = Clock::now() + std::chrono::seconds(5);
    }
    // The host's answer to the removal clears usbPlugged_, which ends the run before the five
    // seconds are up.
    if (usbUnplugAsked_ && !usbPlugged_) break;
    std::unique_lock lock(mutex_);
    // Silence counts from the first control bytes received. Before that the run's time-out is the
    // limit.
    const Clock::time_point silent = heardFromHost_ == Clock::time_point::min()
                                         ? Clock::time_point::max()
                                         : heardFromHost_ + options_.hostSilence;
    // Sleeps until the earliest timer or the next event. Before the channel opens that is the
    // deadline alone; after the goal is reached the deadline drops out.
    const Clock::time_point until =
        std::min({done_ ? Clock::time_point::max() : deadline, nextPing, leave, silent});
    wake_.wait_until(lock, until, [this] { return !events_.empty(); });
    // No event means that a timer ran out. Leaving is tested first, so a planned end is not
    // reported as a time-out or a silent host.
    if (events_.empty()) {
      lock.unlock();
      const Clock::time_point now = Clock::now();
      if (done_ && now >= leave) continue;  // leaving: see the top of the loop
      if (!done_ && now >= deadline) {
        Fail("timed out");
        break;
      }
      if (now >= silent) {
        Fail("the host has sent nothing on the \"rtc\" channel for " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(now - heardFromHost_).count()) +
             " s");
        break;
      }
      if (now < nextPing) continue;
      // Pings keep the session open; the host ends one that stays silent.
      zarn::rtcproto::ControlPeer ping;
      ping.mutable_ping();
      SendControl(ping);
      // Counted from now and not from the missed time, so a loop that was held up does not send
      // several pings in a row.
      nextPing = now + options_.pingEvery;
      continue;
    }
    // The event is moved out and the lock released before handling, so other threads can queue
    // more meanwhile, and a handler could itself call Push.
    Event event = std::move(events_.front());
    events_.pop_front();
    lock.unlock();
    if (!event.mouse.empty()) {
      mouseWaiting_.push_back(event.mouse);
    } else if (event.fromPeer) {
      OnPeerLine(event.line);
    } else if (!event.roadEnded.empty()) {
      Fail(event.roadEnded);
    } else {
      OnHostSignal(event.data);
    }
    // Commands typed before the channel opened are kept and sent here in the order they were
    // typed.
    while (channelOpen_ && !mouseWaiting_.empty()) {
      SendMouseCommand(mouseWaiting_.front());
      mouseWaiting_.pop_front();
    }
    // The first ping is due one interval after the channel opens.
    if (channelOpen_ && nextPing == Clock::time_point::max())
      nextPing = Clock::now() + options_.pingEvery;
  }
  // The reader looks at this flag at least every 100 ms when no input comes, so the join is short.
  // It has to end before the object does, as it uses the queue.
  stopReading_ = true;
  if (reader.joinable()) reader.join();
  peer_.Stop();
  return !failed_;
}

// Runs on its own thread and queues one event per full line. Input may arrive in pieces: "down 10
// 20\nup 1" queues the first command and keeps "up 1" until its newline comes.
void ViewerSteps::ReadMouseCommands() {
  std::string pending;
  while (!stopReading_) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // The short wait lets the loop see stopReading_ even when nothing is typed.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return;  // standard input ended
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // An empty command must not be queued, since Run would take the event for a host signal.
      if (line.empty()) continue;
      Event event;
      event.mouse = std::move(line);
      Push(std::move(event));
    }
  }
}

// Takes "down", "up" or "move" with two whole numbers: "down 10 20" presses the left button at 10,
// 20. Anything else is printed as refused and does not end the run.
void ViewerSteps::SendMouseCommand(const std::string& command) {
  std::istringstream words(command);
  std::string verb;
  int x = 0, y = 0;
  if (!(words >> verb >> x >> y) || (verb != "down" && verb != "up" && verb != "move")) {
    Print({{"event", "mouseRefused"}, {"command", command}});
    return;
  }
  zarn::rtcproto::ControlPeer message;
  auto* mouse = message.mutable_desktop_client()->mutable_input()->mutable_mouse();
  mouse->set_x(x);
  mouse->set_y(y);
  // A move carries no button, so the position changes without a press or release.
  if (verb != "move") {
    mouse->set_button(zarn::rtcproto::MouseButtonLeft);
    mouse->set_pressed(verb == "down");
  }
  SendControl(message);
  Print({{"event", "mouseSent"}, {"command", command}});
}

// Each line carries a "type" that selects the branch, and types not listed here are ignored. A
// null line marks the end of the peer process and fails the run.
void ViewerSteps::OnPeerLine(const nlohmann::json& line) {
  if (line.is_null()) return Fail("the aiortc peer ended");
  const std::string type = line.value("type", "");
  if (type == "offer") {
    sendSignal_(SdpSignal("offer", line.value("sdp", ""), options_.rtcv2));
    return Reached("offer", {{"rtcv2", options_.rtcv2}});
  }
  if (type == "answer") {  // to the host's renegotiation
    sendSignal_(SdpSignal("answer", line.value("sdp", ""), options_.rtcv2));
    Print({{"event", "renegotiated"}});
    // The desktop stream is there once the host's renegotiation after the request is answered
    // and the video track is live; the older stack announces the track in its first answer.
    if (desktopAsked_) renegotiated_ = true;
    // The renegotiation and the video track may come in either order, so both this branch and the
    // "track" one check for the other half.
    if (renegotiated_ && videoTrack_) DesktopStream();
    return;
  }
  if (type == "ice") {
    const std::string state = line.value("state", "");
    if (state == "completed" || state == "connected") {
      // The peer may report "connected" and later "completed"; the first of them is the step, the
      // second is ignored.
      if (!reached_.count("ice")) Reached("ice", {{"state", state}});
    } else if (state == "failed" || state == "closed") {
      Fail("ICE " + state);
    }
    return;
  }
  if (type == "open") {
    // Lets Run start the pings and send the waiting mouse commands.
    channelOpen_ = true;
    Reached("rtc");
    // When "rtc" is the goal, the viewer stays without introducing itself, so no logon follows.
    if (done_) return;
    zarn::rtcproto::ControlPeer info;
    info.mutable_peer_info()->set_platform(zarn::rtcproto::PeerInfoMesg::Windows);
    info.mutable_peer_info()->set_peer_connection2(options_.rtcv2);
    return SendControl(info);
  }
  if (type == "closed") return Fail("the \"rtc\" channel closed");
  if (type == "message") {
    const auto bytes = cloud::sim::Base64Decode(line.value("data", ""));
    if (!bytes) return Fail("the aiortc peer sent bad base64");
    return OnControlBytes(*bytes);
  }
  if (type == "track") {
    Print({{"event", "track"}, {"kind", line.value("kind", "")}});
    if (line.value("kind", "") != "video") return;
    videoTrack_ = true;
    if (renegotiated_) DesktopStream();
    return;
  }
  if (type == "stats") {
    const int frames = line.value("frames", 0);
    // At least one frame is needed even when minFrames is 0, so "video" cannot be reached before
    // something was decoded.
    if (frames >= std::max(options_.minFrames, 1)) {
      Reached("video", {{"frames", frames},
                        {"fps", line.value("fps", 0.0)},
                        {"width", line.value("width", 0)},
                        {"height", line.value("height", 0)},
                        {"codec", line.value("codec", nlohmann::json())}});
      if (options_.input) SendInput();
      return;
    }
    // Polled until enough frames are decoded or the run times out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer_.Write({{"type", "stats"}});
    return;
  }
  if (type == "error") return Print({{"event", "peerError"}, {"error", line.value("error", "")}});
}

// Passes the host's SDP and ICE candidates to the peer and turns a close into a failure. The parts
// are tested one after another, as a signal could hold more than one.
void ViewerSteps::OnHostSignal(const std::string& data) {
  zarn::connect::PeerConnectionMesg message;
  if (!FrameCodec::ParseDelimited(data, message)) return Fail("the host sent an unreadable signal");
  if (message.has_sdp()) {
    // An offer from the host is a renegotiation: the peer's "answer" line to it comes back through
    // OnPeerLine, which sends it on.
    if (message.sdp().type() == "offer") {
      Print({{"event", "renegotiation"}});
      peer_.Write({{"type", "offer"}, {"sdp", message.sdp().sdp()}});
      return;
    }
    peer_.Write({{"type", "answer"}, {"sdp", message.sdp().sdp()}});
    if (!reached_.count("answer")) Reached("answer", {{"rtcv2", message.sdp().rtcv2()}});
  }
  if (message.has_ice_candidate()) {
    peer_.Write({{"type", "candidate"},
                 {"mid", message.ice_candidate().sdp_mid()},
                 {"index", message.ice_candidate().sdp_mline_index()},
                 {"candidate", message.ice_candidate().candidate()}});
  }
  if (message.has_close()) {
    const auto reason = message.close().reason();
    // A close before any answer means that the offer was turned down; after one, that an accepted
    // connection has ended.
    Fail(reached_.count("answer") ? "the host closed the connection" : "the host refused the offer",
         {{"reason", int(reason)},
          {"reasonName", zarn::connect::PeerConnectionCloseMesg::CloseReason_Name(reason)}});
  }
}

// Channel messages need not match frames: the bytes are collected in control_, complete frames are
// handled in order, and the rest waits for the next call.
void ViewerSteps::OnControlBytes(const std::string& bytes) {
  // Any bytes show that the host is alive, even a part of a frame, and put off the silence limit
  // in Run.
  heardFromHost_ = Clock::now();
  control_ += bytes;
  for (;;) {
    const FrameCodec::Read read = FrameCodec::Next(control_);
    if (read.status == FrameCodec::Status::NeedMore) return;
    if (read.status == FrameCodec::Status::Malformed) return Fail("a malformed control frame");
    zarn::rtcproto::ControlPeer message;
    if (!message.ParseFromArray(read.body.data(), int(read.body.size())))
      return Fail("a control message that does not parse");
    control_.erase(0, read.consumed);
    OnControl(message);
    // A message that failed the run stops the loop, so frames already received behind it are not
    // handled.
    if (failed_) return;
  }
}

// Drives the logon: the host's peer info is answered with the credentials, and an access mask with
// the request for the desktop. Errors are handled first, as they end the run whatever else the
// message holds.
void ViewerSteps::OnControl(const zarn::rtcproto::ControlPeer& message) {
  if (message.has_error()) {
    const auto& error = message.error();
    nlohmann::json details = {{"code", error.code()}, {"text", error.text()}};
    // A refusal by the person at the host says how they answered ("Reject", "Timeout", ...).
    if (error.has_interactive_result())
      details["interactiveResult"] =
          zarn::rtcproto::ErrorMesg::InteractiveAuthResult_Name(error.interactive_result());
    return Fail("the host sent an error", details);
  }
  if (message.has_compression_start()) return Fail("the host compresses, which was not offered");
  if (message.has_desktop_server() && message.desktop_server().has_clipboard())
    OnClipboard(message.desktop_server().clipboard());
  // Only the first peer info starts the logon, and the credentials are not sent when "peerInfo"
  // was the goal.
  if (message.has_peer_info() && !reached_.count("peerInfo")) {
    const auto& info = message.peer_info();
    Reached("peerInfo", {{"anonymousAuthOffered", info.anonymous_auth_offered()},
                         {"localAuthOffered", info.local_auth_offered()},
                         {"interactiveAuthOffered", info.interactive_auth_offered()},
                         {"peerConnection2", info.peer_connection2()}});
    if (!done_) SendAuth();
    return;
  }
  if (message.has_desktop_server()) OnDesktopServer(message.desktop_server());
  if (message.has_multi_partner()) OnMultiPartner(message.multi_partner());
  if (message.has_usb_redirector()) OnUsb(message.usb_redirector().data());
  // The access mask is what marks a successful logon; an auth message without one is passed over.
  if (message.has_auth() && message.auth().has_access_mask() && !reached_.count("logon")) {
    Reached("logon", {{"accessMask", message.auth().access_mask()}});
    if (done_) return;
    zarn::rtcproto::ControlPeer request;
    request.mutable_desktop_client()->mutable_add_media_stream()->set_with_audio(
        !options_.audioOut.empty());
    // From here on, an answered renegotiation counts towards the "desktop" step; earlier ones do
    // not.
    desktopAsked_ = true;
    SendControl(request);
  }
}

void ViewerSteps::DesktopStream() {
  // Both the track and each later renegotiation can lead here, and the step and its requests must
  // happen once.
  if (reached_.count("desktop")) return;
  Reached("desktop");
  // Asked also when "desktop" is the last step: the viewer stays to hear the answer.
  if (options_.virtualDisplays > 0) SendVirtualDisplayRequest();
  // The first request for statistics; the "stats" branch of OnPeerLine repeats it until enough
  // frames are decoded.
  if (!done_) peer_.Write({{"type", "stats"}});
}

void ViewerSteps::SendVirtualDisplayRequest() {
  zarn::rtcproto::ControlPeer message;
  auto* create = message.mutable_desktop_client()
                     ->mutable_virtual_display_control()
                     ->mutable_create_displays();
  // Every display asked for offers a single mode, 1280 by 720 at 60 Hz.
  for (int i = 0; i < options_.virtualDisplays; ++i) {
    auto* mode = create->add_displays()->add_modes();
    mode->mutable_size()->set_width(1280);
    mode->mutable_size()->set_height(720);
    mode->set_refresh_rate(60);
  }
  Print({{"event", "virtualDisplaysAsked"}, {"count", options_.virtualDisplays}});
  SendControl(message);
}

void ViewerSteps::OnDesktopServer(const zarn::rtcproto::DesktopServerMesg& message) {
  if (message.has_session_status() && message.session_status().has_virtual_displays()) {
    const auto& status = message.session_status().virtual_displays();
    Print(
        {{"event", "virtualDisplays"}, {"status", int(status.status())}, {"text", status.text()}});
  }
  if (message.has_display_config()) {
    nlohmann::json displays = nlohmann::json::array();
    for (const auto& display : message.display_config().displays()) {
      // Bit 1 of the flags is printed as "virtual": flags of 3 give true, flags of 1 give false.
      displays.push_back({{"id", display.id()},
                          {"virtual", (display.flags() & 2) != 0},
                          {"width", display.pixel_size().width()},
                          {"height", display.pixel_size().height()}});
    }
    Print({{"event", "displayConfig"},
           {"current", message.display_config().current_display_id()},
           {"displays", displays}});
  }
}

// Handles the redirection protocol carried inside control messages: once the host is ready the
// device is offered, once it is accepted its reports are sent. Unreadable data is printed and does
// not end the run.
void ViewerSteps::OnUsb(const std::string& data) {
  zarn::usb::proto::ServerToClientMessage message;
  if (!message.ParseFromString(data)) return Print({{"event", "usbUnreadable"}});
  const auto& device = options_.usbDevice;
  if (message.has_serverreadymessage()) {
    Print({{"event", "usb"}, {"ready", true}, {"status", message.serverreadymessage().status()}});
    // The device is offered once, even if the host says more than once that it is ready, and not
    // when it is already being removed.
    if (device && !usbAsked_ && !usbUnplugAsked_) {
      usbAsked_ = true;
      zarn::usb::proto::ClientToServerMessage add;
      *add.mutable_adddevicemessage()->mutable_device() = SharedDevice(*device, kUsbDeviceId);
      SendUsb(add);
    }
  }
  if (message.has_usbunavailablemessage()) {
    Print({{"event", "usb"},
           {"ready", false},
           {"unavailable", int(message.usbunavailablemessage().reason())}});
  }
  if (message.has_adddeviceresponse()) {
    const auto& added = message.adddeviceresponse();
    Print({{"event", "usbPlugged"}, {"deviceId", added.deviceid()}, {"success", added.success()}});
    // The test of usbPlugged_ keeps a repeated response from sending the reports again.
    if (device && added.deviceid() == kUsbDeviceId && added.success() && !usbPlugged_) {
      usbPlugged_ = true;
      for (const auto& report : device->reports) {
        zarn::usb::proto::ClientToServerMessage in;
        auto* transfer = in.mutable_usbintransfermessage();
        transfer->set_deviceid(kUsbDeviceId);
        transfer->set_endpoint(InterruptInEndpoint(*device));
        transfer->set_data(std::string(report.begin(), report.end()));
        SendUsb(in);
      }
      Print({{"event", "usbReportsSent"}, {"count", device->reports.size()}});
    }
  }
  if (message.has_usbtransfermessage()) {
    // A control request of the device's class: an IN one gets zeros of its length (at most 64
    // bytes), an OUT one succeeds.
    const auto& request = message.usbtransfermessage();
    const auto& setup = request.setuppacket();
    Print({{"event", "usbControl"},
           {"requestType", setup.requesttype()},
           {"request", setup.request()},
           {"value", setup.value()},
           {"index", setup.index()},
           {"length", setup.length()}});
    zarn::usb::proto::ClientToServerMessage complete;
    auto* done = complete.mutable_usbtransfercompletemessage();
    // The host's request id is returned so that it can match the completion to its request.
    done->set_requestid(request.requestid());
    done->set_deviceid(request.deviceid());
    done->set_endpoint(request.endpoint());
    // Bit 0x80 of the request type means that data flows to the host. A length of 8 gives eight
    // zeros, 200 gives 64 and a negative one gives none.
    if (setup.requesttype() & 0x80)
      done->set_data(std::string(std::clamp(setup.length(), 0, 64), '\0'));
    SendUsb(complete);
  }
  if (message.has_removedeviceresponse()) {
    const auto& removed = message.removedeviceresponse();
    Print({{"event", "usbUnplugged"},
           {"deviceId", removed.deviceid()},
           {"success", removed.success()}});
    // Cleared even when the host reports no success, so that Run does not wait any longer for the
    // removal.
    if (removed.deviceid() == kUsbDeviceId) usbPlugged_ = false;
  }
}

// Tells Run whether to wait for the host: true just once, when the removal has been sent, and
// false when nothing is plugged or the request was made before.
bool ViewerSteps::UnplugUsb() {
  if (!usbPlugged_) return false;
  if (!usbUnplugAsked_) {
    usbUnplugAsked_ = true;
    zarn::usb::proto::ClientToServerMessage remove;
    remove.mutable_removedevicemessage()->set_deviceid(kUsbDeviceId);
    SendUsb(remove);
    return true;
  }
  return false;  // asked already: the host did not answer in time
}

// A USB message travels as serialized bytes inside a control message, without a frame of its own.
void ViewerSteps::SendUsb(const zarn::usb::proto::ClientToServerMessage& message) {
  zarn::rtcproto::ControlPeer control;
  control.mutable_usb_redirector()->set_data(message.SerializeAsString());
  SendControl(control);
}

// Prints one line per message, holding just the parts that are present.
void ViewerSteps::OnMultiPartner(const zarn::rtcproto::MultiPartner& message) {
  nlohmann::json line = {{"event", "multiPartner"}};
  if (message.has_partner_init()) line["partnerInit"] = message.partner_init().partner_id();
  if (message.has_partner_joined()) {
    nlohmann::json partners = nlohmann::json::array();
    for (const auto& partner : message.partner_joined().partners())
      partners.push_back({{"partnerId", partner.partner_id()},
                          {"firstName", partner.first_name()},
                          {"lastName", partner.last_name()}});
    line["partnerJoined"] = partners;
  }
  if (message.has_partner_left()) line["partnerLeft"] = message.partner_left().partner_id();
  if (message.has_partner_input()) {
    const auto& input = message.partner_input();
    line["partnerInput"] = {{"partnerId", input.partner_id()}};
    if (input.has_blocked()) line["partnerInput"]["blocked"] = input.blocked();
    // Input without a button, such as a plain move, is printed with the partner's id alone.
    if (input.has_input() && input.input().has_mouse() && input.input().mouse().has_button()) {
      line["partnerInput"]["button"] = static_cast<int>(input.input().mouse().button());
      line["partnerInput"]["pressed"] = input.input().mouse().pressed();
    }
  }
  Print(line);
}

// "interactive" and "pass:name:password" are recognised; any other value logs on anonymously.
void ViewerSteps::SendAuth() {
  zarn::rtcproto::ControlPeer message;
  auto* auth = message.mutable_auth();
  if (options_.auth == "interactive") {
    auth->mutable_interactive_auth();
  } else if (options_.auth.rfind("pass:", 0) == 0) {
    const std::string rest = options_.auth.substr(5);
    // The first colon ends the name, so "pass:zoe:a:b" gives the name "zoe" and the password
    // "a:b". Without a second colon the password is empty.
    const size_t colon = rest.find(':');
    auth->mutable_user_pass()->set_username(rest.substr(0, colon));
    auth->mutable_user_pass()->set_password(colon == std::string::npos ? ""
                                                                       : rest.substr(colon + 1));
  } else {
    auth->mutable_anonymous_auth();
  }
  SendControl(message);
}

void ViewerSteps::SendInput() {
  // The clicks and keys are sent once in a run, however often statistics arrive.
  if (inputSent_) return;
  inputSent_ = true;
  auto send = [this](const zarn::rtcproto::InputEvent& event) {
    zarn::rtcproto::ControlPeer message;
    *message.mutable_desktop_client()->mutable_input() = event;
    SendControl(message);
  };
  // The keys of the letters (USB usage page 7: "a" is 4).
  for (const char* c = kTyped; *c; ++c) {
    for (const bool pressed : {true, false}) {
      zarn::rtcproto::InputEvent event;
      event.mutable_key()->set_pressed(pressed);
      // Works for the letters a to z only: "c" is 2 + 4 = 6, so the usage is 0x70006.
      event.mutable_key()->set_usb_usage(0x70000u | static_cast<uint32_t>(*c - 'a' + 4));
      send(event);
    }
  }
  // The pointer is placed first because the click events below carry no position.
  zarn::rtcproto::InputEvent move;
  move.mutable_mouse()->set_x(kClickX);
  move.mutable_mouse()->set_y(kClickY);
  send(move);
  for (const bool pressed : {true, false}) {
    zarn::rtcproto::InputEvent click;
    click.mutable_mouse()->set_button(zarn::rtcproto::MouseButtonLeft);
    click.mutable_mouse()->set_pressed(pressed);
    send(click);
  }
  // Announces text without sending it; OnClipboard delivers it when the host asks.
  zarn::rtcproto::ControlPeer offer;
  offer.mutable_desktop_client()->mutable_clipboard()->mutable_available()->add_types(
      zarn::rtcproto::ClipboardTypeText);
  SendControl(offer);
  Print({{"event", "inputSent"}});
}

void ViewerSteps::OnClipboard(const zarn::rtcproto::ClipboardMesg& message) {
  if (message.has_available()) {
    nlohmann::json types = nlohmann::json::array();
    for (const int type : message.available().types()) types.push_back(type);
    Print({{"event", "clipboard"}, {"available", types}});
    const auto& listed = message.available().types();
    // The host's text is fetched only in a run with input; otherwise the announcement is just
    // printed.
    if (options_.input && std::find(listed.begin(), listed.end(),
                                    zarn::rtcproto::ClipboardTypeText) != listed.end()) {
      zarn::rtcproto::ControlPeer request;
      request.mutable_desktop_client()->mutable_clipboard()->mutable_request_content()->set_type(
          zarn::rtcproto::ClipboardTypeText);
      SendControl(request);
    }
  }
  if (message.has_request_content()) {
    Print({{"event", "clipboard"}, {"request", message.request_content().type()}});
    // Answered only after SendInput has announced the text, and for no type but text.
    if (inputSent_ && message.request_content().type() == zarn::rtcproto::ClipboardTypeText) {
      zarn::rtcproto::ControlPeer content;
      auto* out = content.mutable_desktop_client()->mutable_clipboard()->mutable_content();
      out->set_type(zarn::rtcproto::ClipboardTypeText);
      out->set_data(kClipboardText);
      SendControl(content);
    }
  }
  if (message.has_content()) {
    Print({{"event", "clipboard"},
           {"type", message.content().type()},
           {"text", message.content().data()}});
  }
}

void ViewerSteps::SendControl(const zarn::rtcproto::ControlPeer& message) {
  // The peer takes JSON lines, which cannot hold raw bytes, hence the base64 around the framed
  // message.
  peer_.Write({{"type", "send"}, {"data", cloud::sim::Base64Encode(FrameCodec::Frame(message))}});
}

void ViewerSteps::Reached(const std::string& step, nlohmann::json details) {
  reached_.insert(step);
  details["event"] = "step";
  details["step"] = step;
  Print(details);
  // Reaching the goal does not stop the loop: Run sees done_ and starts the stay.
  if (step == options_.until) done_ = true;
}

// Only the first failure is printed; later ones are mostly its consequences. With "offer" and
// "answer" reached, the step named is "ice".
void ViewerSteps::Fail(const std::string& error, nlohmann::json details) {
  if (failed_) return;
  // After the last step the viewer only stays: what fails then is the session it holds.
  std::string step = "stay";
  for (const std::string& name : Order()) {
    if (done_) break;
    if (!reached_.count(name)) {
      step = name;
      break;
    }
  }
  details["event"] = "failed";
  details["step"] = step;
  details["error"] = error;
  Print(details);
  failed_ = true;
  // Set after the step was worked out, as done_ would have made it "stay".
  done_ = true;
}

// endl flushes each line, so a program reading through a pipe sees it at once.
void ViewerSteps::Print(const nlohmann::json& line) { out_ << line.dump() << std::endl; }

}  // namespace cloud::viewer
