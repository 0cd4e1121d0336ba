#include "zarn/graphics/VideoDiagnosticsFrameSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/graphics/BitmapStorage.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Raw dumps ----

// A heap frame whose rows are padded to 16 pixels, every byte 0xEE.
std::shared_ptr<AllocatedMemoryBackedFrame> Patterned(PixelFormat format, Size size) {
  auto storage = AllocatedMemoryBackedFrame::Create(format, size, {16, 0});
  if (!storage) return storage;
  std::memset(const_cast<uint8_t*>(storage->Block()), 0xEE, storage->BlockSize());
  return storage;
}

std::string Dump(const BitmapBuffer& frame, bool* written) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  *written = BitmapBuffer::DumpRaw(frame, file);
  std::string bytes(static_cast<size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  return bytes;
}

// What `write` puts into a stream on a pipe large enough to hold it all.
std::string ThroughPipe(const std::function<void(std::FILE*)>& write) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  EXPECT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  std::FILE* file = ::fdopen(fds[1], "wb");
  EXPECT_NE(file, nullptr);
  if (file) {
    write(file);
    std::fclose(file);
  } else {
    ::close(fds[1]);
  }
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
  ::close(fds[0]);
  return bytes;
}

TEST(VideoDiagnosticsDumpTest, LayoutsWriteTheStorageRowsWithoutPadding) {
  struct Case {
    PixelFormat format;
    Size size;
    size_t bytes;  // 0: nothing is written and the dump answers false
  };
  const Case cases[] = {
      {PixelFormat::I420, {5, 3}, 15 + 2 + 2},
      {PixelFormat::I420_10bit, {4, 2}, 16 + 4 + 4},
      {PixelFormat::I420_12bit, {3, 3}, 18 + 2 + 2},
      {PixelFormat::I444, {2, 2}, 12},
      {PixelFormat::I444_10bit, {2, 1}, 12},
      {PixelFormat::I444_12bit, {1, 2}, 12},
      {PixelFormat::NV12, {5, 3}, 15 + 5},
      {PixelFormat::P010, {4, 2}, 16 + 8},
      {PixelFormat::P016, {2, 3}, 12 + 4},
      {PixelFormat::BGRA, {3, 2}, 24},
      {PixelFormat::RGBA, {1, 1}, 4},
      {PixelFormat::AB30, {2, 1}, 8},
      {PixelFormat::AYUV, {2, 2}, 0},
      {PixelFormat::I444BiPlanar, {2, 2}, 0},
      {PixelFormat::RGBA16Float, {2, 2}, 0},
  };
  for (const Case& c : cases) {
    auto storage = Patterned(c.format, c.size);
    ASSERT_NE(storage, nullptr) << PixelFormatToString(c.format);
    bool written = false;
    const std::string bytes = Dump(BitmapBuffer(storage, Rect{0, 0, 1, 1}), &written);
    EXPECT_EQ(written, c.bytes != 0) << PixelFormatToString(c.format);
    EXPECT_EQ(bytes.size(), c.bytes) << PixelFormatToString(c.format);
    EXPECT_EQ(BitmapBuffer::RawDumpSize(c.format, c.size), c.bytes)
        << PixelFormatToString(c.format);
  }
  bool written = true;
  EXPECT_EQ(Dump(BitmapBuffer(), &written), "");
  EXPECT_FALSE(written);
}

TEST(VideoDiagnosticsDumpTest, I420PlanesFollowEachOtherRowByRow) {
  auto storage = Patterned(PixelFormat::I420, {5, 3});
  const YuvPlanarAccess& p = *storage->GetPlanarAccess();
  ASSERT_GT(p.strideY, 5);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) p.dataY[y * p.strideY + x] = static_cast<uint8_t>(y * 10 + x);
  for (int x = 0; x < 2; ++x) {
    p.dataU[x] = static_cast<uint8_t>(100 + x);
    p.dataV[x] = static_cast<uint8_t>(200 + x);
  }
  bool written = false;
  const std::string bytes = Dump(BitmapBuffer(storage), &written);
  ASSERT_TRUE(written);
  const std::vector<uint8_t> expected = {0,  1,  2,  3,  4,  10,  11,  12,  13, 14,
                                         20, 21, 22, 23, 24, 100, 101, 200, 201};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
}

