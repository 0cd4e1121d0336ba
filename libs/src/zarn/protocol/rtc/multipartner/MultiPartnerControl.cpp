/*
 * Shares one desktop pointer between the presenter and several remote partners. Mouse events from
 * a participant update its own state and are relayed to the other partners, whoever has the focus;
 * only the focus holder's events are injected through localControl, and the presenter's never are.
 * A lock type, computed from the holder's buttons and recent activity, decides who may take the
 * focus. Delayed tasks let that lock decay and turn it into blocked flags. The state lives in
 * session_, whose change signals post handlers that refresh the overlay, the local mouse block and
 * those flags.
 */
#include "zarn/protocol/rtc/multipartner/MultiPartnerControl.h"

#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarn/config/StaticTables.h"
#include "zarn/platform/win/LocalUser.h"
#include "zarn/platform/win/SessionInfo.h"
#include "zarn/protocol/messages/MultiPartnerMessages.h"
#include "zarn/protocol/rtc/input/RtcMapPartnerCordsWin.h"

namespace zarn {
namespace {

using FocusLockType = MultiPartnerControl::FocusLockType;

const std::string kLocalId(kPresenterPartnerId);
constexpr TimeVal kRecentActivity = TimeVal::FromMicroseconds(250000);
// Slightly longer than kRecentActivity, so the 250 ms window has passed when the decay task runs.
// With equal delays the inclusive comparison in ComputeFocusLockType could still report
// RecentlyActive, and no later event might come to clear it.
constexpr TimeVal kLockDecayDelay = TimeVal::FromMicroseconds(251000);
// How long the lock must stay unchanged before partners are told they are blocked.
constexpr TimeVal kBlockedUpdateDelay = TimeVal::FromMicroseconds(150000);
// Released in this order when the focus leaves a partner: every button but "none" and 4.
constexpr std::array<int, 10> kReleasedButtons = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11};

// Prefers the fractional position and falls back to the integer fields. An event with neither
// reads as the fields' defaults, which is why ProcessMouseEvent fills in a position first.
DoublePoint EventPosition(const rtcproto::MouseEvent& event) {
  if (event.has_position()) return {event.position().x(), event.position().y()};
  return {static_cast<double>(event.x()), static_cast<double>(event.y())};
}

DoublePoint ToPoint(const VUduvaV<double>& v) { return {v.x, v.y}; }

std::array<double, 4> Components(const RgbaColor& c) {
  return {c.red, c.green, c.blue, c.alpha};
}

// The first word of the display name: what the partners see of the presenter.
std::string FirstWord(const std::string& name) { return name.substr(0, name.find(' ')); }

}  // namespace

// The mapper is not set here: AddPartner creates it for remote partners, while the presenter goes
// without one, so its positions are taken as desktop coordinates.
MultiPartnerControl::PartnerInfo::PartnerInfo(std::string id_, std::shared_ptr<RtcControl> control_,
                                              std::string firstName_, std::string lastName_,
                                              std::string avatarUrl_, RgbaColor colour_)
    : id(std::move(id_)),
      control(std::move(control_)),
      firstName(std::move(firstName_)),
      lastName(std::move(lastName_)),
      avatarUrl(std::move(avatarUrl_)),
      pointer(VUduvaV<double>{0, 0}),
      blocked(false),
      buttonState(0),
      colour(colour_) {}

bool MultiPartnerControl::PartnerInfo::IsPresenter() const { return id == kPresenterPartnerId; }

