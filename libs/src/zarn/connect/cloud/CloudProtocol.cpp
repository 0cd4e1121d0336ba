/*
 * Turns the signalling byte stream into protobuf messages and back. Reading starts with a peek at
 * the varint length that consumes nothing; once the length is accepted, the delimited reader gets
 * a view that ends where the frame ends. For a live connection, ReadServerMessages fills the
 * socket's own input buffer and HandleServerFrames takes whole frames from it, leaving a partial
 * one there for later; the frame and byte budgets span all passes of one call. DispatchServerMesg
 * is a separate step that fans one container message out to a handler interface. Presence and peer
 * payloads take the same peek-then-read route over strings in memory.
 */
#include "zarn/connect/cloud/CloudProtocol.h"

#include <algorithm>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/connect/cloud/ConnectSocket.h"
#include "zarn/protocol/messages/CloudMessages.h"
#include "zarn/protocol/messages/ContainerVisitor.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/messages/peer_connection.pb.h"

namespace zarn {

namespace {

// Five groups of seven bits make 35, enough for a 32-bit length; four would give only 28.
constexpr size_t kMaxPrefixBytes = 5;

// Incomplete can still become Complete when more bytes arrive. Malformed cannot, since the first
// five bytes all carry the continuation bit.
enum class Prefix { Incomplete, Complete, Malformed };

// The varint32 length at the start of `in`.
Prefix PeekPrefix(ByteInputStream& in, uint64_t& length, size_t& prefix_size) {
  // Nothing is skipped here, so the stream still starts at the prefix when the delimited reader
  // takes over.
  const uint8_t* data = in.Data();
  const uint64_t available = in.Available();
  // 64 bits wide because a five-byte prefix can carry 35 bits: an oversized length reaches the
  // callers' comparisons whole instead of wrapping to a small one.
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxPrefixBytes + 1; ++i) {
    // Tested before availability, so five continuation bytes are refused at once, without waiting
    // for a sixth.
    if (i == kMaxPrefixBytes) return Prefix::Malformed;
    // Guards the read of data[i]; empty input ends here with i at 0.
    if (i >= available) return Prefix::Incomplete;
    // The lowest group comes first: 0x80 0x01 gives 0 from the first byte and 1 << 7 from the
    // second, so the length is 128 and prefix_size 2.
    value |= static_cast<uint64_t>(data[i] & 0x7f) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      length = value;
      prefix_size = i + 1;
      return Prefix::Complete;
    }
  }
  return Prefix::Malformed;
}

// The stream as far as one frame reaches, so that the framing reads exactly that frame.
class OneFrame : public ByteInputStream {
 public:
  // Keeps a reference: the underlying stream must outlive the view, and skipping through the view
  // advances that stream too.
  OneFrame(ByteInputStream& in, uint64_t size) : in_(in), left_(size) {}
  const uint8_t* Data() override { return in_.Data(); }
  uint64_t Available() override { return std::min(left_, in_.Available()); }
  void Skip(uint64_t count) override {
    // Clamped to what the view shows, so left_ cannot wrap below zero and the bytes of the next
    // frame stay in place.
    count = std::min(count, Available());
    in_.Skip(count);
    left_ -= count;
  }

 private:
  ByteInputStream& in_;
  uint64_t left_;
};

std::shared_ptr<Logger::LogComponent> PeerPayloadLog() {
  // Created on first use and never freed, so the component still exists for a log call made while
  // other statics are being destroyed.
  static auto* log =
      new std::shared_ptr<Logger::LogComponent>(Logger::Instance()->CreateComponent("rp", {}));
  return *log;
}

