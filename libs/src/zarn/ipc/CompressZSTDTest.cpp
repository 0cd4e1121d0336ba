/*
 * Exercises the two zstd filters from the helpers up: the size-field reader and the growing output
 * buffer, then single frames, and finally long streams cut at fixed and random places. The fixture
 * pairs one compressor with one decompressor. Because zstd payloads are successive pieces of one
 * stream, tests hand them to a decoder in the order they were made. Bytes that do not yet form a
 * whole frame stay in the pending input between calls, which is how a split frame gets completed.
 * For refused input the tests look beyond the result, at unread bytes, kept output and the logged
 * line.
 */
#include "zarn/ipc/CompressZSTD.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/testing/ArrivedBytes.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

using test::ArrivedBytes;

// Copies by explicit length, so zero bytes inside frames survive and unused capacity beyond `size`
// is left out.
std::string Text(const FilterBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
}

// Text that compresses well, like repeated protobuf field names and values.
std::string Compressible(size_t size) {
  std::string text;
  const std::string word = "control.peer.event;";
  while (text.size() < size) text += word;
  // The loop overshoots by up to one word, so the text is cut back: for 40 bytes it stops at 57
  // (three words of 19) and keeps the first 40.
  text.resize(size);
  return text;
}

// GoogleTest builds a new fixture for every test, so both streams start from scratch each time.
// Within one test they carry state from call to call: a zstd frame made by `compressor_` must not
// be skipped or fed twice when `decompressor_` reads later ones.
class CompressZSTDTest : public ::testing::Test {
 protected:
  // One frame for `message` from the test's compressor; fails the test on a refused message.
  std::string Compress(const std::string& message) {
    StaticMemoryStream input(message.data(), message.size());
    FilterBuffer output;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(compressor_.Process(input, output));
    return Text(output);
  }
  // Feeds `bytes` to the test's decompressor and returns what it produced; false on failure.
  bool Decompress(const std::string& bytes, std::string& decoded) {
    // The new bytes go behind whatever the previous call left unread, so a test can pass a frame
    // in two halves. The output buffer is new each time, so `decoded` holds this call's bytes
    // alone.
    pending_.Append(bytes);
    FilterBuffer output;
    const bool ok = decompressor_.Process(pending_, output);
    decoded = Text(output);
    return ok;
  }
  std::vector<std::string> Logged() { return capture_->Messages("compress_zstd"); }

  test::ScopedLogCapture capture_;
  // Members are initialized in declaration order: the capture comes first, and `log_` must precede
  // the two filters that are constructed from it.
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("ipc", {});
  CompressZSTD compressor_{log_};
  DecompressZSTD decompressor_{log_};
  ArrivedBytes pending_;
};

// A result without a value leaves the input untouched, so the caller can retry with more bytes; a
// successful read consumes the padding and the varint and nothing after them.
TEST(FilterFrameSize, ReadsPaddedVarintsWithinFiveBytes) {
  struct Case {
    std::string field;
    std::optional<uint32_t> value;
    uint64_t left;  // bytes the read leaves in the input
  };
  // The explicit lengths matter: without them a literal starting with a zero byte would become an
  // empty string. Worked values: 00 32 07 skips the padding, reads 0x32 = 50 and leaves one byte;
  // 80 80 80 10 is 0x10 << 21 = 33,554,432. The padding counts towards the five bytes, so 00 00 00
  // 80 80 has used them up without reaching an end.
  const Case cases[] = {
      {"", std::nullopt, 0},
      {std::string("\x0c", 1), 12, 0},
      {std::string("\x00\x32\x07", 3), 50, 1},
      {std::string("\x80\x00", 2), 0, 0},  // size 0 needs a non-minimal varint
      {std::string("\x00\x00", 2), std::nullopt, 2},
      {std::string("\x00\x00\x00\x00\x00\x01", 6), std::nullopt, 6},
      {std::string("\x00\x00\x00\x80\x80", 5), std::nullopt, 5},
      {std::string("\x80\x80\x80\x80\x80\x01", 6), std::nullopt, 6},
      {std::string("\x00\x00\x00\x80\x01", 5), 128, 0},
      {std::string("\xff\xff\xff\xff\x0f", 5), UINT32_MAX, 0},
      {std::string("\x80\x80\x80\x10", 4), 0x2000000, 0},
  };
  for (const Case& c : cases) {
    StaticMemoryStream input(c.field.data(), c.field.size());
    EXPECT_EQ(ReadFrameSize(input), c.value) << testing::PrintToString(c.field);
    EXPECT_EQ(input.Available(), c.left) << testing::PrintToString(c.field);
  }
}

