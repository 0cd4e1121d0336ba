// The LAN server's first frames: the bytes a viewer on the local network sends, cut into arrival
// pieces, read by the message socket's frame reader from its receive buffer and applied to the
// connection's state as the server does.
#include <cstring>

#include <asio/streambuf.hpp>

#include "FuzzSupport.h"
#include "zarn/connect/cloud/AsyncSocketASIOProtobuff.h"
#include "zarn/protocol/messages/PeerSignalling.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

// A small limit, so that the too-large path is reached by short inputs as well.
constexpr uint32_t kMaxFrame = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::streambuf buffer;
  connect::ConnectLocalClientMesg message;
  LanConnectionState state;
  size_t delivered = 0;
  for (const std::string& piece : SplitPieces(data, size)) {
    auto room = buffer.prepare(piece.size());
    std::memcpy(room.data(), piece.data(), piece.size());
    buffer.commit(piece.size());

    ByteInputStreamStreamBuff view(buffer);
    const std::error_code error =
        ReadInboundFrames(Log(), view, kMaxFrame, message, [&](connect::ConnectLocalClientMesg& m) {
          ++delivered;
          const bool helloBefore = state.helloReceived;
          const std::string connectionBefore = state.connectionId;
          const LanClientMesgAction action = HandleLanClientMesg(state, m);
          FUZZ_CHECK(action.answerHello == m.has_client_hello());
          FUZZ_CHECK(!helloBefore || state.helloReceived);
          if (action.signal) {
            FUZZ_CHECK(action.signal == &m.peer_signal() ||
                       action.signal == &m.peer_signal_after_hello());
            FUZZ_CHECK(state.peerId == kLanPeerId);
          }
          // The connection is the first signal's.
          if (!connectionBefore.empty()) FUZZ_CHECK(state.connectionId == connectionBefore);
          return true;
        });
    if (error) {
      FUZZ_CHECK(error.category() == InboundFrameCategory());
      return 0;  // the socket closes
    }
    // What stays is the front of one incomplete frame: at most a prefix and the limit.
    FUZZ_CHECK(buffer.size() <= 5 + kMaxFrame);
  }
  FUZZ_CHECK(delivered <= size);
  return 0;
}