MultiPartnerControl::MultiPartnerControl(const LogComponentPtr& parent, PointerOverlay* overlay,
                                         std::unique_ptr<MousePointerCapturerInterface> capturer,
                                         ThreadRunner* runner)
    : log_(parent->CreateChild("multipartner")),
      uiLog_(parent->CreateChild("multipartner_ui")),
      pointerCapturer_(std::move(capturer)),
      localMouse_(std::make_unique<LocalMouseClient>(log_)),
      overlay_(overlay),
      session_(std::make_shared<MultiPartnerSessionInfo>()),
      lockDecayTask_(runner),
      blockedUpdateTask_(runner),
      connections_(runner, "multipartner") {
  // The capturer is optional; without it both images keep their default state.
  if (pointerCapturer_) {
    pointerCapturer_->GetPointerImage(MousePointerCapturerInterface::kNotAllowed,
                                      &notAllowedPointer_);
    pointerCapturer_->GetPointerImage(MousePointerCapturerInterface::kArrow, &arrowPointer_);
  }
  // The holder and the presenter's entry are set before any slot is connected, so no handler can
  // run against a table that lacks the presenter.
  session_->focusHolderId.Set(kLocalId);
  session_->localPartnerId.Set(kLocalId);
  // The null control marks the presenter as local: loops that send to partners skip entries
  // without one.
  auto presenter =
      std::make_shared<PartnerInfo>(kLocalId, nullptr, FirstWord(LocalUser::GetCurrentUserDisplayName()),
                                    "", "", PartnerColors().at(0));
  session_->partners.Edit([&](PartnerMap& partners) { partners.emplace(kLocalId, presenter); });

  // Handlers are posted instead of running inside the Set call that raised the signal. One mouse
  // event can change the pointer, holder and lock type in a row, so a handler must read the
  // current session state and not assume it still matches the change that woke it.
  auto posted = [this](auto slot) {
    return SignalConnections::AsyncWithLifetimeCheck(connections_, std::move(slot));
  };
  auto updatePointer = [this](const auto&) { UpdateLocalPointer(); };
  connections_.Add(presenter->pointer.Changed.connect(posted(updatePointer)));
  connections_.Add(presenter->blocked.Changed.connect(posted(updatePointer)));
  connections_.Add(session_->focusHolderId.Changed.connect(posted(updatePointer)));
  connections_.Add(session_->focusLockType.Changed.connect(posted(updatePointer)));
  connections_.Add(session_->focusLockType.Changed.connect(
      posted([this](FocusLockType) { ScheduleBlockedUpdate(); })));
  // The holder can change under an unchanged lock type (the presenter presses inside its window
  // while a partner drags: ButtonHeld both before and after), and who is blocked changes with it.
  connections_.Add(session_->focusHolderId.Changed.connect(
      posted([this](const std::string&) { ScheduleBlockedUpdate(); })));
  connections_.Add(localMouse_->LocalMouseEvent.connect(
      posted([this](const rtcproto::MouseEvent& event, bool heldBack) {
        OnLocalMouseEvent(event, heldBack);
      })));
  connections_.Add(session_->allowControlRequested.connect(
      posted([this](bool allow) { SetAllowControl(allow); })));
  connections_.Add(
      session_->pauseRequested.connect(posted([this](bool paused) { SetPaused(paused); })));
  connections_.Add(session_->selectDisplayRequested.connect(
      posted([this](const std::string& id) { SelectDisplay(id); })));
  connections_.Add(session_->stopRequested.connect(posted([this] { StopPresentation(); })));
  connections_.Add(session_->disconnectPartnerRequested.connect(
      posted([this](const std::string& id) { DisconnectPartner(id); })));

  // A visible marker while the overlay's behaviour is being looked at.
  if (uiLog_->IsEnabled(Logger::Debug) && overlay_) overlay_->SetColor({0, 1, 0, 1});
  // Has to come last: it only raises request signals, which would be lost if the slots above were
  // not yet connected.
  ResetPresentation();
}

// The partners' controls are connected straight to this object, not through connections_, and are
// shared, so they may outlive it. They must be disconnected one by one or a later event would call
// into a destroyed object.
MultiPartnerControl::~MultiPartnerControl() {
  connections_.DisconnectAll(false);
  for (const auto& [id, partner] : session_->partners.Get()) {
    if (!partner->control) continue;
    partner->control->SignalInput.disconnect(this);
    partner->control->SignalDisplayConfigChanged.disconnect(this);
  }
}

// Copies the shared pointer out while the table is held, so the entry stays valid for the caller
// even if it is erased afterwards. Returns null for an unknown id.
std::shared_ptr<MultiPartnerControl::PartnerInfo> MultiPartnerControl::Find(
    const std::string& id) const {
  std::shared_ptr<PartnerInfo> found;
  session_->partners.Edit([&](const PartnerMap& partners) {
    const auto it = partners.find(id);
    if (it != partners.end()) found = it->second;
  });
  return found;
}