// Looks at the first frame alone: if that one is short or does not parse the result is false,
// whatever follows it.
bool ReadPeerConnectionMesg(Logger::LogComponent& log, std::string_view bytes,
                            connect::PeerConnectionMesg& message) {
  StaticMemoryStream in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  OneFrame frame(in, bytes.size());
  uint64_t length = 0;
  size_t prefix_size = 0;
  // One frame that parses, and nothing but it: a broken body must not let a later one count.
  if (PeekPrefix(in, length, prefix_size) == Prefix::Complete &&
      length <= bytes.size() - prefix_size) {
    // Reached only when the announced body lies inside `bytes`. The subtraction in that test
    // cannot wrap, because a complete prefix is no longer than `bytes` itself.
    OneFrame exact(in, prefix_size + length);
    if (ReadDelimitedMessage(log, exact, message)) return true;
  }
  // Both kinds of failure end here, bad framing and a body that does not parse. The line goes to
  // the "rp" component, not to the caller's `log`.
  PeerPayloadLog()->Log(Logger::Error, "Could not parse peer message");
  return false;
}

}  // namespace

// `available` has to cover the prefix only; the body need not have arrived. The result tells how
// many bytes to wait for.
std::optional<size_t> InboundFrameSize(const uint8_t* data, size_t available) {
  StaticMemoryStream in(data, available);
  uint64_t length = 0;
  size_t prefix_size = 0;
  if (PeekPrefix(in, length, prefix_size) != Prefix::Complete || length > kMaxInboundFrameBytes)
    return std::nullopt;
  // The limit check above keeps the length at 4 MiB or less, so the cast loses nothing.
  return prefix_size + static_cast<size_t>(length);
}

// The message passed to `handle` is reused for the next frame, so a handler must copy whatever it
// wants to keep.
FrameReadResult HandleServerFrames(Logger::LogComponent& log, ByteInputStream& in,
                                   const ServerMesgHandler& handle,
                                   const std::function<bool()>& keepGoing) {
  // Made only once a whole frame is there: most passes over a large frame find none.
  std::optional<connect::ConnectServerMesg> message;
  while (in.Available() > 0) {
    uint64_t length = 0;
    size_t prefix_size = 0;
    const Prefix prefix = PeekPrefix(in, length, prefix_size);
    if (prefix == Prefix::Malformed ||
        (prefix == Prefix::Complete && length > kMaxInboundFrameBytes)) {
      // The refused bytes stay in the stream, so another call would refuse them again. The caller
      // has to give up the stream.
      return FrameReadResult::TooLarge;
    }
    // The order matters: prefix_size is set only for a complete prefix, and such a prefix is
    // already in the stream, so the subtraction cannot wrap.
    if (prefix == Prefix::Incomplete || in.Available() - prefix_size < length) {
      return FrameReadResult::NeedMore;
    }
    OneFrame frame(in, prefix_size + length);
    if (message) {
      // Clearing instead of rebuilding lets protobuf reuse memory the previous frame allocated.
      message->Clear();
    } else {
      message.emplace();
    }
    // A body that does not parse is logged and consumed by the framing; the loop goes on. It
    // counts toward the batch all the same: a peer sending nothing but such frames must not
    // keep the thread either.
    if (ReadDelimitedMessage(log, frame, *message)) handle(*message);
    // Asked even after the last buffered frame, so Stopped does not imply that more input is
    // waiting.
    if (keepGoing && !keepGoing()) return FrameReadResult::Stopped;
  }
  return FrameReadResult::NeedMore;
}