// A row longer than one gather piece (2 KiB) is handed over in several pieces: each row must
// still arrive whole and in order, to a file and through a pipe, for a row just over one piece,
// for several pieces and for a last piece shorter than the others.
TEST(VideoDiagnosticsDumpTest, LongRowsArriveWholeAndInOrder) {
  for (const Size size : {Size{513, 3}, Size{1201, 4}, Size{2050, 2}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    auto storage = AllocatedMemoryBackedFrame::Create(PixelFormat::BGRA, size, {64, 0});
    ASSERT_NE(storage, nullptr);
    const PackedAccess& p = *storage->GetARGB8Access();
    ASSERT_GT(p.stride, size.width * 4);
    // A pattern that repeats every 251 bytes, so a piece moved, lost or taken from the padding
    // shows.
    auto* block = const_cast<uint8_t*>(storage->Block());
    for (size_t i = 0; i < storage->BlockSize(); ++i) block[i] = static_cast<uint8_t>(i % 251);
    std::string expected;
    for (int y = 0; y < size.height; ++y) {
      expected.append(reinterpret_cast<const char*>(p.data + y * p.stride), size.width * 4);
    }
    const BitmapBuffer frame(storage);

    bool written = false;
    EXPECT_EQ(Dump(frame, &written), expected) << "a file";
    EXPECT_TRUE(written);
    EXPECT_EQ(
        ThroughPipe([&](std::FILE* file) { EXPECT_TRUE(BitmapBuffer::DumpRaw(frame, file)); }),
        expected)
        << "a pipe";
  }
}

// The rows go to the stream's descriptor: the stream's own writes before and after must keep
// their order and its position must follow, on every kind of stream; a frame of more rows than
// one gather write takes is written whole; a write that fails is the stream's error.
TEST(VideoDiagnosticsDumpTest, TheDumpKeepsItsPlaceAmongTheStreamsOwnWrites) {
  // 4,200 rows, every byte its row number (low byte) so that a lost or repeated row shows.
  auto storage = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {6, 2100}, {16, 0});
  ASSERT_NE(storage, nullptr);
  const YuvPlanarAccess& p = *storage->GetPlanarAccess();
  std::string dump;
  for (int y = 0; y < 2100; ++y) {
    std::memset(p.dataY + y * p.strideY, y & 0xFF, 6);
    dump.append(6, static_cast<char>(y & 0xFF));
  }
  for (uint8_t* plane : {p.dataU, p.dataV}) {
    const int64_t stride = plane == p.dataU ? p.strideU : p.strideV;
    for (int y = 0; y < 1050; ++y) {
      std::memset(plane + y * stride, (y + 7) & 0xFF, 3);
      dump.append(3, static_cast<char>((y + 7) & 0xFF));
    }
  }
  const BitmapBuffer frame(storage);
  const std::string expected = "head" + dump + "tail";

  test::ScopedTempDir dir;
  const std::string path = dir.Join("frame.raw");
  const auto readFile = [&] {
    std::string bytes;
    if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
      std::fclose(in);
    }
    return bytes;
  };
  // The stream's own bytes before the dump stay in its buffer until the dump.
  const auto writeAround = [&](std::FILE* file) {
    std::fputs("head", file);
    EXPECT_TRUE(BitmapBuffer::DumpRaw(frame, file));
    std::fputs("tail", file);
  };

  {
    std::FILE* file = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    writeAround(file);
    EXPECT_EQ(std::ftell(file), static_cast<long>(expected.size()));
    std::fclose(file);
    EXPECT_EQ(readFile(), expected) << "a file";
  }
  {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    writeAround(file);
    std::fclose(file);
    EXPECT_EQ(readFile(), expected + expected) << "a file opened to append";
  }
  EXPECT_EQ(ThroughPipe(writeAround), expected) << "a pipe";
  {
    std::FILE* file = std::fopen("/dev/full", "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(BitmapBuffer::DumpRaw(frame, file));
    std::fflush(file);
    EXPECT_TRUE(std::ferror(file)) << "a device without space";
    std::fclose(file);
  }
}

TEST(VideoDiagnosticsDumpTest, FormatNamesForFiles) {
  EXPECT_EQ(FormatPixelFormatName(11, 1920, 1080), "bgra_1920x1080");
  EXPECT_EQ(FormatPixelFormatName(20, 4, 2), "i42010bit_4x2");
  EXPECT_EQ(FormatPixelFormatName(27, 0, 0), "p016_0x0");
  for (int32_t format : {0, 17, 25, 28, 99, -1}) {
    EXPECT_EQ(FormatPixelFormatName(format, 2, 3), "unknown_2x3") << format;
  }
}

