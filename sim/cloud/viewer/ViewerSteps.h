#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "viewer/ExternalPeer.h"
#include "viewer/UsbDevice.h"
#include "zarn/protocol/messages/clipboard.pb.h"
#include "zarn/protocol/messages/control.pb.h"

namespace cloud::viewer {

struct ViewerStepsOptions {
  bool rtcv2 = true;        // the offer asks for the zrtc stack; false: the older stack
  bool offerAudio = false;  // the offer also sends and receives audio
  // "anonymous", "interactive" or "pass:USER:PASSWORD".
  std::string auth = "anonymous";
  // The last step to reach (see ViewerSteps::Order).
  std::string until = "logon";
  std::chrono::milliseconds timeout{60000};  // for the whole run
  std::chrono::milliseconds stay{0};         // connected after the last step, before leaving
  std::chrono::milliseconds pingEvery{15000};
  // Once the host has spoken on the "rtc" channel, a silence this long (it pings every 30 s)
  // means the session is lost.
  std::chrono::milliseconds hostSilence{90000};
  int minFrames = 1;      // decoded frames the "video" step waits for
  std::string saveFrame;  // where the peer writes the last decoded frame (".png": a PNG, else I420)
  // The video codec the peer lists first ("video/H264"); empty: aiortc's order.
  std::string preferCodec;
  // Once the "video" step is reached: types ViewerSteps::kTyped, clicks the left button at
  // kClickX, kClickY and offers kClipboardText on the clipboard, then prints {"event":
  // "inputSent"}; asks for the text of the host's clipboard whenever the host announces one.
  bool input = false;
  // Mouse commands read from standard input, one a line: "down X Y", "up X Y" (the left
  // button), "move X Y"; each is sent once the "rtc" channel is open and printed as {"event":
  // "mouseSent", "command": ...}.
  bool mouseFromStdin = false;
  // Once the desktop stream is there, asks for this many virtual displays (1280 x 720 at 60 Hz);
  // 0: none.
  int virtualDisplays = 0;
  std::string counterLog;  // where the peer logs each decoded frame's counter band and its time
  // Where the peer records the desktop's audio track as a WAV file; set, the desktop stream is
  // asked for with its audio.
  std::string audioOut;
  // Plugged into the host over USB redirection once the host says its USB server is ready: the
  // viewer answers the device's control requests, sends its reports and unplugs it as it leaves.
  std::optional<UsbDeviceDescription> usbDevice;
};

// One outside viewer's way to the host's picture, over any signalling road: the offer (an
// aiortc peer with the "rtc" channel and a video receiver), the host's answer and candidates,
// ICE, the "rtc" channel, the host's PeerInfo, the logon, the desktop request and a live video
// track. Prints one JSON line per step reached and one for the step it failed at, and one for
// each display report of the host: its virtual displays' availability ("virtualDisplays") and
// its displays ("displayConfig").
class ViewerSteps {
 public:
  // offer, answer, ice, rtc, peerInfo, logon, desktop, video.
  static const std::vector<std::string>& Order();
  static bool IsStep(const std::string& name);

  // What the viewer's input (ViewerStepsOptions::input) types, where it clicks and what it copies.
  static constexpr const char* kTyped = "zarn";
  static constexpr int kClickX = 100;
  static constexpr int kClickY = 50;
  static constexpr const char* kClipboardText = "copied at the viewer";

  // `sendSignal` takes the data of a peer signal to the host (a length-prefixed
  // PeerConnectionMesg) and sends it on the road.
  ViewerSteps(ViewerStepsOptions options, std::function<void(const std::string&)> sendSignal,
              std::ostream& out);

  // The data of a peer signal from the host; any thread.
  void OnSignal(const std::string& data);
  // The signalling road to the host ended (`why`), which ends the run as a failure; any thread.
  void OnRoadEnded(const std::string& why);
  // True when the step `until` was reached and the session held while the viewer stayed; a run
  // that fails prints {"event": "failed", "step": S, "error": E}, S the first step not reached
  // or "stay" when the session was lost after the last step.
  bool Run();

 private:
  struct Event {
    bool fromPeer = false;
    nlohmann::json line;    // from the peer; null: it ended
    std::string data;       // a signal from the host
    std::string mouse;      // a command of standard input (mouseFromStdin)
    std::string roadEnded;  // not empty: the signalling road ended, and why
  };

  void Push(Event event);
  void OnPeerLine(const nlohmann::json& line);
  void OnHostSignal(const std::string& data);
  void OnControlBytes(const std::string& bytes);
  void OnControl(const zarn::rtcproto::ControlPeer& message);
  void SendControl(const zarn::rtcproto::ControlPeer& message);
  void SendAuth();
  void SendInput();
  // Reads mouse commands from standard input until `stopReading_`.
  void ReadMouseCommands();
  void SendMouseCommand(const std::string& command);
  // The host's clipboard messages, each printed as {"event": "clipboard", ...}.
  void OnClipboard(const zarn::rtcproto::ClipboardMesg& message);
  // The host's presenter-mode messages, each printed as {"event": "multiPartner", ...}.
  void OnMultiPartner(const zarn::rtcproto::MultiPartner& message);
  void SendVirtualDisplayRequest();
  // The host's USB redirection messages: each printed ({"event": "usb...", ...}) and, with a
  // device to plug, answered.
  void OnUsb(const std::string& data);
  void SendUsb(const zarn::usb::proto::ClientToServerMessage& message);
  // Unplugs the device before the viewer leaves; true when it waits for the host's answer.
  bool UnplugUsb();
  void OnDesktopServer(const zarn::rtcproto::DesktopServerMesg& message);
  // The desktop's video track is live and the renegotiation answered: the step, then frames
  // are counted.
  void DesktopStream();
  // Records a step and prints it; true when it is the last one asked for.
  void Reached(const std::string& step, nlohmann::json details = nlohmann::json::object());
  void Fail(const std::string& error, nlohmann::json details = nlohmann::json::object());
  void Print(const nlohmann::json& line);

  const ViewerStepsOptions options_;
  const std::function<void(const std::string&)> sendSignal_;
  std::ostream& out_;
  ExternalPeer peer_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> events_;

  std::set<std::string> reached_;
  bool done_ = false;
  bool failed_ = false;
  bool channelOpen_ = false;
  bool desktopAsked_ = false;
  bool videoTrack_ = false;
  bool renegotiated_ = false;  // the host's offer after the desktop request was answered
  std::string control_;        // control bytes not yet a whole frame
  // When the host last sent control bytes; min() until it first did.
  std::chrono::steady_clock::time_point heardFromHost_ =
      std::chrono::steady_clock::time_point::min();
  bool inputSent_ = false;  // the input of ViewerStepsOptions::input went out
  // The USB device: asked to be plugged in, plugged in (the host said so), asked to leave.
  bool usbAsked_ = false;
  bool usbPlugged_ = false;
  bool usbUnplugAsked_ = false;
  static constexpr int kUsbDeviceId = 1;
  std::deque<std::string> mouseWaiting_;  // commands read before the channel opened
  std::atomic<bool> stopReading_{false};
};

}  // namespace cloud::viewer
