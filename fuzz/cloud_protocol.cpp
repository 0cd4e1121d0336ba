// The signalling socket's reader: ConnectServerMesg frames as the cloud sends them, in the pieces
// the socket delivers, then the dispatch of each message to its handlers.
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/connect/cloud/CloudProtocol.h"
#include "zarn/protocol/messages/CloudMessages.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

// Records what reaches the handlers, and runs the readers the handlers call on the way.
class RecordingHandler : public ConnectServerMesgHandler {
 public:
  void OnIncomming(const connect::ConnectServerMesgIncomming& m) override {
    FUZZ_CHECK(CheckIncomming(m) == IncommingCheck::Ok);
    const connect::ConnectServerMesgPeerInfo* profile = IncommingProfile(m);
    if (profile) FUZZ_CHECK(!profile->email().empty());
    seen.push_back(4);
  }
  void OnPresence(const connect::ConnectServerMesgPresence&) override { seen.push_back(1); }
  void OnConnected(const connect::ConnectServerMesgConnected&) override { seen.push_back(3); }
  void OnClose(const connect::ConnectServerMesgClose&) override { seen.push_back(2); }
  void OnPing(const connect::ConnectServerMesgPing&) override { seen.push_back(5); }
  void OnForceSessionDisconnect(
      const connect::ConnectServerMesgForceSessionDisconnect& m) override {
    static const std::vector<ActiveSessionRef> sessions{
        {"c1", "a@example.com"}, {"c2", ""}, {"", "b@example.com"}, {"c1", ""}};
    const std::vector<size_t> close = SessionsToForceClose(m, sessions);
    std::set<size_t> unique(close.begin(), close.end());
    FUZZ_CHECK(unique.size() == close.size());
    for (size_t index : close) FUZZ_CHECK(index < sessions.size());
    seen.push_back(16);
  }
  std::vector<int> seen;
};

struct Outcome {
  std::vector<int> seen;
  size_t messages = 0;
  bool too_large = false;
};

Outcome Read(const std::vector<std::string>& pieces) {
  Outcome outcome;
  RecordingHandler handler;
  ArrivedBytes in;
  for (const auto& piece : pieces) {
    in.Append(piece);
    const FrameReadResult result =
        HandleServerFrames(Log(), in, [&](const connect::ConnectServerMesg& message) {
          ++outcome.messages;
          DispatchServerMesg(Log(), message, handler);
        });
    FUZZ_CHECK(result != FrameReadResult::Stopped);
    if (result == FrameReadResult::TooLarge) {
      // The socket is closed: nothing more is read.
      outcome.too_large = true;
      break;
    }
    // Whatever waits is an incomplete frame within the limit.
    if (in.Available() > 0) {
      const std::optional<size_t> next = InboundFrameSize(in.Data(), in.Available());
      if (next) FUZZ_CHECK(*next > in.Available());
    }
  }
  outcome.seen = std::move(handler.seen);
  return outcome;
}

// Whether the bytes reach a frame the socket must refuse: a length prefix of six or more bytes,
// or one announcing more than kMaxInboundFrameBytes, after whole frames only.
bool ReachesRefusedFrame(const std::string& bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    uint64_t length = 0;
    size_t used = 0;
    for (;;) {
      if (used == 5) return true;
      if (offset + used >= bytes.size()) return false;
      const uint8_t byte = static_cast<uint8_t>(bytes[offset + used]);
      length |= static_cast<uint64_t>(byte & 0x7f) << (7 * used);
      ++used;
      if (!(byte & 0x80)) break;
    }
    if (length > kMaxInboundFrameBytes) return true;
    if (bytes.size() - offset - used < length) return false;
    offset += used + static_cast<size_t>(length);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  const std::vector<std::string> pieces = SplitPieces(data, size);
  std::string all;
  for (const auto& piece : pieces) all += piece;
  const Outcome split = Read(pieces);
  const Outcome whole = Read({all});
  FUZZ_CHECK(split.seen == whole.seen);
  FUZZ_CHECK(split.messages == whole.messages);
  FUZZ_CHECK(split.too_large == whole.too_large);
  FUZZ_CHECK(whole.too_large == ReachesRefusedFrame(all));
  return 0;
}