// Not null in practice: the constructor adds the entry and RemovePartner refuses to erase it.
// Callers dereference the result without a check.
std::shared_ptr<MultiPartnerControl::PartnerInfo> MultiPartnerControl::Presenter() const {
  return Find(kLocalId);
}

// ---- Participants ----

std::shared_ptr<MultiPartnerControl::PartnerInfo> MultiPartnerControl::AddPartner(
    const std::string& id, std::shared_ptr<RtcControl> control, const std::string& firstName,
    const std::string& lastName, const std::string& avatarUrl) {
  if (auto existing = Find(id)) {
    // A second arrival of one connection must not subscribe twice: its input would be
    // injected twice.
    log_->Log(Logger::Warn, "Partner already present: {}", id);
    return existing;
  }
  // Black is a placeholder until a palette colour is chosen below.
  auto entry = std::make_shared<PartnerInfo>(id, control, firstName, lastName, avatarUrl,
                                             RgbaColor{0, 0, 0, 1});
  session_->partners.Edit([&](PartnerMap& partners) { partners.emplace(id, entry); });

  // The slot is stored in the entry's own signal, so capturing a shared pointer would make the
  // entry keep itself alive.
  std::weak_ptr<PartnerInfo> weak = entry;
  connections_.Add(entry->blocked.Changed.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this, weak](bool blocked) {
        auto partner = weak.lock();
        // Comparing with the table drops changes from an entry that has been removed, or replaced
        // by a new one under the same id.
        if (partner && Find(partner->id) == partner) SendBlockedState(*partner, blocked);
      })));
  entry->mapper = RtcMapPartnerCordsWin::Create(log_, control);
  // Input is subscribed only after the mapper exists; without one, the partner's positions would
  // be taken as desktop coordinates.
  if (control) {
    control->SignalInput.connect(this, &MultiPartnerControl::OnInputEvent);
    control->SignalDisplayConfigChanged.connect(this,
                                                &MultiPartnerControl::OnDisplayConfigChanged);
  }

  // Counts how many participants use each palette colour. The presenter took the first one, so
  // index 0 starts at 1 or more even for the first partner.
  const auto& palette = PartnerColors();
  std::vector<size_t> useCounts(palette.size(), 0);
  for (const auto& [otherId, other] : session_->partners.Get()) {
    for (size_t i = 0; i < palette.size(); ++i) {
      if (SameColor(other->colour, palette[i])) ++useCounts[i];
    }
  }
  entry->colour = palette[ChoosePartnerColor(useCounts)];

  // The colour must be final by now, because the announcement carries it to the other partners.
  AnnounceNewPartner(entry);
  // Brings the newcomer in line with the current pause state and display. Both calls send to every
  // partner, so the others receive the values they already have once more.
  SetPaused(session_->paused.Get());
  SelectDisplay(session_->selectedDisplayId.Get());
  session_->partners.Notify();
  return entry;
}

void MultiPartnerControl::RemovePartner(const std::string& id) {
  auto entry = Find(id);
  if (!entry || entry->IsPresenter()) return;
  // The focus goes back while the entry is still in the table, since ChangeFocus looks it up to
  // release the buttons it holds and needs its mapper to place those releases.
  if (session_->focusHolderId.Get() == id) {
    log_->Log(Logger::Debug, "Partner left with focus: {}", id);
    ChangeFocus(id, kLocalId);
  }
  if (entry->control) {
    entry->control->SignalInput.disconnect(this);
    entry->control->SignalDisplayConfigChanged.disconnect(this);
  }
  size_t remaining = 0;
  session_->partners.Edit([&](PartnerMap& partners) {
    partners.erase(id);
    remaining = partners.size();
  });
  rtcproto::MultiPartner left;
  left.mutable_partner_left()->set_partner_id(id);
  for (const auto& [otherId, other] : session_->partners.Get()) SendToPartner(*other, left);
  session_->partners.Notify();
  // The presenter stays in the table, so a size of 1 means the last partner has left. Local mouse
  // monitoring stops here and starts again with the next display configuration.
  if (remaining == 1) {
    ResetPresentation();
    localMouse_->SetMonitorLocalMouse(false);
  }
}

// ---- Messages to the partners ----

