/*
 * Runs the file writer on its real I/O thread against files in a temporary folder. Each test that
 * checks reports attaches a `Reports` before its first request, queues writes by emitting
 * `WriteRequested`, and calls `Settled()` before comparing. Writes run one after another on that
 * single thread, so the expected lists are exact, order included.
 */
#include "zarn/protocol/rtc/session/BulkTransferDataWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;

// Bytes follow from the absolute offset, so separately made chunks add up to `Bytes(0, total)`.
std::shared_ptr<std::vector<uint8_t>> Bytes(uint64_t offset, size_t length) {
  auto data = std::make_shared<std::vector<uint8_t>>(length);
  for (size_t i = 0; i < length; ++i) (*data)[i] = static_cast<uint8_t>((offset + i) * 7 + 3);
  return data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Notes the writer's reports in order, as "written <id>", "completed", "failed <id> <message>".
class Reports {
 public:
  // The handlers run on the I/O thread, where the writer emits, while the test reads from its own
  // thread; hence the mutex.
  explicit Reports(BulkTransferDataWriter& writer) {
    holds_.Add(
        writer.ChunkWritten.connect([this](uint64_t id) { Add("written " + std::to_string(id)); }));
    holds_.Add(writer.WriteCompleted.connect([this] { Add("completed"); }));
    holds_.Add(writer.WriteFailed.connect([this](uint64_t id, const std::string& message) {
      Add("failed " + std::to_string(id) + " " + message);
    }));
  }
  // The handlers capture `this`, so they are disconnected before the members they use are
  // destroyed.
  ~Reports() { holds_.DisconnectAll(true); }
  // Returns once every write queued before the call has run.
  std::vector<std::string> Settled() {
    // The empty task runs behind the writes already queued, and `RunSync` waits for it.
    BulkTransferFileDataWriter::IoRunner().RunSync([] {});
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Add(std::string text) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(text));
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
  SignalConnections holds_;
};

class BulkTransferFileDataWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<BulkTransferFileDataWriter> Make(const std::string& path, uint64_t size) {
    return BulkTransferFileDataWriter::Create(log_, path, size);
  }
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  test::ScopedTempDir dir_;
};

TEST_F(BulkTransferFileDataWriterTest, OutOfOrderChunksLandAtTheirOffsetsAndCompleteOnce) {
  const std::string path = dir_.Join("frame.raw");
  auto writer = Make(path, 300000);
  Reports reports(*writer);
  // The last chunk goes first: reports follow the order of the requests, not of the offsets.
  writer->WriteRequested(2, 262144, Bytes(262144, 37856));
  writer->WriteRequested(0, 0, Bytes(0, 131072));
  writer->WriteRequested(1, 131072, Bytes(131072, 131072));
  // A zero-length chunk at the very end is stored (and does not complete a second time).
  writer->WriteRequested(3, 300000, Bytes(300000, 0));
  // "completed" comes right after the chunk that brings the sum to 37856 + 131072 + 131072 =
  // 300000.
  EXPECT_THAT(reports.Settled(),
              ElementsAre("written 2", "written 0", "written 1", "completed", "written 3"));
  auto whole = Bytes(0, 300000);
  EXPECT_EQ(ReadFile(path), std::string(whole->begin(), whole->end()));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BulkTransferFileDataWriterTest, ChunksOutsideTheExpectedSizeAreRefusedBeforeWriting) {
  const std::string path = dir_.Join("frame.raw");
  auto writer = Make(path, 300000);
  Reports reports(*writer);
  // Starts inside the file but would end at 300005.
  writer->WriteRequested(0, 299995, Bytes(299995, 10));
  // Carries no bytes, yet its offset alone is past the end, so it is refused.
  writer->WriteRequested(1, 300001, Bytes(300001, 0));
  // Offset plus length wraps to 0 here, so a check on the plain sum would let it through.
  writer->WriteRequested(2, UINT64_MAX, Bytes(0, 1));
  // Nothing of the refused chunks counted: the whole resource still completes exactly at its end.
  writer->WriteRequested(3, 0, Bytes(0, 299995));
  // Ends exactly at 299995 + 5 = 300000, which is still in range.
  writer->WriteRequested(4, 299995, Bytes(299995, 5));
  EXPECT_THAT(
      reports.Settled(),
      ElementsAre("failed 0 Write beyond expected size", "failed 1 Write beyond expected size",
                  "failed 2 Write beyond expected size", "written 3", "written 4", "completed"));
  EXPECT_EQ(ReadFile(path).size(), 300000u);
}