// ---- The sink ----

class VideoDiagnosticsFrameSinkTest : public ::testing::Test {
 protected:
  VideoDiagnosticsFrameSinkTest() {
    sink_->FramesCollected.connect([this](const std::string& id, std::vector<FrameTraceEntry> e) {
      std::string batch = id + ":";
      for (const auto& entry : e) batch += " " + entry.name;
      batches_.push_back(batch);
    });
  }
  ~VideoDiagnosticsFrameSinkTest() override { Logger::Instance()->ApplyRegexRules({}); }

  void Frame(const std::string& name) {
    sink_->OnFrame(FrameTraceEntry{name, FrameTraceStage::Capture, BitmapBuffer()});
  }
  size_t Lines(const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : capture_->Messages()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // Before the sink's component is made: its level is fixed then.
  struct DebugRules {
    DebugRules() {
      Logger::Instance()->ApplyRegexRules({{std::regex("viddiag.*"), Logger::Debug}});
    }
  } rules_;
  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<VideoDiagnosticsFrameSink> sink_ =
      std::make_shared<VideoDiagnosticsFrameSink>(log_, &runner_);
  std::vector<std::string> batches_;
};

TEST_F(VideoDiagnosticsFrameSinkTest, DisarmedSinkIgnoresFrames) {
  Frame("capture-0");
  runner_.AdvanceMs(5000);
  EXPECT_FALSE(runner_.HasPending());
  EXPECT_THAT(batches_, IsEmpty());
}

TEST_F(VideoDiagnosticsFrameSinkTest, BatchAtTheTimeoutKeepsFirstOfEachNameInArrivalOrder) {
  ASSERT_TRUE(sink_->Arm("t1"));
  EXPECT_FALSE(sink_->Arm("t2"));  // one collection at a time
  Frame("b");
  runner_.AdvanceMs(1500);
  Frame("a");
  Frame("b");
  runner_.AdvanceMs(499);  // later frames do not move the deadline
  EXPECT_THAT(batches_, IsEmpty());
  runner_.AdvanceMs(1);
  EXPECT_THAT(batches_, ElementsAre("t1: b a"));
  EXPECT_FALSE(sink_->IsArmed());
  EXPECT_EQ(Lines("Collected frame for stage=b"), 1u);
  EXPECT_TRUE(capture_->Contains("Collection timeout, emitting 2 frames for traceId=t1"));

  Frame("c");  // disarmed again
  runner_.AdvanceMs(5000);
  EXPECT_EQ(batches_.size(), 1u);
}

TEST_F(VideoDiagnosticsFrameSinkTest, AtMost32NamesAreKept) {
  ASSERT_TRUE(sink_->Arm("t"));
  for (int i = 0; i < 33; ++i) Frame("s" + std::to_string(i));
  runner_.AdvanceMs(2000);
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_NE(batches_[0].find(" s31"), std::string::npos);
  EXPECT_EQ(batches_[0].find(" s32"), std::string::npos);
  EXPECT_EQ(Lines("Collected frame"), 32u);
}

TEST_F(VideoDiagnosticsFrameSinkTest, DisarmMidCollectionEmitsNothingAndANewArmStartsAfresh) {
  ASSERT_TRUE(sink_->Arm("old"));
  Frame("a");
  sink_->Disarm();
  EXPECT_TRUE(capture_->Contains("Disarmed"));
  sink_->Disarm();  // not armed: nothing more
  EXPECT_EQ(Lines("Disarmed"), 1u);
  runner_.AdvanceMs(5000);
  EXPECT_THAT(batches_, IsEmpty());

  // A timeout of an earlier collection finds a newer generation and does nothing.
  ASSERT_TRUE(sink_->Arm("new"));
  Frame("x");
  sink_->OnCollectionTimeout(1);
  EXPECT_THAT(batches_, IsEmpty());
  runner_.AdvanceMs(2000);
  EXPECT_THAT(batches_, ElementsAre("new: x"));
}

TEST_F(VideoDiagnosticsFrameSinkTest, DestroyedSinkDropsItsPendingTimeout) {
  ASSERT_TRUE(sink_->Arm("t"));
  Frame("a");
  sink_.reset();
  runner_.AdvanceMs(5000);
  EXPECT_THAT(batches_, IsEmpty());
}

}  // namespace
}  // namespace zarn