void MultiPartnerControl::SendToPartner(const PartnerInfo& receiver,
                                        rtcproto::MultiPartner message) {
  // Lets callers loop over the whole table without singling out the presenter.
  if (!receiver.control) return;
  rtcproto::ControlPeer peer;
  *peer.mutable_multi_partner() = std::move(message);
  receiver.control->SendPeerMessage(peer, true);
}

// The newcomer learns its own id first, then who else is there; the others learn only about the
// newcomer. If B joins presenter P and partner A, B gets an init with B, A gets a joined with B,
// and B then gets a joined listing P and A.
void MultiPartnerControl::AnnounceNewPartner(const std::shared_ptr<PartnerInfo>& added) {
  rtcproto::MultiPartner init;
  init.mutable_partner_init()->set_partner_id(added->id);
  SendToPartner(*added, init);

  rtcproto::MultiPartner joined;
  *joined.mutable_partner_joined()->add_partners() =
      MakePartnerInfo(added->id, added->firstName.Get(), added->lastName.Get(),
                      added->avatarUrl.Get(), Components(added->colour));
  rtcproto::MultiPartner others;
  // Works on a copy of the table, so the sends do not depend on it staying unchanged.
  const PartnerMap partners = session_->partners.Get();
  for (const auto& [id, partner] : partners) {
    if (partner == added) continue;
    SendToPartner(*partner, joined);
    *others.mutable_partner_joined()->add_partners() =
        MakePartnerInfo(id, partner->firstName.Get(), partner->lastName.Get(),
                        partner->avatarUrl.Get(), Components(partner->colour));
  }
  SendToPartner(*added, others);
}

void MultiPartnerControl::SendBlockedState(const PartnerInfo& partner, bool blocked) {
  SendToPartner(partner, MakePartnerBlocked(partner.id, blocked));
}

// Positions travel in two steps: from the sender's coordinates to the desktop, then from the
// desktop to each receiver's own coordinates. A side without a mapper uses desktop coordinates
// directly.
void MultiPartnerControl::BroadcastPartnerInput(const PartnerInfo& sender,
                                                const rtcproto::MouseEvent& event) {
  const DoublePoint position = EventPosition(event);
  const DoublePoint desktop = sender.mapper ? sender.mapper->MapToLocal(position) : position;
  // Sent outside the table's lock: a receiver's hub may call back into the control. A send that
  // relays another event meanwhile finds the scratch taken and makes its own.
  std::unique_ptr<RelayScratch> scratch = std::move(relayScratch_);
  if (!scratch) scratch = std::make_unique<RelayScratch>();
  auto& receivers = scratch->receivers;
  session_->partners.Edit([&](const PartnerMap& partners) {
    for (const auto& [id, receiver] : partners)
      if (receiver->id != sender.id && receiver->control) receivers.push_back(receiver);
  });
  // One message, its position rewritten for each receiver.
  rtcproto::MultiPartner& message = *scratch->peer.mutable_multi_partner();
  // Starts false for each event because a reused message still holds the previous event; the first
  // receiver must trigger a complete fill before later ones only move the position.
  bool filled = false;
  for (const auto& receiver : receivers) {
    const DoublePoint at = receiver->mapper ? receiver->mapper->MapToPartner(desktop) : desktop;
    if (filled) {
      MovePartnerPointer(message, at.x, at.y);
    } else {
      FillPartnerPointerInput(message, sender.id, event, at.x, at.y);
      filled = true;
    }
    receiver->control->SendPeerMessage(scratch->peer, true);
  }
  receivers.clear();  // no partner is kept alive by the list
  // If a nested relay has stored its own scratch meanwhile, it is replaced here, so at most one is
  // kept.
  relayScratch_ = std::move(scratch);
}

// ---- Focus and input ----

MultiPartnerControl::FocusLockType MultiPartnerControl::ComputeFocusLockType(
    const PartnerInfo& participant) const {
  // The order matters: a held button wins even in a remote session. Otherwise a remote session
  // never yields Free: a presenter holder counts as recently active, so a partner needs a button
  // press to take over, and an idle partner holder yields RemoteSession, which makes
  // ProcessMouseEvent hand the focus back.
  if (participant.buttonState.Get() != 0) return FocusLockType::ButtonHeld;
  if (IsRemoteSession()) {
    return participant.IsPresenter() ? FocusLockType::RecentlyActive
                                     : FocusLockType::RemoteSession;
  }
  // With the last activity at 0 ms, a check at 200 ms gives RecentlyActive and one at 251 ms gives
  // Free.
  if (participant.lastActivity + kRecentActivity >= TimeVal::Now()) {
    return FocusLockType::RecentlyActive;
  }
  return FocusLockType::Free;
}