bool ReadServerMessages(Logger::LogComponent& log, ConnectSocket& socket,
                        const ServerMesgHandler& handle) {
  // What one pass may hold: the largest frame with its prefix. A buffer beyond that always
  // holds a complete frame or a refused prefix, so reading resumes after the frames are handled.
  constexpr uint64_t kPassLimit = kMaxInboundFrameBytes + kMaxPrefixBytes;
  // Input passes through this stack buffer into the socket's own buffer, where a partial frame
  // survives between calls.
  char chunk[kReadChunkBytes];
  // Declared outside the loop, so both budgets cover the whole call and not one pass.
  size_t frames = 0;
  uint64_t bytes = 0;
  const auto open = [&socket] { return socket.state() != buzz::AsyncSocket::STATE_CLOSED; };
  // The 1000th frame raises the count to 1000 and stops the pass, so exactly kReadBatchFrames are
  // handled. A handler that closes the socket stops it too, and that last frame is then not
  // counted.
  const auto keepGoing = [&] { return open() && ++frames < kReadBatchFrames; };
  for (;;) {
    bool drained = false;
    // Both limits are tested before a read, so each can be overshot by up to one chunk.
    while (socket.Available() <= kPassLimit && bytes < kReadBatchBytes) {
      size_t got = 0;
      if (!socket.Read(chunk, sizeof(chunk), &got)) {
        drained = true;
        break;
      }
      bytes += got;
      socket.AppendInput(chunk, got);
    }
    // After NeedMore at most an unfinished frame is left, which is shorter than kPassLimit. The
    // next round can therefore read again, and the loop makes progress.
    const FrameReadResult result = HandleServerFrames(log, socket, handle, keepGoing);
    if (result == FrameReadResult::TooLarge) {
      log.Log(Logger::Error, "Refusing a frame over {} bytes or with a malformed length - closing",
              kMaxInboundFrameBytes);
      socket.Close();
      return false;
    }
    // A handler may have closed the socket. This comes before the yield test because Stopped also
    // results from a close, and then no further call is wanted.
    if (!open()) return false;
    // With the socket still open, Stopped means the frame budget is spent. The byte budget counts
    // only when the socket was not drained, since only then may unread bytes be waiting.
    if (result == FrameReadResult::Stopped || (!drained && bytes >= kReadBatchBytes)) {
      log.Log(Logger::Debug, "Yielding the reader after {} frames and {} bytes", frames, bytes);
      return true;
    }
    // Getting past this line means reading paused at kPassLimit, with frames now removed from the
    // buffer, so another round follows.
    if (drained) return false;
  }
}

bool WriteClientMessage(Logger::LogComponent& log, ByteOutputStream& out,
                        const connect::ConnectClientMesg& message) {
  if (WriteDelimitedMessage(out, message)) return true;
  log.Log(Logger::Info, "Error writing to stream");
  return false;
}

