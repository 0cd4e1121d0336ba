// 10,000 compressed viewer messages (input, ping, statistics) read from the control channel
// through the compression filter and the session into its hub "rtc", in the 16 KiB pieces a data
// channel delivers. Reference: the same bytes through the zstd decompressor and a loop of
// ReadDelimitedMessage. Target: at most 1.3x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/ipc/CompressZSTD.h"
#include "zarn/protocol/rtc/session/testing/FakeRtcPeer.h"
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"

namespace {

using zarn::rtcproto::ControlPeer;

constexpr int kMessages = 10000;
constexpr size_t kPiece = 16 * 1024;

// Keeps what is posted; the session's timers never run during a read. The session's statistics
// parser posts back from its pool thread, hence the lock.
class IdleRunner : public zarn::ThreadRunner {
 public:
  using ThreadRunner::RunAsync;
  void RunAsync(zarn::Task task, const zarn::TimeVal&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void RunSync(zarn::Task task) override { task(); }
  bool IsCurrent() override { return true; }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<zarn::Task> tasks_;
};

// Counts the inputs that reach the hub's consumers, through the hub's single-threaded input
// signal so that the check adds no cost the session itself does not have.
struct InputCounter : sigslot::has_slots<> {
  void OnInput(zarn::RtcControl*, const zarn::rtcproto::InputEvent&) { ++count; }
  int64_t count = 0;
};

std::shared_ptr<zarn::Logger::LogComponent> Log() {
  static auto log = zarn::Logger::Instance()->CreateComponent("bench.session", {});
  return log;
}

std::string Framed(const ControlPeer& message) {
  std::string bytes;
  const size_t size = message.ByteSizeLong();
  uint8_t prefix[5];
  size_t n = 0;
  for (uint32_t v = static_cast<uint32_t>(size);; v >>= 7) {
    prefix[n++] = static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
    if (v < 0x80) break;
  }
  bytes.assign(reinterpret_cast<char*>(prefix), n);
  bytes += message.SerializeAsString();
  return bytes;
}

// The plain CompressionStart, then one compressed frame per message.
struct ViewerStream {
  std::string start;
  std::string compressed;
  std::string session;  // what the session reads: start, then compressed
};

const ViewerStream& Stream() {
  static const ViewerStream stream = [] {
    ViewerStream s;
    ControlPeer start;
    start.mutable_compression_start()->set_type(zarn::rtcproto::CompressionStart::ZSTD);
    s.start = Framed(start);
    zarn::CompressZSTD compressor(Log());
    for (int i = 0; i < kMessages; ++i) {
      ControlPeer message;
      switch (i % 3) {
        case 0: {
          auto* mouse = message.mutable_desktop_client()->mutable_input()->mutable_mouse();
          mouse->set_x(100 + i % 1000);
          mouse->set_y(200 + i % 700);
          break;
        }
        case 1:
          message.mutable_ping();
          break;
        default:
          message.mutable_stats()->mutable_peer_connection()->set_json(
              "{\"rtt\":" + std::to_string(i) + ",\"bytesReceived\":" + std::to_string(i * 977) +
              "}");
          break;
      }
      const std::string frame = Framed(message);
      zarn::StaticMemoryStream in(static_cast<const void*>(frame.data()), frame.size());
      zarn::FilterBuffer out;
      if (!compressor.Process(in, out)) std::abort();
      s.compressed.append(reinterpret_cast<const char*>(out.data), out.size);
    }
    s.session = s.start + s.compressed;
    return s;
  }();
  return stream;
}

// Delivers `bytes` in pieces as the channel does: what a reader leaves stays for the next piece.
template <typename Reader>
void Deliver(const std::string& bytes, Reader&& read) {
  std::string unread;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    unread.append(bytes, at, kPiece);
    zarn::StaticMemoryStream in(static_cast<const void*>(unread.data()), unread.size());
    read(in);
    unread.erase(0, in.ReadPosition());
  }
}

void BM_SessionReadsCompressedMessages(benchmark::State& state) {
  const ViewerStream& stream = Stream();
  InputCounter inputs;
  // One runner for the whole run: the statistics pool may still post to it after a session goes.
  static IdleRunner runner;
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = std::make_shared<zarn::test::FakeRtcPeer>(&runner);
    auto session = std::make_unique<zarn::RtcSession>(Log(), &runner);
    session->Init(peer);
    session->GetControl()->GetAccessMask().Set(7, false);
    session->GetControl()->SignalInput.connect(&inputs, &InputCounter::OnInput);
    state.ResumeTiming();
    zarn::FilteringIOStream& filter = session->GetFilter();
    Deliver(stream.session, [&](zarn::ByteInputStream& in) { filter.Consume(&in); });
    state.PauseTiming();
    session.reset();
    runner.Clear();
    state.ResumeTiming();
  }
  if (inputs.count != static_cast<int64_t>(state.iterations()) * ((kMessages + 2) / 3))
    state.SkipWithError("inputs lost");
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_SessionReadsCompressedMessages)->Unit(benchmark::kMillisecond);

void BM_DecompressAndReadDelimited(benchmark::State& state) {
  const ViewerStream& stream = Stream();
  int64_t parsed = 0;
  for (auto _ : state) {
    zarn::DecompressZSTD decompressor(Log());
    zarn::FilterBuffer plain;
    size_t read = 0;
    ControlPeer message;
    Deliver(stream.compressed, [&](zarn::ByteInputStream& in) {
      decompressor.Process(in, plain);
      zarn::StaticMemoryStream messages(plain.data + read, plain.size - read);
      while (zarn::ReadDelimitedMessage(*Log(), messages, message)) ++parsed;
      read += messages.ReadPosition();
    });
  }
  if (parsed != static_cast<int64_t>(state.iterations()) * kMessages)
    state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_DecompressAndReadDelimited)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The two runs interleaved and repeated, compared by their medians: run one after the other,
  // a change in the machine's load between them moves the ratio more than the session does.
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_SessionReadsCompressedMessages", "BM_DecompressAndReadDelimited", "time", 1.3}},
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
       "--benchmark_min_time=0.2"});
}
