#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Observable.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/base/VUduvaV.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/input/LocalMouseServer.h"
#include "zarn/protocol/rtc/input/MousePointerCapturer.h"
#include "zarn/protocol/rtc/input/PartnerCoordinateMapperInterface.h"
#include "zarn/protocol/rtc/multipartner/PointerOverlay.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

// The core of presenter mode in the agent: the participants (the partners plus the presenter,
// whose id is "local"), which of them drives the real pointer, the messages that tell every
// partner who else is present and where their pointers are, and the presenter's commands.
//
// Partner input reaches the host only from a partner control's SignalInput, which the control
// emits only for input its connection's rights allow, and only through SendInputInjectorControl
// of `localControl`: a view-only partner moves and types without effect whatever the presenter
// allows.
//
// Threading: everything runs on the runner given to the constructor (the agent's main thread;
// not owned, it must outlive the control). Partner controls emit on that thread; the session
// info's request signals and observable changes are posted to it, so they take effect on a
// later turn, and are dropped once the control is gone. The overlay (not owned) must outlive
// the control.
class MultiPartnerControl : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // How firmly the focus holder keeps the pointer.
  enum class FocusLockType : int32_t {
    Free = 0,            // any mouse event of another participant takes the focus
    RecentlyActive = 1,  // the holder moved within 250 ms: only a pressed button takes it
    ButtonHeld = 2,      // the holder has a button down: only the presenter inside its window
    RemoteSession = 3,   // remote host session with a partner holding: nobody takes it
  };

  // One participant.
  struct PartnerInfo {
    PartnerInfo(std::string id, std::shared_ptr<RtcControl> control, std::string firstName,
                std::string lastName, std::string avatarUrl, RgbaColor colour);

    bool IsPresenter() const;

    std::string id;
    std::shared_ptr<RtcControl> control;  // empty for the presenter
    Observable<std::string> firstName;
    Observable<std::string> lastName;
    Observable<std::string> avatarUrl;
    // The last position it reported, in its own coordinates (the presenter's: the desktop).
    Observable<VUduvaV<double>> pointer;
    Observable<bool> blocked;
    // Bit n is set while button value n (modulo 32) is down.
    Observable<uint32_t> buttonState;
    std::unique_ptr<PartnerCoordinateMapperInterface> mapper;  // empty for the presenter
    TimeVal lastActivity;
    RgbaColor colour{0, 0, 0, 1};
  };
  using PartnerMap = std::map<std::string, std::shared_ptr<PartnerInfo>>;

  // The state of the presentation, shared with the presenter window. The window emits the
  // request signals; the control answers them on its runner.
  struct MultiPartnerSessionInfo {
    Observable<std::string> localPartnerId;
    // Edited in place by the control, which then emits Changed itself.
    Observable<PartnerMap> partners;
    Observable<bool> allowControl;
    // Edited in place by the control, which then emits Changed itself.
    Observable<rtcproto::DisplayConfigMesg> displayConfig;
    Observable<std::string> selectedDisplayId;  // "" means all displays
    Observable<bool> paused;
    Observable<std::string> focusHolderId;
    Observable<FocusLockType> focusLockType;

    signals::signal<void(bool)> pauseRequested;
    signals::signal<void(bool)> allowControlRequested;
    signals::signal<void(std::string)> disconnectPartnerRequested;
    signals::signal<void(std::string)> selectDisplayRequested;
    signals::signal<void()> stopRequested;
    // Emitted by the control with a desktop point; the presenter window sets the flag when the
    // point lies inside it.
    signals::signal<void(const VUduvaV<double>&, bool&)> hitTestRequested;
  };

  MultiPartnerControl(const LogComponentPtr& parent, PointerOverlay* overlay,
                      std::unique_ptr<MousePointerCapturerInterface> capturer,
                      ThreadRunner* runner);
  ~MultiPartnerControl() override;
  MultiPartnerControl(const MultiPartnerControl&) = delete;
  MultiPartnerControl& operator=(const MultiPartnerControl&) = delete;

  // Adds the partner of a connection and tells everyone. An id already present keeps its entry
  // and its subscriptions (a WARNING is logged) and is returned as it is.
  std::shared_ptr<PartnerInfo> AddPartner(const std::string& id,
                                          std::shared_ptr<RtcControl> control,
                                          const std::string& firstName,
                                          const std::string& lastName,
                                          const std::string& avatarUrl);
  // Removes a partner whose connection closed; unknown ids and "local" do nothing.
  void RemovePartner(const std::string& id);

  // One mouse event of one participant: relayed to the other partners, injected when the
  // participant holds or takes the focus.
  void ProcessMouseEvent(const std::shared_ptr<PartnerInfo>& participant,
                         const rtcproto::MouseEvent& event);
  // The slots of every partner control.
  void OnInputEvent(RtcControl* control, const rtcproto::InputEvent& input);
  void OnDisplayConfigChanged(RtcControl* control, const rtcproto::DisplayConfigMesg& config);

  // The presenter's commands (normally reached through the session info's request signals).
  void SetAllowControl(bool allow);
  void SetPaused(bool paused);
  void SelectDisplay(const std::string& displayId);
  void DisconnectPartner(const std::string& partnerId);
  void StopPresentation();

  const std::shared_ptr<MultiPartnerSessionInfo>& GetSessionInfo() const { return session_; }
  LocalMouseClient& GetLocalMouse() { return *localMouse_; }

  // Assigned by the agent window once after construction: the mapper of the agent's own
  // control, and that control, through which input and display configurations reach the host.
  std::unique_ptr<PartnerCoordinateMapperInterface> localMapper;
  std::shared_ptr<RtcControl> localControl;

 private:
  std::shared_ptr<PartnerInfo> Find(const std::string& id) const;
  std::shared_ptr<PartnerInfo> Presenter() const;
  void ResetPresentation();
  void AnnounceNewPartner(const std::shared_ptr<PartnerInfo>& added);
  void SendToPartner(const PartnerInfo& receiver, rtcproto::MultiPartner message);
  void SendBlockedState(const PartnerInfo& partner, bool blocked);
  void BroadcastPartnerInput(const PartnerInfo& sender, const rtcproto::MouseEvent& event);
  void ChangeFocus(const std::string& from, const std::string& to);
  FocusLockType ComputeFocusLockType(const PartnerInfo& participant) const;
  void UpdatePartnerPointer(PartnerInfo& participant, const rtcproto::MouseEvent& event);
  void InjectPartnerMouse(const PartnerInfo& participant, const rtcproto::MouseEvent& event);
  void ForwardKeyboardInput(const rtcproto::InputEvent& input);
  void ScheduleBlockedUpdate();
  void UpdateBlockedFlags();
  void UpdateLocalPointer();
  void OnLocalMouseEvent(const rtcproto::MouseEvent& event, bool heldBack);
  bool HitTest(const VUduvaV<double>& point);
  void LogFocusState();

  std::string lastFocusState_;
  bool overlayShown_ = false;  // the presenter's overlay, as UpdateLocalPointer left it
  // What relaying a mouse event works with, kept between events so that a move copies neither
  // the partner table nor a list of its own, and builds its message in memory it already holds.
  struct RelayScratch {
    std::vector<std::shared_ptr<PartnerInfo>> receivers;
    rtcproto::ControlPeer peer;
  };
  std::unique_ptr<RelayScratch> relayScratch_ = std::make_unique<RelayScratch>();
  LogComponentPtr log_;    // "multipartner"
  LogComponentPtr uiLog_;  // "multipartner_ui"
  std::unique_ptr<MousePointerCapturerInterface> pointerCapturer_;
  MousePointerCapturerInterface::PointerImage notAllowedPointer_;
  MousePointerCapturerInterface::PointerImage arrowPointer_;
  std::unique_ptr<LocalMouseClient> localMouse_;
  PointerOverlay* overlay_;
  std::shared_ptr<MultiPartnerSessionInfo> session_;
  TrackedRunner lockDecayTask_;
  TrackedRunner blockedUpdateTask_;
  SignalConnections connections_;
};

}  // namespace zarn