TEST(FilterBufferTest, GrowsToExactlyWhatIsAskedAndRefusesOverflow) {
  FilterBuffer buffer;
  uint8_t* room = buffer.Grow(10);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(buffer.capacity, 10u);
  EXPECT_EQ(buffer.size, 0u);
  buffer.Advance(4);
  // Four bytes are used and three more make seven, within the capacity of ten, so the returned
  // pointer is simply the current write position.
  EXPECT_EQ(buffer.Grow(3), buffer.data + 4);  // fits: no reallocation
  EXPECT_EQ(buffer.capacity, 10u);
  // 4 used + 8 asked = 12, which no longer fits in ten; the new capacity is that exact sum, with
  // no spare room added.
  ASSERT_NE(buffer.Grow(8), nullptr);
  EXPECT_EQ(buffer.capacity, 12u);
  buffer.Advance(100);
  EXPECT_EQ(buffer.size, 12u);  // never past the capacity
  // 12 + (UINT64_MAX - 11) wraps around to exactly 0, which an unchecked sum would take for a
  // request that already fits.
  EXPECT_EQ(buffer.Grow(UINT64_MAX - 11), nullptr);
  EXPECT_EQ(buffer.size, 12u);
}

TEST_F(CompressZSTDTest, FrameLayoutBySize) {
  EXPECT_EQ(Compress(""), "");

  const std::string twelve = "0123456789ab";
  EXPECT_EQ(Compress(twelve), std::string("\x00\x0c", 2) + twelve);

  // 13 bytes: bound 76, a one-byte size field. 200 bytes: bound 263, a two-byte field that
  // holds a small payload's size behind one zero byte.
  struct Case {
    size_t input;
    size_t field;
  };
  for (const Case c : {Case{13, 1}, Case{200, 2}}) {
    const std::string message = Compressible(c.input);
    const std::string frame = Compress(message);
    // Guards the unsigned subtraction below, which would wrap to a huge payload size for a frame
    // shorter than its header.
    ASSERT_GT(frame.size(), 1 + c.field);
    EXPECT_EQ(frame[0], '\x01');
    const size_t payload = frame.size() - 1 - c.field;
    if (c.field == 2) {
      // Below 128 the size takes a single varint byte, which is what makes the other byte of the
      // two-byte field a leading zero.
      ASSERT_LT(payload, 128u);
      EXPECT_EQ(frame.substr(1, 2), std::string("\x00", 1) + static_cast<char>(payload));
    } else {
      EXPECT_EQ(static_cast<size_t>(frame[1]), payload);
    }
    std::string decoded;
    // The raw twelve-byte frame was never given to the decompressor. That does not disturb the
    // decoding here, since raw payloads are not part of the zstd stream.
    ASSERT_TRUE(Decompress(frame, decoded));
    EXPECT_EQ(decoded, message);
  }
  EXPECT_TRUE(Logged().empty());
}

TEST_F(CompressZSTDTest, SizeLimitsOfBothSides) {
  // The largest input is compressed with a four-byte size field; one byte more is refused.
  std::string message = Compressible(CompressZSTD::kMaxInput + 1);
  StaticMemoryStream too_big(message.data(), message.size());
  FilterBuffer output;
  EXPECT_FALSE(compressor_.Process(too_big, output));
  EXPECT_EQ(output.size, 0u);
  EXPECT_EQ(Logged(), std::vector<std::string>{"Compress data size too big:33554433"});

  // Brings the message from 33,554,433 bytes to exactly the limit. Using the same compressor again
  // also shows that a refused input does not spoil its stream.
  message.pop_back();
  const std::string frame = Compress(message);
  ASSERT_GT(frame.size(), 5u);
  EXPECT_EQ(frame[0], '\x01');
  // The bound of the largest input is 33,685,504, which lies between 2^21 and 2^28 and so needs a
  // four-byte varint. With the kind byte the header is five bytes long, hence `frame.size() - 5`.
  StaticMemoryStream field(frame.data() + 1, 4);
  EXPECT_EQ(ReadFrameSize(field), frame.size() - 5);
  EXPECT_EQ(field.ReadPosition(), 4u);

  // Whatever the compressor accepts decodes, up to exactly the limit.
  // The caller's buffer already has the room, as a reused one would.
  capture_->Clear();
  FilterBuffer decoded;
  // One kStep more than the limit, so the buffer still has a whole output step free when the last
  // allowed byte has been written.
  ASSERT_NE(decoded.Grow(DecompressZSTD::kMaxOutputPerCall + DecompressZSTD::kStep), nullptr);
  StaticMemoryStream input(frame.data(), frame.size());
  EXPECT_TRUE(decompressor_.Process(input, decoded));
  ASSERT_EQ(decoded.size, DecompressZSTD::kMaxOutputPerCall);
  EXPECT_TRUE(std::equal(message.begin(), message.end(), decoded.data));
  EXPECT_EQ(input.ReadPosition(), frame.size());
  EXPECT_TRUE(Logged().empty());
}