TEST_F(BulkTransferFileDataWriterTest, ExpectedSizeZeroNeverCompletes) {
  auto writer = Make(dir_.Join("empty.raw"), 0);
  Reports reports(*writer);
  // An empty chunk at offset 0 fits a file of size 0 and is reported as written, but no completion
  // follows.
  writer->WriteRequested(0, 0, Bytes(0, 0));
  writer->WriteRequested(1, 0, Bytes(0, 1));
  EXPECT_THAT(reports.Settled(), ElementsAre("written 0", "failed 1 Write beyond expected size"));
}

TEST_F(BulkTransferFileDataWriterTest, UnopenableFileLogsOnceAndFailsEveryChunk) {
  test::ScopedLogCapture capture;
  // The folder "missing" does not exist, and opening a file does not create its parent.
  const std::string path = dir_.Join("missing/frame.raw");
  auto writer = Make(path, 10);
  Reports reports(*writer);
  writer->WriteRequested(0, 0, Bytes(0, 5));
  writer->WriteRequested(1, 5, Bytes(5, 5));
  EXPECT_THAT(reports.Settled(), ElementsAre("failed 0 File not open", "failed 1 File not open"));
  // The line is logged when the writer is constructed, not for each chunk, so two failed chunks
  // leave one entry.
  EXPECT_THAT(capture->Messages("bt_file_write"),
              ElementsAre("Failed to open file '" + path + "' for writing"));
}

TEST_F(BulkTransferFileDataWriterTest, SymbolicLinkAtThePathIsNotFollowed) {
  // The stream below is a temporary that closes at the end of its statement, so the content is in
  // place before the writer is made.
  const std::string target = dir_.Join("target");
  { std::ofstream(target) << "keep"; }
  const std::string path = dir_.Join("frame.raw");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto writer = Make(path, 4);
  Reports reports(*writer);
  writer->WriteRequested(0, 0, Bytes(0, 4));
  EXPECT_THAT(reports.Settled(), ElementsAre("failed 0 File not open"));
  // The unchanged content shows that the target was neither truncated nor written through the
  // link.
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST_F(BulkTransferFileDataWriterTest, ReleasedWriterDropsItsQueuedWrites) {
  const std::string path = dir_.Join("frame.raw");
  // Hold the I/O thread so that the writes stay queued until the writer is gone.
  Event release;
  BulkTransferFileDataWriter::IoRunner().RunAsync([&release] { release.Wait(false); });
  // The constructor opens the file on the calling thread, so this does not wait for the blocked
  // I/O thread.
  auto writer = Make(path, 8);
  writer->WriteRequested(0, 0, Bytes(0, 8));
  // Drops the last strong reference; the queued writes hold only weak ones and find the writer
  // gone.
  writer.reset();
  release.Set();
  // Also makes sure the blocking task has finished with `release`, which it captured by reference,
  // before that goes out of scope.
  BulkTransferFileDataWriter::IoRunner().RunSync([] {});
  // The file exists because opening created it, but no byte reached it.
  EXPECT_EQ(ReadFile(path), "");
}

TEST(BulkFileNameTest, OnlyPlainNamesPass) {
  struct Case {
    // A `std::string` built with an explicit length keeps the embedded NUL of the last case; as a
    // C string it would shrink to "a", which is plain.
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"frame-0.raw", true},
      {"a..b", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../x", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainBulkFileName(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace zarn
