/*
 * Runs one client's signalling connection. Bytes from the channel gather in buffer_, Process cuts
 * them into frames, and Handle hands each message to the matching On method, which updates the
 * hub's device views and sends to this session or others. The connect message settles id_ and
 * accounts_, and a shared account then decides who receives presence and broadcasts. Fault rules
 * can end, pause or alter this flow; while paused_ is set, buffer_ still fills but no frame is
 * taken. Each path that sets closed_ also tells the hub. Gate callbacks post to the I/O context
 * before they touch session state.
 */
#include "cloud/SignallingSession.h"

#include <utility>

#include <asio.hpp>

#include "cloud/Faults.h"
#include "cloud/FrameCodec.h"
#include "cloud/PortMux.h"
#include "cloud/Recorder.h"
#include "zarn/protocol/messages/relay.pb.h"

namespace cloud::sim {
namespace {

using zarn::connect::ConnectClientMesg;
using zarn::connect::ConnectServerMesg;

// Exactly this many bytes still pass; one more is refused. CheckPresence spells the number out in
// its violation text, so the two have to change together.
constexpr size_t kMaxPresence = 2097152;
// FinishConnect compares client_type with this; every other value makes the client a device.
constexpr int kViewerClientType = 1;

// The order matters: Handle takes the first entry as the kind of the whole frame. A frame with
// both connect and send gives {"connect", "send"} and counts as a connect when faults are looked
// up.
std::vector<std::string> KindsOf(const ConnectClientMesg& m) {
  std::vector<std::string> kinds;
  if (m.has_connect()) kinds.push_back("connect");
  if (m.has_send()) kinds.push_back("send");
  if (m.has_ping()) kinds.push_back("ping");
  if (m.has_presence_info()) kinds.push_back("presence_info");
  if (m.has_update_tokens()) kinds.push_back("update_tokens");
  if (m.has_broadcast_send()) kinds.push_back("broadcast_send");
  if (m.events_size() > 0) kinds.push_back("events");
  if (m.has_revoke_tokens()) kinds.push_back("revoke_tokens");
  return kinds;
}

// Gives the words that end up in brackets in the "not honoured" violations, which tests compare
// literally.
const char* CheckName(TokenCheck check) {
  switch (check) {
    case TokenCheck::Valid:
      return "valid";
    case TokenCheck::Malformed:
      return "malformed";
    case TokenCheck::BadSignature:
      return "bad signature";
    case TokenCheck::Expired:
      return "expired";
  }
  return "?";
}

}  // namespace

// remote_ is read through channel_, because the parameter has already been moved from. This relies
// on channel_ being declared before remote_ in the class.
SignallingSession::SignallingSession(SignallingHub& hub, std::shared_ptr<Channel> channel,
                                     int connection)
    : hub_(hub),
      channel_(std::move(channel)),
      connection_(connection),
      remote_(channel_->Remote()) {}

// firstBytes may already hold whole frames, so they are processed before the first read; otherwise
// they would wait until the peer sent something more. The session must be owned by a shared_ptr by
// now, since ReadMore calls shared_from_this.
void SignallingSession::Start(std::string firstBytes) {
  buffer_ = std::move(firstBytes);
  Process();
  ReadMore();
}

// Until FinishConnect has set id_, the connection number stands in for it: connection 7 is logged
// as "#7".
void SignallingSession::Note(const std::string& what) {
  hub_.Rec().Note((id_.empty() ? "#" + std::to_string(connection_) : id_) + ": " + what);
}

void SignallingSession::Violate(const std::string& what) {
  hub_.Rec().Violate(id_.empty() ? "#" + std::to_string(connection_) : id_, what);
}

// Keeps one read pending at a time. The handler's self reference keeps the session alive between
// reads, and the chain ends when a read reports an error.
void SignallingSession::ReadMore() {
  channel_->ReadSome([self = shared_from_this()](asio::error_code error, std::string_view data) {
    // Data that arrives together with an error is still processed first, so the last frames before
    // the end of the stream are not lost.
    self->buffer_.append(data);
    self->Process();
    if (error) {
      // Process, or an earlier close from our side, may have set closed_ and told the hub already;
      // the end is reported only if nothing did so before.
      if (!self->closed_) {
        self->closed_ = true;
        self->Note("connection ended");
        self->hub_.Closed(self.get());
      }
      self->channel_->Close();
      return;
    }
    // After our own close the peer's remaining bytes are read and dropped until it closes too.
    self->ReadMore();
  });
}

// Takes frames until the buffer runs dry, a fault pauses the session or it closes. Whoever clears
// paused_ has to call this again, because frames that arrived during the pause get no other
// trigger until the next read.
void SignallingSession::Process() {
  while (!paused_ && !closed_ && !buffer_.empty()) {
    const FrameCodec::Read read = FrameCodec::Next(buffer_);
    // The partial frame stays in buffer_ and is tried again once ReadMore has appended more bytes.
    if (read.status == FrameCodec::Status::NeedMore) return;
    // With a broken prefix the start of the next frame is unknown, so the connection is closed. A
    // body that does not parse is milder: its length is known, so only that frame is skipped.
    if (read.status == FrameCodec::Status::Malformed) {
      Violate("malformed frame prefix");
      return CloseWith(3, "malformed frame");
    }
    ConnectClientMesg message;
    const bool parsed = message.ParseFromArray(read.body.data(), int(read.body.size()));
    // Removed before Handle runs: if the message is held by a fault, the resumed Process must
    // start at the next frame and not read this one again.
    buffer_.erase(0, read.consumed);
    if (!parsed) {
      Violate("frame that does not parse");
      continue;
    }
    Handle(message);
  }
}

// A false result means the caller must stop: the connection has ended, the step was dropped, or
// resume will carry it out later. After a Hold or Delay, paused_ is cleared first, then the held
// step runs, then the frames that queued up behind it, which keeps messages in their order of
// arrival.
bool SignallingSession::Apply(const std::optional<FaultRule>& rule, std::function<void()> resume) {
  if (!rule) return true;
  switch (rule->action) {
    case FaultAction::Close:
      Note("fault: Close " + std::to_string(rule->closeCode));
      CloseWith(rule->closeCode, rule->closeText);
      return false;
    case FaultAction::Fin:
      Note("fault: FIN");
      closed_ = true;
      EndAfterWrites();
      hub_.Closed(this);
      return false;
    case FaultAction::Rst:
      Note("fault: RST");
      closed_ = true;
      channel_->Rst();
      hub_.Closed(this);
      return false;
    case FaultAction::Hold: {
      Note("fault: held on gate " + rule->gate);
      paused_ = true;
      auto self = shared_from_this();
      // The callback runs on the thread that opens the gate, so it only posts; paused_ and the
      // rest of the state are touched on the I/O context.
      hub_.Fault().WhenOpen(rule->gate, [self, resume] {
        asio::post(self->hub_.Io(), [self, resume] {
          self->paused_ = false;
          // The connection may have ended while the gate was shut, and then the held step must not
          // run.
          if (self->closed_) return;
          resume();
          self->Process();
        });
      });
      return false;
    }
    case FaultAction::Delay: {
      Note("fault: delayed");
      paused_ = true;
      // The handler captures the timer to keep it alive; destroying the timer earlier would cancel
      // the wait and end the delay at once.
      auto timer = std::make_shared<asio::steady_timer>(hub_.Io(), rule->delay);
      timer->async_wait([self = shared_from_this(), timer, resume](asio::error_code) {
        self->paused_ = false;
        if (self->closed_) return;
        resume();
        self->Process();
      });
      return false;
    }
    // Both raw sends are additions to the stream: they return true, so the caller's usual output
    // follows them.
    case FaultAction::SendRaw:
      Note("fault: raw bytes sent");
      SendRaw(rule->bytes);
      return true;
    case FaultAction::SendByteByByte:
      SendByteByByte(rule->bytes, rule->gate);
      return true;
    case FaultAction::IgnorePing:
    case FaultAction::DropRelay:
      Note("fault: dropped");
      return false;
    default:
      return true;
  }
}

// Protocol violations are recorded, but mostly do not stop the handling, so one bad message does
// not hide how the client behaves afterwards. A frame with several kinds has each of them handled
// in the order below.
void SignallingSession::Handle(const ConnectClientMesg& message) {
  const std::vector<std::string> kinds = KindsOf(message);
  if (kinds.size() > 1) Violate("more than one kind in a frame");
  if (kinds.empty()) {
    Violate("empty message");
    return;
  }
  const std::string& kind = kinds.front();
  if (!gotConnect_ && kind != "connect") {
    Violate("first message is " + kind + ", not connect");
  }
  // Connect and ping have fault triggers of their own, taken in OnConnect and in the ping branch,
  // so they are left out of the Message trigger.
  if (kind != "connect" && kind != "ping") {
    const auto fault = hub_.Fault().Take(FaultTrigger::Message, kind, id_, connection_);
    if (!Apply(fault, [self = shared_from_this(), message] { self->Handle(message); })) return;
  }
  if (message.has_connect()) {
    if (gotConnect_) {
      Violate("second connect");
    } else {
      OnConnect(message.connect());
    }
  }
  if (message.has_send()) OnSend(message.send());
  if (message.has_ping()) {
    // When the rule holds or delays the ping, Apply returns false and the pong comes from the
    // resume function instead of the branch below.
    const auto fault = hub_.Fault().Take(FaultTrigger::Ping, {}, id_, connection_);
    if (Apply(fault,
              [self = shared_from_this()] {
                ConnectServerMesg pong;
                pong.mutable_ping();
                self->Send(pong);
              }) &&
        !ignorePings_) {
      if (device_) ++hub_.View(id_).pings;
      ConnectServerMesg pong;
      pong.mutable_ping();
      Send(pong);
    }
  }
  if (message.has_presence_info()) {
    if (!signedOn_) Violate("presence_info before connected");
    OnPresence(message.presence_info().presence());
  }
  if (message.has_update_tokens()) {
    if (!signedOn_) Violate("update_tokens before connected");
    OnUpdateTokens(message.update_tokens());
  }
  if (message.has_broadcast_send()) {
    if (!signedOn_) Violate("broadcast_send before connected");
    OnBroadcast(message.broadcast_send());
  }
  if (message.events_size() > 0) Violate("events on the signalling connection");
  if (message.has_revoke_tokens()) OnRevoke(message.revoke_tokens());
  hub_.Rec().Poke();
}

// Returns false only for a presence that is too large or does not parse. Wrong MAC addresses are
// recorded but leave it usable: a list of 17 gives one violation and the result is still true.
bool SignallingSession::CheckPresence(const std::string& presence, const char* where) {
  if (presence.size() > kMaxPresence) {
    Violate(std::string(where) + ": presence above 2097152 bytes");
    return false;
  }
  zarn::connect::ConnectZarnMesg parsed;
  if (!FrameCodec::ParseDelimited(presence, parsed)) {
    Violate(std::string(where) + ": presence does not parse");
    return false;
  }
  const auto& macs = parsed.server_list().mac_addresses();
  if (macs.size() > 16) Violate(std::string(where) + ": more than 16 MAC addresses");
  for (const std::string& mac : macs) {
    if (mac.size() != 6)
      Violate(std::string(where) + ": MAC address of " + std::to_string(mac.size()) + " bytes");
  }
  return true;
}

// Rebuilds accounts_ from nothing, so a call replaces the earlier accounts instead of adding to
// them. Device tokens are passed over, as they name no account and FinishConnect deals with them.
std::vector<std::string> SignallingSession::Honoured(const std::vector<std::string>& tokens) {
  std::vector<std::string> honoured;
  accounts_.clear();
  for (const std::string& text : tokens) {
    const TokenStatus status = hub_.Dir().Status(text);
    if (status.claims.typ == "device") continue;
    bool good = status.Good();
    // Example: a token with a bad signature that names an email is honoured under Adopt, but is a
    // violation and skipped under Strict.
    if (!good && hub_.Options().tokens == TokenPolicy::Adopt &&
        status.check != TokenCheck::Malformed && status.claims.email) {
      good = true;  // well-formed; cannot be checked after a lost key
    }
    if (!good) {
      if (hub_.Options().tokens == TokenPolicy::Strict) {
        // "revoked" wins over the other reasons, and "unknown" is used only when the token itself
        // checks out; otherwise the result of the check is named.
        Violate(std::string("token not honoured (") +
                (status.revoked                                       ? "revoked"
                 : !status.known && status.check == TokenCheck::Valid ? "unknown"
                                                                      : CheckName(status.check)) +
                ")");
      }
      continue;
    }
    if (status.claims.email) accounts_.insert(*status.claims.email);
    honoured.push_back(text);
  }
  return honoured;
}

// Two fault points surround the sign-on: Connect before anything is answered, when there is no id
// yet to match on, and Connected once the answer is out.
void SignallingSession::OnConnect(const zarn::connect::ConnectClientMesgConnect& connect) {
  gotConnect_ = true;
  const auto fault = hub_.Fault().Take(FaultTrigger::Connect, {}, {}, connection_);
  // Apply lets this action pass, so the flag carries it into FinishConnect, which stops just short
  // of the answer.
  if (fault && fault->action == FaultAction::WithholdConnected) withholdConnected_ = true;
  if (!Apply(fault, [self = shared_from_this(), connect] { self->FinishConnect(connect); })) return;
  FinishConnect(connect);
  // FinishConnect can return without a sign-on, either refused for its device token or with
  // Connected withheld; neither counts as Connected.
  if (closed_ || !signedOn_) return;
  const auto after = hub_.Fault().Take(FaultTrigger::Connected, {}, id_, connection_);
  Apply(after, [] {});
}

// Settles who the client is, records it, then answers in a fixed order: Connected, new tokens,
// stored policy, the hub's pending pushes, presence. Clients and tests may index messages by this
// order, so a new push belongs after Connected.
void SignallingSession::FinishConnect(const zarn::connect::ConnectClientMesgConnect& connect) {
  device_ = connect.client_info().client_type() != kViewerClientType;
  // The result is not used: a bad presence is recorded as a violation, but does not prevent the
  // sign-on.
  if (connect.has_presence()) CheckPresence(connect.presence(), "connect");
  if (!connect.has_client_info()) Violate("connect without client_info");

  const std::vector<std::string> tokens(connect.tokens().begin(), connect.tokens().end());
  bool enrolled = false;
  std::string deviceToken;
  if (device_) {
    // The first token whose type is "device" identifies the device; later ones are ignored.
    for (const std::string& text : tokens) {
      const std::optional<TokenClaims> claims = TokenMint::Decode(text);
      if (claims && claims->typ == "device") {
        deviceToken = text;
        break;
      }
    }
    if (!deviceToken.empty()) {
      const TokenStatus status = hub_.Dir().Status(deviceToken);
      if (!status.Good()) {
        // Under Adopt, a device token that fails its check but can be decoded is taken over, and
        // the device keeps the id in the token's sub claim.
        if (hub_.Options().tokens == TokenPolicy::Strict || status.check == TokenCheck::Malformed) {
          Violate(std::string("device token not honoured (") +
                  (status.revoked  ? "revoked"
                   : !status.known ? "unknown"
                                   : CheckName(status.check)) +
                  ")");
          return CloseWith(2, "invalid device token");
        }
        hub_.Dir().AdoptDevice(deviceToken, status.claims);
        Note("adopted device token of " + status.claims.sub);
      }
      id_ = status.claims.sub;
    } else if (hub_.Options().autoEnrol) {
      id_ = hub_.Dir().EnrolDevice();
      deviceToken = hub_.Dir().DeviceToken(id_);
      // Remembered because the new token can be sent only after Connected, further down.
      enrolled = true;
      Note("enrolled");
    } else {
      Violate("connect without a device token");
      return CloseWith(2, "no device token");
    }
  } else {
    id_ = hub_.NextViewerId();
  }
  const std::vector<std::string> honoured = Honoured(tokens);
  presence_ = connect.presence();
  Note(std::string(device_ ? "device" : "viewer") + " connect from " + remote_ + " with " +
       std::to_string(tokens.size()) + " tokens");

  // The view is filled before the Connected answer, so a test can inspect what a device presented
  // even when the answer is withheld. online and signOns change only after the answer.
  if (device_) {
    DeviceView& view = hub_.View(id_);
    view.id = id_;
    view.clientInfo = connect.client_info();
    view.tokens = tokens;
    view.allowUnauthorized = connect.allow_unauthorized_messages();
    view.presence = connect.presence();
  }

  if (withholdConnected_) {
    Note("fault: Connected withheld");
    return;
  }
  ConnectServerMesg connected;
  *connected.mutable_connected()->mutable_ice_servers() = hub_.IceServers();
  Send(connected);
  signedOn_ = true;
  if (device_) {
    DeviceView& view = hub_.View(id_);
    view.online = true;
    ++view.signOns;
  }
  // The device token goes first. Honoured has left out device tokens, so it cannot appear twice.
  if (enrolled) {
    ConnectServerMesg update;
    update.mutable_update_tokens()->add_tokens(deviceToken);
    for (const std::string& text : honoured) update.mutable_update_tokens()->add_tokens(text);
    Send(update);
  }
  if (device_) {
    if (const std::optional<std::string> policy = hub_.Dir().Policy(id_)) {
      ConnectServerMesg config;
      config.mutable_device_config()->mutable_config()->ParseFromString(*policy);
      Send(config);
    }
  }
  hub_.SignedOn(shared_from_this());
  // Presence both ways with the online clients that share an account.
  for (const auto& other : hub_.Online()) {
    // Online may list this session too, and a client is not told about itself.
    if (other.get() == this || !SharesAccountWith(*other)) continue;
    ConnectServerMesg presence;
    presence.mutable_presence()->set_client_id(other->Id());
    presence.mutable_presence()->set_online(true);
    if (!other->PresenceBytes().empty()) {
      presence.mutable_presence()->set_presence(other->PresenceBytes());
    }
    Send(presence);
  }
  PresenceToSharing(true);
}

// Online returns its list by value, so the loop works on a snapshot whose shared pointers keep the
// sessions alive while it sends. Presence bytes go along only when the client is online.
void SignallingSession::PresenceToSharing(bool online) {
  for (const auto& other : hub_.Online()) {
    if (other.get() == this || !SharesAccountWith(*other)) continue;
    ConnectServerMesg presence;
    presence.mutable_presence()->set_client_id(id_);
    presence.mutable_presence()->set_online(online);
    if (online && !presence_.empty()) presence.mutable_presence()->set_presence(presence_);
    other->Send(presence);
  }
}

// Two clients without accounts share nothing, since there is no entry to match.
bool SignallingSession::SharesAccountWith(const SignallingSession& other) const {
  for (const std::string& account : accounts_) {
    if (other.accounts_.count(account) > 0) return true;
  }
  return false;
}

std::optional<zarn::connect::ConnectServerMesgPeerInfo> SignallingSession::Profile() const {
  if (device_ || accounts_.empty()) return std::nullopt;
  zarn::connect::ConnectServerMesgPeerInfo info;
  // The set is sorted, so a viewer with several accounts is shown under the alphabetically first:
  // of "bob@..." and "ann@..." it is "ann@...".
  const std::string email = *accounts_.begin();
  info.set_email(email);
  info.set_ip_address(remote_);
  info.set_avatar_url(hub_.WebUrl() + "/avatar/" + id_ + ".png");
  // The type needs its full name here, because inside the class plain Profile means this method.
  if (const std::optional<cloud::sim::Profile> profile = hub_.Dir().Account(email)) {
    info.set_first_name(profile->firstName);
    info.set_last_name(profile->lastName);
    if (!profile->team.empty()) info.set_team_name(profile->team);
  }
  return info;
}

// Relays a message to one other client. Devices get each attempt recorded in their view, failed
// ones included. A viewer without a shared account is marked as unauthorised, not blocked;
// allow_unauthorized is only recorded and logged.
void SignallingSession::OnSend(const zarn::connect::ConnectClientMesgSend& send) {
  if (!signedOn_) Violate("send before connected");
  SentMessage sent{send.client_id(), send.data(), send.allow_unauthorized(), false};
  const auto record = [&](bool delivered) {
    sent.delivered = delivered;
    if (device_) hub_.View(id_).sends.push_back(sent);
  };
  if (!send.has_client_id() || !send.has_data()) Violate("send without client_id or data");
  const std::shared_ptr<SignallingSession> target = hub_.Find(send.client_id());
  if (!target || !target->IsSignedOn()) {
    Note("undeliverable to " + send.client_id());
    return record(false);
  }
  // The rule is matched against the recipient's id, not the sender's. Only DropRelay and Hold have
  // an effect here; with another action the message goes out at once.
  const auto fault = hub_.Fault().Take(FaultTrigger::Relay, {}, send.client_id(), connection_);
  if (fault && fault->action == FaultAction::DropRelay) {
    Note("fault: relay to " + send.client_id() + " dropped");
    return record(false);
  }
  ConnectServerMesg incoming;
  auto* in = incoming.mutable_incomming();
  in->set_client_id(id_);
  in->set_data(send.data());
  if (const auto profile = Profile()) *in->mutable_peer_info() = *profile;
  // A device may always answer; a viewer is marked when its account is not authorised.
  in->set_unauthorized(device_ ? false : !SharesAccountWith(*target));
  Note("relay " + id_ + " -> " + send.client_id() + (in->unauthorized() ? " (unauthorized)" : "") +
       (send.allow_unauthorized() ? " (allow_unauthorized)" : ""));
  std::weak_ptr<SignallingSession> weak = target;
  if (fault && fault->action == FaultAction::Hold) {
    // Only this message waits, not the session, so a later one to the same client can overtake it.
    // The weak pointer keeps a shut gate from holding a departed recipient alive; its message is
    // then dropped.
    hub_.Fault().WhenOpen(fault->gate, [weak, incoming, &io = hub_.Io()] {
      asio::post(io, [weak, incoming] {
        if (auto t = weak.lock()) t->Send(incoming);
      });
    });
  } else {
    target->Send(incoming);
  }
  // A message waiting on a gate is recorded as delivered too.
  record(true);
}

// A refused presence leaves the previous one in place and is not passed on.
void SignallingSession::OnPresence(const std::string& presence) {
  if (!CheckPresence(presence, "presence_info")) return;
  presence_ = presence;
  if (device_) {
    DeviceView& view = hub_.View(id_);
    view.presence = presence;
    ++view.presenceUpdates;
  }
  PresenceToSharing(true);
}

void SignallingSession::OnUpdateTokens(const zarn::connect::ConnectClientMesgUpdateTokens& update) {
  const std::vector<std::string> tokens(update.tokens().begin(), update.tokens().end());
  // Called for its effect on accounts_; the returned list is not needed. From here on, account
  // sharing follows the new tokens, while id_ stays as it was set at connect.
  Honoured(tokens);
  if (device_) {
    DeviceView& view = hub_.View(id_);
    view.tokens = tokens;
    if (update.has_client_info()) view.clientInfo = update.client_info();
  }
  Note("tokens updated: " + std::to_string(tokens.size()));
}

void SignallingSession::OnBroadcast(
    const zarn::connect::ConnectClientMesgBroadcastSend& broadcast) {
  zarn::connect::ConnectZarnMesg parsed;
  // The parse is only a check: the received bytes are relayed unchanged, even when it fails.
  if (!parsed.ParseFromString(broadcast.data())) Violate("broadcast that does not parse");
  for (const auto& other : hub_.Online()) {
    if (other.get() == this || !SharesAccountWith(*other)) continue;
    ConnectServerMesg message;
    message.mutable_broadcast_send()->set_data(broadcast.data());
    other->Send(message);
  }
  Note("broadcast relayed");
}

// Sends one answer per token, carrying its jti.
void SignallingSession::OnRevoke(const zarn::connect::ConnectClientMesgRevokeTokens& revoke) {
  std::set<std::string> revoked;
  for (const std::string& text : revoke.tokens()) {
    const std::string jti = hub_.Dir().Revoke(text);
    revoked.insert(text);
    ConnectServerMesg answer;
    answer.mutable_token_revoked()->set_token_id(jti);
    Send(answer);
    Note("revoked " + jti);
  }
  // In this mode the device is also sent its remaining tokens. If it presented a device token and
  // ann's token and revokes ann's, the update holds just the device token.
  if (hub_.Options().revokeMode == RevokeMode::NotifyAndUpdate && device_) {
    ConnectServerMesg update;
    for (const std::string& text : hub_.View(id_).tokens) {
      if (revoked.count(text) == 0) update.mutable_update_tokens()->add_tokens(text);
    }
    Send(update);
  }
}

void SignallingSession::Send(const ConnectServerMesg& message) {
  SendRaw(FrameCodec::Frame(message));
}

// While a byte-by-byte write runs, other output collects in deferred_; writing it directly would
// put it in the middle of the unfinished bytes.
void SignallingSession::SendRaw(std::string bytes) {
  if (closed_) return;
  if (byteByByte_) {
    deferred_ += bytes;
    return;
  }
  channel_->Write(std::move(bytes));
}

void SignallingSession::SendByteByByte(std::string bytes, const std::string& gate) {
  if (bytes.empty() || closed_) return;
  if (byteByByte_) {
    // One byte-by-byte write at a time: a second one goes out whole after the first.
    Note("fault: byte-by-byte write queued whole behind the running one");
    deferred_ += bytes;
    return;
  }
  byteByByte_ = true;
  // Taken now because bytes is moved away before the note is written.
  const size_t size = bytes.size();
  // Held before the callback is registered, so that the first byte waits for an opening as well.
  hub_.Fault().Hold(gate);
  hub_.Fault().WhenOpen(
      gate,
      ByteStep(weak_from_this(), std::make_shared<const std::string>(std::move(bytes)), gate, 0));
  // Noted once the gate is held, so a test that waits for this line finds it closed.
  Note("fault: " + std::to_string(size) + " bytes, one per opening of gate " + gate);
}

// Each step registers the next, so at most one callback per write waits on the gate. The weak
// pointer lets the session go away while the gate stays shut.
std::function<void()> SignallingSession::ByteStep(std::weak_ptr<SignallingSession> weak,
                                                  std::shared_ptr<const std::string> bytes,
                                                  std::string gate, size_t index) {
  return [weak, bytes, gate, index] {
    const auto self = weak.lock();
    if (!self) return;
    if (index + 1 < bytes->size()) {
      // Closed again before this step returns, so that each opening lets exactly one byte out.
      self->hub_.Fault().Hold(gate);
      self->hub_.Fault().WhenOpen(gate, ByteStep(weak, bytes, gate, index + 1));
    }
    asio::post(self->hub_.Io(), [weak, bytes, index] {
      if (const auto session = weak.lock()) session->WriteStep(*bytes, index);
    });
  };
}

void SignallingSession::WriteStep(const std::string& bytes, size_t index) {
  // Tests the channel and not closed_: after CloseWith the remaining bytes still have to go out
  // before the stream ends.
  if (!channel_->IsOpen()) return;
  channel_->Write(bytes.substr(index, 1));
  Note("fault: byte " + std::to_string(index + 1) + " of " + std::to_string(bytes.size()) +
       " sent");
  // With 3 bytes, indexes 0 and 1 return here; index 2 goes on to release the deferred output and,
  // if asked for, end the stream.
  if (index + 1 < bytes.size()) return;
  byteByByte_ = false;
  channel_->Write(std::exchange(deferred_, {}));
  if (endAfterDeferred_) channel_->CloseAfterWrites();
}

// Closing the channel during a byte-by-byte write would cut off the bytes still waiting for the
// gate, so the last WriteStep does it instead.
void SignallingSession::EndAfterWrites() {
  if (byteByByte_) {
    endAfterDeferred_ = true;
  } else {
    channel_->CloseAfterWrites();
  }
}

void SignallingSession::CloseWith(int code, const std::string& text) {
  if (closed_) return;
  ConnectServerMesg close;
  close.mutable_close()->set_reason(zarn::connect::ConnectServerMesgClose_CloseReason(code));
  if (!text.empty()) close.mutable_close()->set_message(text);
  // Has to come before closed_ is set, since SendRaw discards everything after that.
  Send(close);
  closed_ = true;
  EndAfterWrites();
  Note("closed with code " + std::to_string(code));
  hub_.Closed(this);
}

// Ends the connection at once, without a Close message and without waiting for queued or deferred
// output.
void SignallingSession::Drop() {
  if (closed_) return;
  closed_ = true;
  channel_->Close();
  hub_.Closed(this);
}

}  // namespace cloud::sim