void MultiPartnerControl::UpdatePartnerPointer(PartnerInfo& participant,
                                               const rtcproto::MouseEvent& event) {
  const DoublePoint position = EventPosition(event);
  // Kept in the participant's own coordinates; users of this value map it when they need desktop
  // coordinates.
  participant.pointer.Set({position.x, position.y});
  if (event.has_button()) {
    // One bit per button number, with the modulo keeping the shift within 32 bits. Pressing button
    // 1 turns mask 0 into 2, pressing button 3 as well gives 10, and releasing button 1 leaves 8.
    // A repeated press changes nothing.
    const uint32_t bit = 1u << (static_cast<uint32_t>(event.button()) % 32);
    const uint32_t mask = participant.buttonState.Get();
    participant.buttonState.Set(event.pressed() ? (mask | bit) : (mask & ~bit));
  }
  participant.lastActivity = TimeVal::Now();
}

void MultiPartnerControl::ProcessMouseEvent(const std::shared_ptr<PartnerInfo>& participant,
                                            const rtcproto::MouseEvent& received) {
  PartnerInfo& p = *participant;
  // A button or wheel event may come without a position: it acts where the partner's pointer
  // is, as the injector reads such an event, not at the origin.
  rtcproto::MouseEvent placed;
  const bool positioned = received.has_position() || received.has_x() || received.has_y();
  if (!positioned) {
    placed = received;
    const VUduvaV<double> at = p.pointer.Get();
    placed.mutable_position()->set_x(at.x);
    placed.mutable_position()->set_y(at.y);
  }
  const rtcproto::MouseEvent& event = positioned ? received : placed;
  if (log_->IsEnabled(Logger::Trace)) {
    const DoublePoint position = EventPosition(event);
    log_->Log(Logger::Trace, "ProcessMouseEvent from:{},{},button:{},down:{}", p.id,
              fmt::format("(x:{}, y:{})", position.x, position.y),
              event.has_button() ? static_cast<int>(event.button()) : 0, event.pressed());
  }
  // Must precede the focus decision, which reads the button state and activity time this very
  // event has just set.
  UpdatePartnerPointer(p, event);
  BroadcastPartnerInput(p, event);

  const std::string holder = session_->focusHolderId.Get();
  if (p.id != holder) {
    bool takes = false;
    if (session_->allowControl.Get()) {
      // For a participant without the focus. Free yields to any event, even a move. RecentlyActive
      // yields only to someone with a button down. ButtonHeld yields only to the presenter, with a
      // button down at a point that passes HitTest. RemoteSession yields to nobody.
      switch (session_->focusLockType.Get()) {
        case FocusLockType::Free:
          takes = true;
          break;
        case FocusLockType::RecentlyActive:
          takes = p.buttonState.Get() != 0;
          break;
        case FocusLockType::ButtonHeld:
          takes = p.IsPresenter() && p.buttonState.Get() != 0 && HitTest(p.pointer.Get());
          break;
        case FocusLockType::RemoteSession:
          break;
      }
    }
    if (takes) {
      // The focus changes first, so the previous holder's buttons are released before the new
      // holder's event is injected.
      ChangeFocus(holder, p.id);
      InjectPartnerMouse(p, event);
    }
  } else {
    session_->focusLockType.Set(ComputeFocusLockType(p));
    InjectPartnerMouse(p, event);
    // A partner's click in a remote session runs like this: the press takes the focus and sets
    // ButtonHeld, moves keep it, and the release empties the mask, which gives RemoteSession. The
    // release has been injected above, so the pointer can now return to the presenter's position
    // and the focus with it.
    if (session_->focusLockType.Get() == FocusLockType::RemoteSession &&
        p.buttonState.Get() == 0) {
      // In a remote session the partner gives the pointer back where the presenter left it.
      const DoublePoint desktop = ToPoint(Presenter()->pointer.Get());
      // Converted to the partner's coordinates because InjectPartnerMouse will map them back to
      // the desktop.
      const DoublePoint at = p.mapper ? p.mapper->MapToPartner(desktop) : desktop;
      rtcproto::MouseEvent back;
      back.mutable_position()->set_x(at.x);
      back.mutable_position()->set_y(at.y);
      InjectPartnerMouse(p, back);
      ChangeFocus(p.id, kLocalId);
    }
  }

  // An idle holder sends no events, so only this task can lower RecentlyActive to Free. It looks
  // up the holder when it runs, which may no longer be the sender of this event.
  lockDecayTask_.RunAsync(
      [this] {
        if (auto holderEntry = Find(session_->focusHolderId.Get())) {
          session_->focusLockType.Set(ComputeFocusLockType(*holderEntry));
        }
      },
      kLockDecayDelay);
  if (log_->IsEnabled(Logger::Debug)) LogFocusState();
}

