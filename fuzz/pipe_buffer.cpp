// The buffered pipe's prefix scanner: it follows the frame boundaries of the incoming bytes and
// closes the pipe, instead of buffering, at a frame over the channel's limit or a broken prefix.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/protocol/messages/local_service.pb.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

class FakePipe : public LocalPipe {
 public:
  void StartReading() override {}
  void Write(const void*, size_t) override {}
  void Close() override { closed = true; }

  // The bytes arrive as a chunk, or (`direct`) are read by the owner into its buffer.
  void Feed(const std::string& bytes) {
    if (!direct) {
      DataReceived(bytes.data(), bytes.size());
      return;
    }
    size_t offset = 0;
    ReadyRead([&](void* room, size_t room_size) {
      const size_t count = std::min(room_size, bytes.size() - offset);
      if (count) std::memcpy(room, bytes.data() + offset, count);
      offset += count;
      return count;
    });
  }

  bool direct = false;
  bool closed = false;
};

// Where the first frame over `limit` (or with a prefix past 5 bytes) starts; npos when none.
size_t FirstRefusedFrame(const std::string& bytes, uint64_t limit) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    uint64_t length = 0;
    size_t used = 0;
    const PrefixRead read = ReadPrefix(bytes, offset, length, used);
    if (read != PrefixRead::kOk) return read == PrefixRead::kOverlong ? offset : std::string::npos;
    if (length > limit) return offset;
    offset += used + static_cast<size_t>(length);
  }
  return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  if (size < 2) return 0;
  // A small limit keeps frames over it within reach of short inputs.
  const uint64_t limit = 1 + static_cast<uint64_t>(data[0]) * 16;
  auto pipe = std::make_shared<FakePipe>();
  pipe->direct = data[1] & 1;
  const bool owner_reads = data[1] & 2;
  const std::vector<std::string> pieces = SplitPieces(data + 2, size - 2);

  LocalPipeWithBuffer buffer(pipe, limit);
  std::string delivered;
  size_t messages = 0;
  for (const auto& piece : pieces) {
    if (pipe->closed) break;  // a closed pipe delivers nothing more
    delivered += piece;
    pipe->Feed(piece);
    if (owner_reads) {
      buffer.ReadMessages<connect::RemoteConnectClientMesg>(
          Log(), [&](const connect::RemoteConnectClientMesg&) { ++messages; });
    }
    // Nothing the buffer holds announces a frame over the limit.
    std::lock_guard<std::recursive_mutex> lock(buffer.buffer_mutex);
    const std::string held(reinterpret_cast<const char*>(buffer.receive_buffer.Data()),
                           static_cast<size_t>(buffer.receive_buffer.Available()));
    FUZZ_CHECK(held.size() <= delivered.size());
    for (const Frame& frame : ScanFrames(held)) FUZZ_CHECK(frame.length <= limit);
  }

  // The pipe is closed exactly when the bytes that arrived hold a frame it must refuse, and
  // the buffer keeps no byte of that frame's body.
  const size_t refused = FirstRefusedFrame(delivered, limit);
  FUZZ_CHECK(pipe->closed == (refused != std::string::npos));
  if (pipe->closed) {
    std::lock_guard<std::recursive_mutex> lock(buffer.buffer_mutex);
    if (!owner_reads) FUZZ_CHECK(buffer.receive_buffer.Available() <= refused + 5);
  }
  return 0;
}
