// The session's reader of the viewer's control stream: received bytes, in the pieces the data
// channel delivers, through the compression filter into the session and its hub "rtc". The
// viewer may switch its side to zstd at any point (CompressionStart) and ask the host to switch
// (PeerInfo). The first byte's bit 0 makes the connection require authentication.
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/ipc/CompressZSTD.h"
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"
#include "zarn/protocol/rtc/session/testing/FakeRtcPeer.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

// Runs what is posted without delay; timers (pings, statistics, the control-ready call) never
// fall due within one input.
class HoldingRunner : public ThreadRunner {
 public:
  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal& delay) override {
    (delay.IsZero() ? now_ : later_).push_back(std::move(task));
  }
  void RunSync(Task task) override { task(); }
  bool IsCurrent() override { return true; }
  void RunUntilIdle() {
    while (!now_.empty()) {
      Task task = std::move(now_.front());
      now_.erase(now_.begin());
      task();
    }
  }
  void Clear() {
    now_.clear();
    later_.clear();
  }

 private:
  std::vector<Task> now_;
  std::vector<Task> later_;
};

// The host's side of the stream decodes as the viewer decodes it: plain frames up to the host's
// CompressionStart, one compressed frame per write after it.
void CheckHostStream(const std::vector<std::string>& writes) {
  bool compressed = false;
  auto log = Logger::Instance()->CreateComponent("fuzz.viewer", {});
  DecompressZSTD decompressor(log);
  for (const std::string& write : writes) {
    std::string plain = write;
    if (compressed) {
      ArrivedBytes in;
      in.Append(write);
      FilterBuffer out;
      FUZZ_CHECK(decompressor.Process(in, out));
      FUZZ_CHECK(in.Available() == 0);
      plain.assign(reinterpret_cast<const char*>(out.data), out.size);
    }
    bool complete = false;
    const std::vector<Frame> frames = ScanFrames(plain, &complete);
    FUZZ_CHECK(complete && frames.size() == 1);
    rtcproto::ControlPeer message;
    FUZZ_CHECK(message.ParseFromArray(plain.data() + frames[0].prefix,
                                      static_cast<int>(frames[0].length)));
    if (message.has_compression_start()) compressed = true;
  }
}

class Writes : public ByteOutputStream {
 public:
  bool Write(const void* bytes, uint64_t count) override {
    writes.emplace_back(static_cast<const char*>(bytes), count);
    return true;
  }
  std::vector<std::string> writes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  if (size < 1) return 0;
  const bool authRequired = data[0] & 1;

  HoldingRunner runner;
  auto log = Logger::Instance()->CreateComponent("fuzz.session", {});
  Writes channel;
  {
    auto peer = std::make_shared<test::FakeRtcPeer>(&runner);
    RtcSession session(log, &runner);
    session.SetStatsRunner(&runner);  // the viewer's statistics are parsed in this input's run
    if (authRequired) session.settings.authMethods = {1};
    FUZZ_CHECK(session.Init(peer));
    std::shared_ptr<RtcControl> hub = session.GetControl();
    hub->GetAccessMask().Set(7, false);
    int beforeAuth = 0;
    auto input = hub->OnInput.connect([&](const rtcproto::InputEvent&) { ++beforeAuth; });
    auto stream = hub->OnAddDesktopMediaStream.connect(
        [&](const rtcproto::AddDesktopMediaStream&) { ++beforeAuth; });
    session.GetFilter().SetOutput(&channel);

    ArrivedBytes in;
    bool open = true;
    for (const std::string& piece : SplitPieces(data + 1, size - 1)) {
      in.Append(piece);
      open = session.GetFilter().Consume(&in);
      runner.RunUntilIdle();
      // What waits for the rest of a message never passes the largest message.
      FUZZ_CHECK(session.GetFilter().PendingInput() <=
                 RtcSession::kMaxMessageBytes + 5 + DecompressZSTD::kMaxOutputPerCall);
      if (!open) break;
    }
    // The viewer cannot authenticate itself: nothing else passed before it did.
    if (authRequired) FUZZ_CHECK(beforeAuth == 0 && !session.GetAuthInfo());
    runner.Clear();
  }
  CheckHostStream(channel.writes);
  return 0;
}
