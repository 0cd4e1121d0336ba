// Length-prefixed framing of a 200-byte protobuf message: WriteDelimitedMessage into a byte
// stream and ReadDelimitedMessage back, against plain SerializeToArray + ParseFromArray of the
// same message (target: within 1.3x of the reference).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "BenchRatio.h"
#include "frame_test.pb.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/StaticMemoryStream.h"

namespace {

// Builds the message both benchmarks share, so their ratio compares code paths and not contents.
// Its 68 characters of text and 90 payload bytes make up most of the body; the integers add varint
// work.
zarn::test::FrameTestMessage MakeMessage() {
  zarn::test::FrameTestMessage message;
  message.set_text("session 4f1c2a: display configuration changed, resending the layout.");
  message.set_number(1920);
  for (int64_t v : {1, 300, 70000, -2, 1080, 4096, 65535, 123456789}) message.add_values(v);
  message.set_payload(std::string(90, '\x5a'));
  return message;
}

void BM_FrameWriteAndRead(benchmark::State& state) {
  const zarn::test::FrameTestMessage message = MakeMessage();
  auto log = zarn::Logger::Instance()->CreateComponent("bench.framing", {});
  zarn::test::FrameTestMessage parsed;
  uint8_t buffer[512];
  for (auto _ : state) {
    // A new stream for each iteration puts every frame into the same 512 bytes and carries no
    // stream state over from the previous one.
    zarn::StaticMemoryStream stream(static_cast<void*>(buffer), sizeof(buffer));
    zarn::WriteDelimitedMessage(stream, message);
    if (!zarn::ReadDelimitedMessage(*log, stream, parsed)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["body_bytes"] = static_cast<double>(message.ByteSizeLong());
}
BENCHMARK(BM_FrameWriteAndRead);

void BM_SerializeAndParseReference(benchmark::State& state) {
  const zarn::test::FrameTestMessage message = MakeMessage();
  // Kept across iterations: ParseFromArray clears it first, and protobuf reuses the storage of
  // cleared fields.
  zarn::test::FrameTestMessage parsed;
  uint8_t buffer[512];
  for (auto _ : state) {
    // Computed inside the timed loop, since a length prefix needs the size as well.
    // SerializeToArray is told this size and not the buffer's, so a message from MakeMessage must
    // fit in 512 bytes.
    const int size = static_cast<int>(message.ByteSizeLong());
    message.SerializeToArray(buffer, size);
    if (!parsed.ParseFromArray(buffer, size)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["body_bytes"] = static_cast<double>(message.ByteSizeLong());
}
BENCHMARK(BM_SerializeAndParseReference);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv, {{"BM_FrameWriteAndRead", "BM_SerializeAndParseReference", "time", 1.3}});
}
