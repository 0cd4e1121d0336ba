// A 64 MiB resource fetched through the consumer service and the file writer at depth 16, from
// an in-process publisher that answers every request at once. Reference: pwrite of the same
// bytes in 131,072-byte chunks into a file of the same folder. Target: at least half the
// reference's throughput (time ratio at most 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchRatio.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/Event.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/protocol/rtc/session/BulkTransferConsumerService.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace {

using namespace zarn;

// 67,108,864 bytes, which is 512 chunks of 131,072, so the reference's loop ends exactly at this
// size with no partial chunk.
constexpr uint64_t kResourceSize = uint64_t{64} << 20;

std::string BenchDirectory() {
  std::string dir = GetTempDirectory() + "/zarn-bulk-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

// Filled once and shared by both benchmarks, so neither side's timed work includes producing the
// payload.
const std::string& ChunkBytes() {
  static const std::string bytes(kBulkChunkSize, 'z');
  return bytes;
}

// The viewer: answers each chunk request with its bytes, posted back to the control's runner.
class Publisher : public ByteOutputStream {
 public:
  Publisher(RtcControl& control, ThreadRunner& runner) : control_(control), runner_(runner) {}
  // Parses one delimited message from the control. Consumer messages without a chunk request are
  // accepted and ignored, while one that does not parse is reported as a failed write.
  bool Write(const void* bytes, uint64_t count) override {
    StaticMemoryStream in(bytes, count);
    rtcproto::ControlPeer message;
    if (!ReadDelimitedMessage(*log_, in, message)) return false;
    const auto& consumer = message.bulk_transfer().consumer();
    if (!consumer.has_chunk_request()) return true;
    // Shared because the posted task outlives this call; the ids are copied into it, since
    // `message` ends with the call.
    auto answer = std::make_shared<rtcproto::BulkTransferMesg>();
    auto* response = answer->mutable_publisher()->mutable_chunk_response();
    response->set_resource_id(consumer.chunk_request().resource_id());
    response->set_request_id(consumer.chunk_request().request_id());
    // Copies from the shared buffer, so a requested length must not exceed kBulkChunkSize.
    response->set_data(ChunkBytes().data(), consumer.chunk_request().length());
    // Posting keeps the control from being re-entered inside its own write. The task captures
    // `this`, so the publisher must outlive the tasks queued here.
    runner_.RunAsync([this, answer] { control_.OnBulkTransfer(*answer); });
    return true;
  }

 private:
  RtcControl& control_;
  ThreadRunner& runner_;
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("bench", {});
};

void BM_BulkTransferToFile(benchmark::State& state) {
  auto log = Logger::Instance()->CreateComponent("bench", {});
  auto runner = ThreadRunnerStdThread::Create("bench-control", ThreadPriority::Normal);
  auto control = std::make_shared<RtcControl>(log, "rtc");
  control->SetRunner(runner.get());
  Publisher publisher(*control, *runner);
  auto service = std::make_shared<BulkTransferConsumerService>(log);
  Event done;
  runner->RunSync([&] {
    control->SetControlStream(&publisher);
    service->SetControl(control);
    service->ResourceCompleted.connect([&](const std::string&, uint64_t) { done.Set(); });
    // A failure sets the same event as a completion, so a failed fetch ends the wait below instead
    // of hanging the round.
    service->ResourceFailed.connect([&](const std::string&, const std::string&) { done.Set(); });
  });
  const std::string path = BenchDirectory() + "/bulk.raw";
  int round = 0;
  for (auto _ : state) {
    // Each round uses a new id ("r0", "r1", ...), so no round reuses the previous one's resource.
    // The tasks capture it by value.
    const std::string id = "r" + std::to_string(round++);
    runner->RunAsync([&, id] {
      rtcproto::BulkTransferMesg publish;
      auto* resource = publish.mutable_publisher()
                           ->mutable_publish()
                           ->mutable_diagnostic_frames()
                           ->add_frames()
                           ->mutable_resource();
      resource->set_resource_id(id);
      resource->set_size(kResourceSize);
      // The resource and its size are announced before the service is told to consume it.
      control->OnBulkTransfer(publish);
      service->StartConsuming(id, BulkTransferFileDataWriter::Create(log, path, kResourceSize), 16);
    });
    done.Wait(true);
    runner->RunSync([&, id] { service->ReleaseResource(id); });
  }
  // The control was given a plain pointer to `publisher`, which is destroyed before `control`, so
  // it is cleared here, on the runner, while both still exist.
  runner->RunSync([&] {
    service->SetControl(nullptr);
    control->SetControlStream(nullptr);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kResourceSize));
  std::filesystem::remove(path);
}
// The transfer runs on the runner's thread while this one waits, so this thread's CPU time would
// miss most of the cost.
BENCHMARK(BM_BulkTransferToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PwriteChunks(benchmark::State& state) {
  const std::string path = BenchDirectory() + "/pwrite.raw";
  const std::string& chunk = ChunkBytes();
  for (auto _ : state) {
    // Truncating makes every iteration write into an empty file. If the open fails, the first
    // pwrite on -1 fails too and aborts the program.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (uint64_t offset = 0; offset < kResourceSize; offset += kBulkChunkSize) {
      if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset)) < 0) std::abort();
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kResourceSize));
  std::filesystem::remove(path);
}
BENCHMARK(BM_PwriteChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Both report bytes per second and no items, so the ratio is the reference's rate over ours: 1
  // GiB/s against 2 GiB/s gives 2.00, which just meets the target.
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_BulkTransferToFile", "BM_PwriteChunks", "time", 2.0}});
}