std::optional<std::string> EncodePresence(const connect::ConnectZarnMesg& presence) {
  // The stream's capacity is what enforces the size limit: a message that does not fit makes the
  // write below fail.
  GrowableMemoryStream out(kMaxPresenceBytes);
  if (!WriteDelimitedMessage(out, presence)) return std::nullopt;
  // Copies the bytes out, as the stream's memory ends with this function.
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

bool DecodePresence(Logger::LogComponent& log, const std::string& payload,
                    connect::ConnectZarnMesg& presence) {
  StaticMemoryStream in(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  uint64_t length = 0;
  size_t prefix_size = 0;
  // A framing failure returns without a log line and before `presence` is touched.
  if (PeekPrefix(in, length, prefix_size) != Prefix::Complete ||
      length > payload.size() - prefix_size) {
    return false;
  }
  OneFrame frame(in, prefix_size + length);
  return ReadDelimitedMessage(log, frame, presence);
}

size_t DispatchServerMesg(Logger::LogComponent& log, const connect::ConnectServerMesg& message,
                          ConnectServerMesgHandler& h) {
  using M = connect::ConnectServerMesg;
  size_t dropped = 0;
  // Built once and shared by all calls. The lambdas capture nothing, so whatever belongs to one
  // call is passed in through Visit.
  static const auto visitor = MakeContainerVisitor<M, kConnectServerMesgHandlingOrder>(
      OnKind<M::kIncommingFieldNumber, &M::has_incomming, &M::incomming>(
          [](const connect::ConnectServerMesgIncomming& m, ConnectServerMesgHandler& h,
             Logger::LogComponent& log, size_t& dropped) {
            // Returning from a rejected case leaves only this lambda; the other sub-messages of
            // the container are still visited.
            switch (CheckIncomming(m)) {
              case IncommingCheck::NoClientId:
                log.Log(Logger::Error, "Got a client message without a client id");
                ++dropped;
                return;
              case IncommingCheck::NoData:
                log.Log(Logger::Error, "Empty data from client: {}", m.client_id());
                ++dropped;
                return;
              case IncommingCheck::Ok:
                h.OnIncomming(m);
                return;
            }
          }),
      OnKind<M::kPresenceFieldNumber, &M::has_presence, &M::presence>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnPresence(m); }),
      OnKind<M::kConnectedFieldNumber, &M::has_connected, &M::connected>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnConnected(m); }),
      OnKind<M::kCloseFieldNumber, &M::has_close, &M::close>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnClose(m); }),
      OnKind<M::kPingFieldNumber, &M::has_ping, &M::ping>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnPing(m); }),
      OnKind<M::kUpdateTokensFieldNumber, &M::has_update_tokens, &M::update_tokens>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnUpdateTokens(m); }),
      OnKind<M::kIceServersFieldNumber, &M::has_ice_servers, &M::ice_servers>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnIceServers(m); }),
      OnKind<M::kAuthCompletedFieldNumber, &M::has_auth_completed, &M::auth_completed>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnAuthCompleted(m); }),
      OnKind<M::kBroadcastSendFieldNumber, &M::has_broadcast_send, &M::broadcast_send>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnBroadcastSend(m); }),
      OnKind<M::kPresenceAllOfflineFieldNumber, &M::has_presence_all_offline,
             &M::presence_all_offline>([](const auto& m, ConnectServerMesgHandler& h, auto&,
                                          auto&) { h.OnPresenceAllOffline(m); }),
      OnKind<M::kRedeemAuthCodeIdTokenRequiredFieldNumber,
             &M::has_redeem_auth_code_id_token_required, &M::redeem_auth_code_id_token_required>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) {
            h.OnRedeemAuthCodeIdTokenRequired(m);
          }),
      OnKind<M::kRequestRedeemAuthCodeFieldNumber, &M::has_request_redeem_auth_code,
             &M::request_redeem_auth_code>([](const auto& m, ConnectServerMesgHandler& h, auto&,
                                              auto&) { h.OnRequestRedeemAuthCode(m); }),
      OnKind<M::kTokenRevokedFieldNumber, &M::has_token_revoked, &M::token_revoked>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnTokenRevoked(m); }),
      OnKind<M::kDeviceConfigFieldNumber, &M::has_device_config, &M::device_config>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnDeviceConfig(m); }),
      OnKind<M::kForceSessionDisconnectFieldNumber, &M::has_force_session_disconnect,
             &M::force_session_disconnect>([](const auto& m, ConnectServerMesgHandler& h, auto&,
                                              auto&) { h.OnForceSessionDisconnect(m); }),
      OnKind<M::kSetDeviceNameFieldNumber, &M::has_set_device_name, &M::set_device_name>(
          [](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) { h.OnSetDeviceName(m); }),
      OnKind<M::kRequestDiagnosticsFieldNumber, &M::has_request_diagnostics,
             &M::request_diagnostics>([](const auto& m, ConnectServerMesgHandler& h, auto&, auto&) {
        h.OnRequestDiagnostics(m);
      }));
  // Checked at compile time, so a differing order breaks the build instead of silently changing
  // the order of calls.
  static_assert(decltype(visitor)::HandlingOrder() == kConnectServerMesgHandlingOrder,
                "every kind has its handler, in the host's order");
  return visitor.Visit(message, h, log, dropped) - dropped;
}

// `rtcv2` is written only when the result is true; otherwise the caller's value stays.
bool IsPeerConnectionOfferMesg(Logger::LogComponent& log, std::string_view bytes, bool& rtcv2) {
  connect::PeerConnectionMesg message;
  if (!ReadPeerConnectionMesg(log, bytes, message)) return false;
  // Serves only as the test for an offer; the flag handed back is read from the message itself.
  const std::optional<RtcStack> stack = OfferedStack(message);
  if (!stack) return false;
  rtcv2 = message.sdp().rtcv2();
  return true;
}

// Parses the payload afresh, so asking both questions of a broken payload logs the error twice.
bool IsPeerConnectionCloseMesg(Logger::LogComponent& log, std::string_view bytes) {
  connect::PeerConnectionMesg message;
  if (!ReadPeerConnectionMesg(log, bytes, message)) return false;
  return message.has_close();
}

}  // namespace zarn