void MultiPartnerControl::ChangeFocus(const std::string& from, const std::string& to) {
  if (session_->focusHolderId.Get() == to) return;
  log_->Log(Logger::Debug, "Focus changing: from:{}, to:{}", from, to);
  auto previous = Find(from);
  // Buttons the old holder still has down would otherwise stay pressed on the desktop. The
  // presenter is left out because its physical buttons are not injected.
  if (previous && !previous->IsPresenter() && previous->buttonState.Get() != 0) {
    const uint32_t mask = previous->buttonState.Get();
    const VUduvaV<double> at = previous->pointer.Get();
    // If a partner drags with button 1 (mask 2) when the presenter takes over, one release of
    // button 1 is injected at the partner's last pointer position.
    for (int button : kReleasedButtons) {
      if ((mask & (1u << button)) == 0) continue;
      rtcproto::MouseEvent release;
      release.mutable_position()->set_x(at.x);
      release.mutable_position()->set_y(at.y);
      release.set_pressed(false);
      release.set_button(static_cast<rtcproto::MouseButton>(button));
      InjectPartnerMouse(*previous, release);
    }
    // Without this the partner would count as holding a button if it got the focus again. While
    // RecentlyActive applies, it now needs a new press to take over.
    previous->buttonState.Set(0);
  }
  session_->focusHolderId.Set(to);
  auto next = Find(to);
  // The lock always describes the new holder, so it is computed after the old one has been dealt
  // with. An unknown id leaves the focus free to take.
  session_->focusLockType.Set(next ? ComputeFocusLockType(*next) : FocusLockType::Free);
}

void MultiPartnerControl::InjectPartnerMouse(const PartnerInfo& participant,
                                             const rtcproto::MouseEvent& event) {
  // The presenter's physical mouse acts by itself.
  if (participant.IsPresenter() || !localControl) return;
  const DoublePoint position = EventPosition(event);
  // Goes from the participant's coordinates to the desktop and then through localMapper to those
  // the local injector expects. The rest of the event is passed on as it came.
  const DoublePoint desktop =
      participant.mapper ? participant.mapper->MapToLocal(position) : position;
  const DoublePoint local = localMapper ? localMapper->MapToPartner(desktop) : desktop;
  rtcproto::ControlEvent_InputInjectorControlEvent control;
  rtcproto::MouseEvent* mouse = control.mutable_input()->mutable_mouse();
  *mouse = event;
  mouse->mutable_position()->set_x(local.x);
  mouse->mutable_position()->set_y(local.y);
  localControl->SendInputInjectorControl(std::move(control));
}

// The signal identifies the sender only by its control, so the entry is found by comparing
// addresses. One input event may carry both mouse and keyboard data, and each part takes its own
// route.
void MultiPartnerControl::OnInputEvent(RtcControl* control, const rtcproto::InputEvent& input) {
  std::shared_ptr<PartnerInfo> sender;
  for (const auto& [id, partner] : session_->partners.Get()) {
    if (partner->control && partner->control.get() == control) sender = partner;
  }
  if (!sender) {
    log_->Log(Logger::Error, "Dropping input event from unknown partner");
    return;
  }
  if (input.has_mouse()) ProcessMouseEvent(sender, input.mouse());
  if (input.has_key() || input.has_text() || input.has_key_lock_states()) {
    ForwardKeyboardInput(input);
  }
}

