// The framing reader of every local pipe (varint32 length, then the body), fed the bytes in the
// pieces a socket would deliver them.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/protocol/messages/local_service.pb.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

// Reads every frame the stream holds now; returns the messages as serialised.
void ReadAll(ArrivedBytes& in, std::vector<std::string>& out) {
  connect::RemoteConnectClientMesg message;
  while (ReadDelimitedMessage(Log(), in, message)) {
    out.push_back(message.SerializeAsString());
    message.Clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> pieces = SplitPieces(data, size);
  std::string all;
  for (const auto& piece : pieces) all += piece;

  ArrivedBytes whole;
  whole.Append(all);
  std::vector<std::string> expected;
  ReadAll(whole, expected);

  // Arrival in pieces reads the same messages and stops at the same place.
  ArrivedBytes in;
  std::vector<std::string> got;
  for (const auto& piece : pieces) {
    in.Append(piece);
    ReadAll(in, got);
  }
  FUZZ_CHECK(got == expected);
  FUZZ_CHECK(in.Consumed() == whole.Consumed());

  // The reader stops after the last whole frame: a complete frame never stays behind, and a
  // frame still arriving is never taken.
  const std::vector<Frame> frames = ScanFrames(all);
  const size_t end = frames.empty() ? 0
                                    : frames.back().offset + frames.back().prefix +
                                          static_cast<size_t>(frames.back().length);
  FUZZ_CHECK(whole.Consumed() == end);
  return 0;
}