// A peer that is not this compressor can announce a payload that inflates past the limit:
// decoding stops there with an error instead of growing without bound.
TEST_F(CompressZSTDTest, PayloadInflatingPastTheLimitIsRefused) {
  const std::string big = Compressible(DecompressZSTD::kMaxOutputPerCall + 1);
  std::string packed(ZSTD_compressBound(big.size()), '\0');
  const size_t n = ZSTD_compress(packed.data(), packed.size(), big.data(), big.size(), 1);
  ASSERT_FALSE(ZSTD_isError(n));
  packed.resize(n);
  // Keeps the payload far below kMaxCompressedPayload, so the refusal must come from the inflated
  // size and not from the check of the announced one.
  ASSERT_LT(n, 1u << 21);
  std::string frame(1, '\x01');
  // Seven bits per byte, lowest first, with the top bit set on all but the last: 300 would become
  // AC 02.
  for (uint32_t v = static_cast<uint32_t>(n);; v >>= 7) {  // varint32 size field
    if (v < 0x80) {
      frame.push_back(static_cast<char>(v));
      break;
    }
    frame.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  frame += packed;
  capture_->Clear();
  FilterBuffer decoded;
  ASSERT_NE(decoded.Grow(DecompressZSTD::kMaxOutputPerCall + DecompressZSTD::kStep), nullptr);
  StaticMemoryStream input(frame.data(), frame.size());
  EXPECT_FALSE(decompressor_.Process(input, decoded));
  // The frame stays unread even though much of it had already been decoded.
  EXPECT_EQ(input.ReadPosition(), 0u);
  EXPECT_EQ(Logged(),
            std::vector<std::string>{"Decompressed output exceeds max total size: 33554433"});
}

TEST_F(CompressZSTDTest, BadFramesFailWithoutConsuming) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  // The sizes sit one above each limit: 81 80 80 10 is 1 + (0x10 << 21) = 33,554,433, and 81 80 88
  // 10 adds 0x08 << 14 = 131,072 to give 33,685,505. Kind 3 has bit 0 set, so the larger,
  // compressed limit applies to it. Neither payload is present, so the size must be refused before
  // its bytes arrive.
  const Case cases[] = {
      {std::string("\x00\x81\x80\x80\x10", 5),
       "Bad payload size: 33554433, compressed: 0, max: 33554432"},
      {std::string("\x03\x81\x80\x88\x10", 5),
       "Bad payload size: 33685505, compressed: 1, max: 33685504"},
      {std::string("\x01\x04garb", 6), "decomp failed: Unknown frame descriptor (10)"},
      // A size field that cannot end within its five bytes fails instead of waiting for ever.
      {std::string("\x00\x80\x80\x80\x80\x80", 6), "Bad payload size field: no end within 5 bytes"},
      {std::string("\x00\x00\x00\x00\x00\x00", 6), "Bad payload size field: no end within 5 bytes"},
  };
  for (const Case& c : cases) {
    DecompressZSTD decompressor(log_);
    ArrivedBytes input;
    input.Append(std::string("\x00\x02ok", 4) + c.bytes + "tail");
    FilterBuffer output;
    capture_->Clear();
    EXPECT_FALSE(decompressor.Process(input, output)) << c.line;
    // The 8 is the four-byte good frame in front plus the four bytes of "tail". A failing call
    // gives back its whole input, including the good frame it had already decoded.
    EXPECT_EQ(input.Available(), 8 + c.bytes.size()) << c.line;
    EXPECT_EQ(Text(output), "ok") << c.line;  // an earlier frame's output stays
    EXPECT_EQ(Logged(), std::vector<std::string>{c.line});
  }
}

TEST_F(CompressZSTDTest, KindBitZeroDecidesAndEmptyRawPayloadIsConsumed) {
  std::string zstd = Compress(Compressible(100));
  zstd[0] = '\x03';
  std::string decoded;
  // Three frames in one call: a raw one whose size 0 is spelled 80 00, the zstd one relabelled as
  // kind 3, and kind 2, which has bit 0 clear and so carries its single byte raw.
  ASSERT_TRUE(
      Decompress(std::string("\x00\x80\x00", 3) + zstd + std::string("\x02\x01x", 3), decoded));
  EXPECT_EQ(decoded, Compressible(100) + "x");
  EXPECT_EQ(pending_.Available(), 0u);
}