// Keyboard input does not depend on the focus: while control is allowed, keys from any partner are
// forwarded.
void MultiPartnerControl::ForwardKeyboardInput(const rtcproto::InputEvent& input) {
  if (!session_->allowControl.Get() || !localControl) return;
  rtcproto::ControlEvent_InputInjectorControlEvent control;
  *control.mutable_input() = input;
  // The mouse part has already gone through ProcessMouseEvent. Left in, it would be injected
  // again, unmapped and without regard to the focus.
  control.mutable_input()->clear_mouse();
  localControl->SendInputInjectorControl(control);
}

// Each change restarts the delay, so short locks stay unnoticed. A press at 0 ms and a release at
// 100 ms lead to one update at about 250 ms, which finds no button held.
void MultiPartnerControl::ScheduleBlockedUpdate() {
  blockedUpdateTask_.Cancel();
  blockedUpdateTask_.RunAsync([this] { UpdateBlockedFlags(); }, kBlockedUpdateDelay);
}

// Only a held button blocks, and it blocks everyone but the holder, the presenter included.
// Setting a partner's flag reaches that partner through the slot from AddPartner; the presenter's
// flag refreshes the local pointer instead.
void MultiPartnerControl::UpdateBlockedFlags() {
  const std::string holder = session_->focusHolderId.Get();
  const bool locked = session_->focusLockType.Get() == FocusLockType::ButtonHeld;
  for (const auto& [id, partner] : session_->partners.Get()) {
    partner->blocked.Set(id != holder && locked);
  }
  if (log_->IsEnabled(Logger::Debug)) LogFocusState();
}

// The answer comes from whoever listens to hitTestRequested and writes to the second argument.
// Listeners must run directly, since the local variable is gone once this returns; with no
// listener the result is false.
bool MultiPartnerControl::HitTest(const VUduvaV<double>& point) {
  bool inside = false;
  session_->hitTestRequested(point, inside);
  return inside;
}

void MultiPartnerControl::UpdateLocalPointer() {
  using Block = LocalMouseInterface::InputBlockType;
  auto presenter = Presenter();
  // With the focus, the presenter's physical mouse drives the real pointer, so nothing is held
  // back and no overlay is needed.
  if (session_->focusHolderId.Get() == kLocalId) {
    localMouse_->SetInputBlockType(Block::NoBlock);
    if (overlay_) overlay_->Show(false);
    overlayShown_ = false;
    return;
  }
  const bool inside = HitTest(presenter->pointer.Get());
  const MousePointerCapturerInterface::PointerImage* image = &arrowPointer_;
  // The block types mirror the rules in ProcessMouseEvent: any activity ends a free lock, a click
  // ends a recently active one, and under a held button only a click inside the hit area counts.
  Block block = Block::BlockUntilMouseActivity;
  switch (session_->focusLockType.Get()) {
    case FocusLockType::Free:
      break;
    case FocusLockType::RecentlyActive:
      block = Block::BlockUntilMouseClick;
      break;
    case FocusLockType::ButtonHeld:
    case FocusLockType::RemoteSession:
      // The image waits for the delayed blocked flag, so a partner's quick click does not make the
      // pointer flicker.
      if (!inside && presenter->blocked.Get()) image = &notAllowedPointer_;
      block = inside ? Block::BlockUntilMouseClick : Block::BlockAlways;
      break;
  }
  if (overlay_) {
    overlay_->SetPointerImage(*image);
    // Until the presenter's first event it stands where the physical pointer is, not at the
    // desktop's origin.
    if (!overlayShown_) {
      const LocalMouseInterface::Point at = localMouse_->GetLocalMousePosition();
      overlay_->MoveTo({at.x, at.y});
    }
  }
  localMouse_->SetInputBlockType(block);
  if (overlay_) overlay_->Show(true);
  // Later refreshes then leave the overlay where OnLocalMouseEvent last moved it.
  overlayShown_ = true;
}

void MultiPartnerControl::OnLocalMouseEvent(const rtcproto::MouseEvent& event, bool heldBack) {
  const DoublePoint position = EventPosition(event);
  if (overlay_) overlay_->MoveTo({position.x, position.y});
  // An event that was not held back returns the focus to the presenter at once, whatever the lock
  // type and even with control disallowed. A held-back one has to pass the rules in
  // ProcessMouseEvent.
  if (!heldBack) ChangeFocus(session_->focusHolderId.Get(), kLocalId);
  ProcessMouseEvent(Presenter(), event);
}

