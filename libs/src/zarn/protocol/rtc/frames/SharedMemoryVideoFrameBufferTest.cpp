/*
 * Checks a video frame that lives in one shared memory block: 16448 bytes of header, then the
 * planes. A writer allocates the block and describes it in a 128-byte layout record; a reader
 * takes the block and the record, measures one against the other and points its own planes into
 * the same memory. The tests pin strides, block sizes and starting colour for the formats the
 * factory serves, then feed the reader records and blocks that do not fit. The last ones attach by
 * path, once from a forked process, where the dirty rectangles also travel through the block.
 */
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"

namespace zarn {
namespace {

class SharedMemoryVideoFrameBufferTest : public ::testing::Test {
 protected:
  // Declared first, so the simulated root exists before the log capture and the log component are
  // built and goes away after them.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
};

TEST_F(SharedMemoryVideoFrameBufferTest, AOnePixelWideI420FrameHasAlignedStridesAndStartsBlack) {
  SharedMemoryVideoFrameBuffer frame(log_);
  // An odd height rounds its chroma rows up: 5 luma rows need (5 + 1) / 2 = 3, so the last luma
  // row has chroma too.
  const uint32_t h = 5, h2 = 3;
  ASSERT_TRUE(frame.AllocateI420(1, h, 16));
  EXPECT_EQ(frame.Planes().stride, (std::array<uint32_t, 3>{64, 32, 32}));
  // The width of 1 does not shrink the strides below 64 and 32, even at alignment 16: 320 luma
  // bytes, 192 chroma bytes and the 16448 in front make 16960.
  EXPECT_EQ(frame.Block()->Size(), 64u * h + 2 * h2 * 32 + 16448);
  const auto* base = static_cast<const uint8_t*>(frame.Block()->Data());
  EXPECT_EQ(frame.Planes().data[0], base + 16448);
  EXPECT_EQ(frame.Planes().data[1], base + 16448 + 64 * h);
  EXPECT_EQ(frame.Planes().data[2], base + 16448 + 64 * h + 32 * h2);
  // Black is luma 0 with chroma 128. Memory that was merely zeroed would pass this line and fail
  // the next one.
  EXPECT_EQ(frame.Planes().data[0][0], 0);
  EXPECT_EQ(frame.Planes().data[2][32 * (h2 - 1)], 128);  // the last chroma row too
  EXPECT_EQ(frame.GetStorageType(), 4u);
  EXPECT_EQ(frame.GetSize(), (Size{1, 5}));
}

TEST_F(SharedMemoryVideoFrameBufferTest, EachFormatOfTheFactoryPassesTheReadersCheck) {
  SharedMemoryVideoFrameBufferFactory factory(log_);
  struct Case {
    uint32_t format;
    std::array<uint32_t, 3> strides;  // for width 130 at alignment 128: s = 256
    uint64_t blockSize;               // height 7
  };
  // The strides of 20 and 21 are twice those of 14, and the strides of 18 and 22 twice those of
  // 16, so the block grows with them. Seven luma rows take four chroma rows where chroma is
  // halved: format 14 needs 1792 + 1024 + 16448 = 19264 bytes and format 20 needs 3584 + 2048 +
  // 16448 = 22080.
  for (const Case& c : {Case{14, {256, 128, 128}, 256 * 7 + 2 * 4 * 128 + 16448},
                        Case{20, {512, 256, 256}, 512 * 7 + 2 * 4 * 256 + 16448},
                        Case{21, {512, 256, 256}, 512 * 7 + 2 * 4 * 256 + 16448},
                        Case{16, {256, 256, 256}, 3 * 256 * 7 + 16448},
                        Case{18, {512, 512, 512}, 6 * 256 * 7 + 16448},
                        Case{22, {512, 512, 512}, 6 * 256 * 7 + 16448}}) {
    const auto frame = factory.Create(c.format, {130, 7}, {128, 128});
    ASSERT_TRUE(frame) << c.format;
    EXPECT_EQ(frame->Format(), c.format);
    EXPECT_EQ(frame->Planes().stride, c.strides) << c.format;
    EXPECT_EQ(frame->Block()->Size(), c.blockSize) << c.format;
    // The reader's own check runs on the writer's record, so a change to the layout on one side
    // alone fails here.
    const auto check = CheckSharedMemoryFrame(frame->GetLayoutRecord(), frame->Block()->Size());
    EXPECT_TRUE(check.accepted) << c.format;
    EXPECT_EQ(FindSharedMemoryStorage(frame), frame);
  }
  // A format that is not served gives an empty pointer, not a frame in some other format, so
  // callers have to test the result.
  EXPECT_FALSE(factory.Create(15, {16, 16}, {128, 128}));  // nv12 is not served
  EXPECT_FALSE(factory.Create(11, {16, 16}, {128, 128}));
}

TEST_F(SharedMemoryVideoFrameBufferTest, TheReaderRefusesBadRecordsAndShortBlocks) {
  SharedMemoryVideoFrameBuffer frame(log_);
  ASSERT_TRUE(frame.AllocateI420(64, 4, 64));
  const std::string record = frame.GetLayoutRecord();
  ASSERT_EQ(record.size(), 128u);

  SharedMemoryVideoFrameBuffer reader(log_);
  // The record length has to match exactly: 127 and 129 bytes are both refused. A refusal leaves
  // the planes empty and the reader usable, since the same object attaches with the full record
  // further down.
  EXPECT_FALSE(reader.AttachFromLayout(frame.Block(), record.substr(0, 127)));
  EXPECT_FALSE(reader.AttachFromLayout(frame.Block(), record + '\0'));
  EXPECT_TRUE(capture_->Contains("Bad size:"));
  EXPECT_TRUE(reader.Planes().IsEmpty());
  EXPECT_TRUE(reader.AttachFromLayout(frame.Block(), record));
  // Equal addresses are expected because both buffers share one SharedMem object and so one
  // mapping; a reader that attached by path would have to compare contents instead.
  EXPECT_EQ(reader.Planes().data, frame.Planes().data);
  EXPECT_EQ(reader.Format(), 14u);

  // A tiny frame whose planes fit in 16,391 bytes is still refused: the ring does not fit.
  auto small = std::make_shared<SharedMem>();
  ASSERT_TRUE(small->CreateSealed(16391));
  FrameRecord tiny;
  tiny.pixelFormat = 14;
  tiny.width = 0;
  tiny.height = 0;
  // The offsets lie inside the 16391 bytes and a 0 x 0 picture has no pixels, so the planes give
  // no ground for refusal.
  tiny.planeOffset = {16000, 16000, 16000};
  SharedMemoryVideoFrameBuffer reader2(log_);
  EXPECT_FALSE(reader2.AttachFromLayout(small, EncodeFrameRecord(tiny)));
  EXPECT_TRUE(reader2.Planes().IsEmpty());
}

TEST_F(SharedMemoryVideoFrameBufferTest, TheStorageHandsOutOnlyTheAccessorOfItsFormat) {
  SharedMemoryVideoFrameBufferFactory factory(log_);
  const std::shared_ptr<BitmapStorageInterface> frame =
      factory.Create(PixelFormat::I420_12bit, Size{20, 3}, BitmapStorageFactory::Align{128, 128});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->GetStorageType(), kSharedMemoryStorageType);
  EXPECT_EQ(frame->GetBackingStorage(), frame);
  EXPECT_EQ(frame->GetI420Access(), nullptr);
  const auto* planes = frame->GetI42012bitAccess();
  ASSERT_NE(planes, nullptr);
  // Width 20 at alignment 128 gives 128 samples a row, at two bytes each: 256.
  EXPECT_EQ(planes->strideY, 256);
  EXPECT_EQ(planes->strideU, 128);  // 64 two-byte chroma samples: (s + 1) & ~1 for s = 128
  // The interface has no access to the block, so the lookup leads back from the storage to the
  // shared memory frame behind it.
  EXPECT_EQ(planes->dataY, static_cast<uint8_t*>(FindSharedMemoryStorage(frame)->Block()->Data()) +
                               kFrameBlockHeader);
  // Samples are stored low byte first: 2048 is 0x0800, so the bytes are 00 and 08. The shift binds
  // tighter than the or.
  EXPECT_EQ(planes->dataV[0] | planes->dataV[1] << 8, 2048);  // black: neutral 12-bit chroma
  EXPECT_EQ(factory.Create(PixelFormat::NV12, Size{16, 16}, {128, 128}), nullptr);
}

// A record the writer gives for an attached nv12 or bgra frame is the record it attached by.
TEST_F(SharedMemoryVideoFrameBufferTest, Nv12AndArgbRecordsRoundTripThroughTheReader) {
  auto block = std::make_shared<SharedMem>();
  // Both pictures below fit these 768 plane bytes: nv12 as 8 luma and 4 chroma rows of 64, the
  // 32-bit formats as 12 rows of 64.
  ASSERT_TRUE(block->CreateSealed(kFrameBlockHeader + 64 * 8 + 64 * 4));
  auto* base = static_cast<uint8_t*>(block->Data());

  FrameRecord nv12;
  nv12.pixelFormat = kPixelFormatNV12;
  nv12.width = 10;
  nv12.height = 7;
  // Chroma starts after 8 rows although the picture has only 7, so the reader has to take the
  // plane's place from the record and not work it out from the height.
  SetNv12Planes(nv12, kFrameBlockHeader, kFrameBlockHeader + 64 * 8, 64, 64);
  SharedMemoryVideoFrameBuffer reader(log_);
  ASSERT_TRUE(reader.AttachFromLayout(block, EncodeFrameRecord(nv12)));
  EXPECT_EQ(reader.Planes().data[0], base + kFrameBlockHeader);
  EXPECT_EQ(reader.Planes().data[1], base + kFrameBlockHeader + 64 * 8);
  EXPECT_EQ(reader.Planes().stride, (std::array<uint32_t, 3>{64, 64, 0}));
  EXPECT_EQ(reader.GetI420Access(), nullptr);  // not one of the planar accessors
  EXPECT_EQ(reader.GetLayoutRecord(), EncodeFrameRecord(nv12));

  // The reader that held the nv12 frame is attached again for each format, so a new attach has to
  // replace the old planes, the second one included.
  for (uint32_t format : {kPixelFormatBGRA, kPixelFormatRGBA}) {
    FrameRecord argb;
    argb.pixelFormat = format;
    argb.width = 16;
    argb.height = 12;
    SetPackedPlane(argb, kFrameBlockHeader, 64);  // the block's last byte ends the last row
    ASSERT_TRUE(reader.AttachFromLayout(block, EncodeFrameRecord(argb))) << format;
    EXPECT_EQ(reader.Planes().data[0], base + kFrameBlockHeader);
    EXPECT_EQ(reader.Planes().data[1], nullptr);
    EXPECT_EQ(reader.GetLayoutRecord(), EncodeFrameRecord(argb)) << format;
    // One row further on, the plane leaves the block.
    SetPackedPlane(argb, kFrameBlockHeader + 64, 64);
    // Twelve rows of 64 bytes that start 64 bytes late end at 832, past the 768 the block has
    // behind its header.
    EXPECT_FALSE(reader.AttachFromLayout(block, EncodeFrameRecord(argb)));
    EXPECT_TRUE(capture_->Contains("Bad argb stride"));
  }
}

TEST_F(SharedMemoryVideoFrameBufferTest, AnotherProcessAttachesByPathAndReadsThePlanes) {
  SharedMemoryVideoFrameBufferFactory factory(log_);
  const auto frame = factory.Create(kPixelFormatI420, {100, 50}, {128, 128});
  ASSERT_TRUE(frame);
  // The marks go in before the fork. They sit away from the start of each plane, so a reader with
  // a wrong stride or offset misses them.
  frame->Planes().data[0][3 * frame->Planes().stride[0] + 7] = 0xAB;
  frame->Planes().data[2][10] = 0xCD;
  const std::vector<Rect> rects{{1, 2, 3, 4}};
  frame->AppendDirtyRects(rects);
  const std::string record = frame->GetLayoutRecord();
  const std::string path = frame->Block()->Path();

  int toParent[2];
  ASSERT_EQ(::pipe(toParent), 0);
  // The child sends its verdict through the pipe as one byte, because a failed expectation in the
  // child would not reach the parent's test result.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t result = 0;
    // The child opens the block anew by its path instead of using the mapping it inherited, as an
    // unrelated process would have to.
    auto block = std::make_shared<SharedMem>();
    SharedMemoryVideoFrameBuffer reader(log_);
    if (block->AttachSessionBlock(path) && reader.AttachFromLayout(block, record)) {
      const auto& p = reader.Planes();
      const auto drained = reader.DrainDirtyRects();
      if (p.data[0][3 * p.stride[0] + 7] == 0xAB && p.data[2][10] == 0xCD && drained.size() == 1 &&
          drained[0] == (Rect{1, 2, 3, 4}) && reader.Width() == 100) {
        result = 1;
      }
    }
    // The child leaves through _exit right after this write. Returning would run the rest of the
    // parent's test and the fixture's teardown a second time, in the child.
    [[maybe_unused]] auto w = ::write(toParent[1], &result, 1);
    ::_exit(0);
  }
  uint8_t seen = 0;
  ASSERT_EQ(::read(toParent[0], &seen, 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(toParent[0]);
  ::close(toParent[1]);
  EXPECT_EQ(seen, 1);
  // The child's read counter moved in the shared block.
  EXPECT_TRUE(frame->DrainDirtyRects().empty());
}

// A block shorter than its record asks for is refused by its real, sealed length.
TEST_F(SharedMemoryVideoFrameBufferTest, ABlockShorterThanItsRecordIsRefused) {
  SharedMemoryVideoFrameBufferFactory factory(log_);
  const auto frame = factory.Create(kPixelFormatI444, {64, 64}, {128, 128});
  ASSERT_TRUE(frame);
  const std::string record = frame->GetLayoutRecord();
  // The frame has rows of 128 bytes, so its size is 3 * 128 * 64 + 16448 = 41024. The last row
  // starts at 40896 and its 64 pixels end at 40960; a block of 40924 bytes cuts through them. The
  // second size is one byte under the minimum counted by width, not by stride: 12288 + 16448 =
  // 28736.
  for (const auto& [size, error] : std::vector<std::pair<uint64_t, std::string>>{
           // Into the last row of the last plane.
           {frame->Block()->Size() - 100, "Bad i444 stride"},
           // Below what the format needs at all.
           {3 * 64 * 64 + 16448 - 1, "Bad shm info. Needed:28736, Actual:28735"}}) {
    SharedMem shorter;
    ASSERT_TRUE(shorter.CreateSealed(size));
    auto block = std::make_shared<SharedMem>();
    ASSERT_TRUE(block->AttachSessionBlock(shorter.Path()));
    SharedMemoryVideoFrameBuffer reader(log_);
    EXPECT_FALSE(reader.AttachFromLayout(block, record));
    EXPECT_TRUE(capture_->Contains(error)) << error;
  }
}

}  // namespace
}  // namespace zarn