TEST_F(CompressZSTDTest, CompleteFramesAreTakenAndASplitFrameWaits) {
  const std::string a = Compress(Compressible(300));
  const std::string b = Compress("short");
  const std::string c = Compress(Compressible(700));
  std::string decoded;
  ASSERT_TRUE(Decompress(a + b + c.substr(0, c.size() / 2), decoded));
  EXPECT_EQ(decoded, Compressible(300) + "short");
  // The first two frames are gone from the input, while the half frame is kept whole, header
  // included.
  EXPECT_EQ(pending_.Available(), c.size() / 2);
  ASSERT_TRUE(Decompress(c.substr(c.size() / 2), decoded));
  EXPECT_EQ(decoded, Compressible(700));
  EXPECT_EQ(pending_.Available(), 0u);
}

TEST_F(CompressZSTDTest, StreamSplitAtEveryOffsetDecodesEachFrameOnce) {
  const std::vector<std::string> messages = {Compressible(40), "raw", Compressible(300),
                                             std::string(12, 'z'), Compressible(41)};
  std::string stream;
  std::string expected;
  for (const std::string& m : messages) {
    stream += Compress(m);
    expected += m;
  }
  // Both ends are included, so one of the two calls gets no new bytes at split 0 and at the full
  // length; that must succeed as well. Each split needs a new decoder, because the stream is
  // replayed from its beginning.
  for (size_t split = 0; split <= stream.size(); ++split) {
    DecompressZSTD decompressor(log_);
    ArrivedBytes input;
    FilterBuffer output;
    input.Append(stream.substr(0, split));
    ASSERT_TRUE(decompressor.Process(input, output)) << split;
    input.Append(stream.substr(split));
    ASSERT_TRUE(decompressor.Process(input, output)) << split;
    EXPECT_EQ(Text(output), expected) << split;
    EXPECT_EQ(input.Available(), 0u) << split;
  }
  EXPECT_TRUE(Logged().empty());
}

TEST_F(CompressZSTDTest, RandomMessagesRoundTripWholeAndInRandomSplits) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> word(0, 7);
  std::uniform_int_distribution<size_t> length(0, 1500);
  const std::string words[] = {"display",      "cursor", "\x08\x96\x01",       "clipboard",
                               "\x12\x04ping", "stats",  std::string(2, '\0'), "input"};

  // Each frame decodes on its own the moment it is made; a second decoder takes the whole
  // stream in random pieces.
  DecompressZSTD split_decoder(log_);
  ArrivedBytes split_input;
  FilterBuffer split_output;
  std::string split_decoded;
  std::string stream;
  std::string expected;
  size_t fed = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string message;
    // Every third message has 0 to 12 bytes and is empty or goes raw; for the others the remainder
    // changes nothing, as the length is at most 1500. Raw and zstd frames thus mix in one stream.
    const size_t size = length(random) % (i % 3 == 0 ? 13 : 1501);
    while (message.size() < size) {
      message +=
          random() % 2 ? words[word(random)] : std::string(1, static_cast<char>(byte(random)));
    }
    message.resize(size);
    const std::string frame = Compress(message);
    std::string decoded;
    ASSERT_TRUE(Decompress(frame, decoded)) << i;
    ASSERT_EQ(decoded, message) << i;
    stream += frame;
    expected += message;

    // The range is rebuilt in each round because the unread rest changes. A piece may be empty or
    // may reach across several frames.
    std::uniform_int_distribution<size_t> piece(0, stream.size() - fed);
    const size_t count = piece(random);
    split_input.Append(stream.substr(fed, count));
    fed += count;
    ASSERT_TRUE(split_decoder.Process(split_input, split_output)) << i;
    split_decoded += Text(split_output);
    split_output.size = 0;  // taken by the reader; the block is reused
  }
  // Whatever the random pieces left over is fed now, so the final comparison covers the complete
  // stream.
  split_input.Append(stream.substr(fed));
  ASSERT_TRUE(split_decoder.Process(split_input, split_output));
  split_decoded += Text(split_output);
  EXPECT_EQ(split_decoded, expected);
  EXPECT_EQ(split_input.Available(), 0u);
  EXPECT_EQ(pending_.Available(), 0u);
}

TEST_F(CompressZSTDTest, DecoderRecoversWhenTheSenderStartsANewStream) {
  std::string decoded;
  EXPECT_FALSE(Decompress(std::string("\x01\x04garb", 6), decoded));
  pending_ = ArrivedBytes();  // the caller drops the bytes it could not decode

  // A new compressor begins a new zstd stream, so its first frame needs no history from before the
  // failure. The decompressor is deliberately the one that just failed.
  CompressZSTD fresh(log_);
  const std::string message = Compressible(500);
  StaticMemoryStream input(message.data(), message.size());
  FilterBuffer frame;
  ASSERT_TRUE(fresh.Process(input, frame));
  ASSERT_TRUE(Decompress(Text(frame), decoded));
  EXPECT_EQ(decoded, message);
}

}  // namespace
}  // namespace zarn