void MultiPartnerControl::LogFocusState() {
  const std::string holder = session_->focusHolderId.Get();
  std::string text;
  for (const auto& [id, partner] : session_->partners.Get()) {
    fmt::format_to(std::back_inserter(text), "\n{:8}: Focus:{}, Blocked:{}, ButtonState:{}", id,
                   id == holder ? "*" : " ", partner->blocked.Get() ? "*" : " ",
                   partner->buttonState.Get());
  }
  // This is called for every mouse event while debug logging is on, so only changed states are
  // written.
  if (text == lastFocusState_) return;
  log_->Log(Logger::Debug, "{}", text);
  lastFocusState_ = std::move(text);
}

// ---- Presenter commands ----

void MultiPartnerControl::SetAllowControl(bool allow) {
  if (allow == session_->allowControl.Get()) return;
  session_->allowControl.Set(allow);
  const std::string holder = session_->focusHolderId.Get();
  // Withdrawing permission also takes the focus from a partner holding it. Allowing control again
  // does not give it back.
  if (!allow && holder != kLocalId) ChangeFocus(holder, kLocalId);
}

// Sends even when the value is unchanged, unlike SetAllowControl: AddPartner relies on this to
// pass the current state to a newcomer. SelectDisplay must do the same.
void MultiPartnerControl::SetPaused(bool paused) {
  rtcproto::MediaControlMesg control;
  control.set_track_id(kDesktopVideoTrackId);
  control.set_suspend(paused);
  for (const auto& [id, partner] : session_->partners.Get()) {
    if (partner->control) partner->control->SendMediaControl(control);
  }
  session_->paused.Set(paused);
}

void MultiPartnerControl::SelectDisplay(const std::string& displayId) {
  rtcproto::ControlEvent_DisplayCaptureControlEvent control;
  control.set_display_id(displayId);
  for (const auto& [id, partner] : session_->partners.Get()) {
    if (partner->control) partner->control->SendDisplayCaptureControl(control);
  }
  session_->selectedDisplayId.Set(displayId);
}

// Only asks the connection to close; the table entry stays until RemovePartner is called for it.
void MultiPartnerControl::DisconnectPartner(const std::string& partnerId) {
  auto partner = Find(partnerId);
  if (!partner || partner->IsPresenter() || !partner->control) return;
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::PeerEndedSession);
  error.set_text("");
  partner->control->ForceDisconnect(error, "Force disconnect by presenter");
}

void MultiPartnerControl::StopPresentation() {
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::PeerEndedSession);
  for (const auto& [id, partner] : session_->partners.Get()) {
    if (partner->control) partner->control->ForceDisconnect(error, "Presentation is ending");
  }
}

// Raises the same request signals as the presenter's commands, so the changes arrive through
// posted slots and are not yet in effect when this returns.
void MultiPartnerControl::ResetPresentation() {
  session_->allowControlRequested(true);
  session_->pauseRequested(false);
  session_->selectDisplayRequested("");
}

void MultiPartnerControl::OnDisplayConfigChanged(RtcControl* control,
                                                 const rtcproto::DisplayConfigMesg& config) {
  log_->Log(Logger::Debug, "Display config changed");
  localMouse_->SetMonitorLocalMouse(true);
  if (localControl) {
    // The injecting side gets the layout without the current display id, while the session keeps
    // the full configuration. The latest report replaces earlier ones, whichever partner it came
    // from.
    rtcproto::DisplayConfigMesg layout = config;
    layout.clear_current_display_id();
    localControl->SendDisplayConfigChanged(layout);
  }
  session_->displayConfig.Edit([&](rtcproto::DisplayConfigMesg& kept) { kept = config; });
  session_->displayConfig.Notify();
  // Repeats the selected display to the connection that reported the change, so its choice matches
  // the session's again.
  if (control) {
    rtcproto::ControlEvent_DisplayCaptureControlEvent selection;
    selection.set_display_id(session_->selectedDisplayId.Get());
    control->SendDisplayCaptureControl(selection);
  }
}

}  // namespace zarn
