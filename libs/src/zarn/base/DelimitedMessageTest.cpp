/*
 * Checks the length-prefixed framing in both directions: frames made by the writer are fed to the
 * reader whole, cut short, joined together or damaged. Besides the parsed message, the tests look
 * at how many bytes stay in the stream and what was logged, since the reader must leave an
 * unfinished frame untouched but consume a broken one. Streams that take more bytes between reads
 * stand for data arriving in pieces.
 */
#include "zarn/base/DelimitedMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "frame_test.pb.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/testing/ArrivedBytes.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

using zarn::test::FrameTestMessage;

constexpr char kSkipLine[] = "Unable to parse message from stream - skipping";

using test::ArrivedBytes;

FrameTestMessage MakeMessage(const std::string& text, int32_t number) {
  FrameTestMessage message;
  message.set_text(text);
  message.set_number(number);
  return message;
}

// Built with the writer under test, so the reader tests rely on it too. The length is passed
// explicitly because a frame may hold zero bytes.
std::string Frame(const FrameTestMessage& message) {
  GrowableMemoryStream stream;
  EXPECT_TRUE(WriteDelimitedMessage(stream, message));
  return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Available());
}

// A body of two bytes holding a tag of wire type 7, which does not parse.
const std::string kBadFrame("\x02\xff\x01", 3);

class DelimitedMessageTest : public ::testing::Test {
 protected:
  bool Read(ByteInputStream& stream) { return ReadDelimitedMessage(*log_, stream, message_); }
  std::vector<std::string> Logged() { return capture_->Messages("framing"); }

  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("framing", {});
  // Reused by successive reads; each parse replaces what the last one left.
  FrameTestMessage message_;
};

TEST_F(DelimitedMessageTest, WriterPutsTheVarintLengthBeforeTheBody) {
  const FrameTestMessage message = MakeMessage("hi", 7);
  const std::string body = message.SerializeAsString();
  // The body is shorter than 128 bytes, so its length fits in a single prefix byte.
  EXPECT_EQ(Frame(message), std::string(1, static_cast<char>(body.size())) + body);

  FrameTestMessage large;
  large.set_payload(std::string(5000, 'p'));  // larger than one stack block
  const std::string frame = Frame(large);
  // The low seven bits come first: 5003 is 39 * 128 + 11, so 11 with the continuation bit gives
  // 0x8b, and 39 is 0x27.
  EXPECT_EQ(frame.substr(0, 2), "\x8b\x27");  // 5003 = 0x138b
  StaticMemoryStream stream(frame.data(), frame.size());
  ASSERT_TRUE(Read(stream));
  EXPECT_EQ(message_.payload(), large.payload());
  EXPECT_EQ(stream.Available(), 0u);
}

TEST_F(DelimitedMessageTest, WriterFailsWholeOnAFullStream) {
  char buffer[4];
  StaticMemoryStream stream(static_cast<void*>(buffer), sizeof(buffer));
  // Prefix and body go out in one Write, so a stream without room for both refuses the frame and
  // no lone prefix is left in it.
  EXPECT_FALSE(WriteDelimitedMessage(stream, MakeMessage("too long", 1)));
  EXPECT_EQ(stream.Written(), 0u);
}

TEST_F(DelimitedMessageTest, IncompletePrefixOrBodyWaitsAndConsumesNothing) {
  ArrivedBytes stream;
  EXPECT_FALSE(Read(stream));  // empty

  FrameTestMessage big;
  big.set_payload(std::string(147, 'b'));  // 1 tag + 2 length + 147 = 150 body bytes
  const std::string frame = Frame(big);
  ASSERT_EQ(frame.substr(0, 2), "\x96\x01");

  // 0x96 has its continuation bit set, so the prefix itself is still incomplete.
  stream.Append(frame.substr(0, 1));
  EXPECT_FALSE(Read(stream));
  EXPECT_EQ(stream.Available(), 1u);
  stream.Append(frame.substr(1, 1));
  // The length 150 can now be read, but no body byte has arrived.
  EXPECT_FALSE(Read(stream));
  EXPECT_EQ(stream.Available(), 2u);
  // 151 bytes are there; less the prefix of 2 that leaves 149, one short of 150.
  stream.Append(frame.substr(2, 149));  // one body byte short
  EXPECT_FALSE(Read(stream));
  EXPECT_EQ(stream.Available(), 151u);
  stream.Append(frame.substr(151));
  ASSERT_TRUE(Read(stream));
  EXPECT_EQ(message_.payload(), big.payload());
  EXPECT_EQ(stream.Available(), 0u);
  EXPECT_TRUE(Logged().empty());
}

TEST_F(DelimitedMessageTest, ConsecutiveFramesAndAnEmptyBody) {
  ArrivedBytes stream;
  stream.Append(Frame(MakeMessage("one", 1)) + Frame(MakeMessage("two", 2)) + std::string(1, '\0'));
  ASSERT_TRUE(Read(stream));
  EXPECT_EQ(message_.text(), "one");
  ASSERT_TRUE(Read(stream));
  EXPECT_EQ(message_.text(), "two");
  ASSERT_TRUE(Read(stream));  // length 0: an all-default message
  // The fields of "two" are gone, so an empty body also clears the message.
  EXPECT_FALSE(message_.has_text());
  EXPECT_FALSE(message_.has_number());
  EXPECT_EQ(stream.Available(), 0u);
  EXPECT_FALSE(Read(stream));
}

TEST_F(DelimitedMessageTest, BrokenBodyIsSkippedAndTheFramesBehindItAreRead) {
  ArrivedBytes stream;
  stream.Append(kBadFrame + kBadFrame + Frame(MakeMessage("good", 3)) + "\x05");
  // A single call passes both broken frames, logging one line for each, and returns with the good
  // one. The final 0x05 announces five bytes that have not come, so it stays.
  ASSERT_TRUE(Read(stream));
  EXPECT_EQ(message_.text(), "good");
  EXPECT_EQ(Logged(), (std::vector<std::string>{kSkipLine, kSkipLine}));
  EXPECT_EQ(stream.Available(), 1u);  // the start of the next frame waits

  ArrivedBytes alone;
  alone.Append(kBadFrame);
  EXPECT_FALSE(Read(alone));
  EXPECT_EQ(alone.Available(), 0u);  // consumed all the same
}

TEST_F(DelimitedMessageTest, BrokenBodyInAStreamThatCannotSkipDoesNotSpin) {
  GrowableMemoryStream stream;
  stream.Write(kBadFrame.data(), kBadFrame.size());
  // Skip leaves this stream as it was, so the reader sees as many bytes as before and gives up
  // after one pass. The single log line proves that it did not go round again.
  EXPECT_FALSE(Read(stream));
  EXPECT_EQ(Logged().size(), 1u);
}

TEST_F(DelimitedMessageTest, PrefixLongerThanFiveBytesIsNeverConsumed) {
  ArrivedBytes stream;
  // The first five bytes all have the continuation bit set, so the reader stops there and never
  // looks at the sixth, which would end the number. The explicit length keeps the trailing zero
  // byte.
  stream.Append(std::string("\x80\x80\x80\x80\x80\x01\x00", 7));
  EXPECT_FALSE(Read(stream));
  EXPECT_EQ(stream.Available(), 7u);
  EXPECT_FALSE(Read(stream));
  EXPECT_EQ(stream.Available(), 7u);
}

TEST_F(DelimitedMessageTest, FrameSplitAtEveryOffsetParsesExactlyOnce) {
  FrameTestMessage original = MakeMessage(std::string(200, 's'), -5);
  original.add_values(1);
  original.add_values(-1);
  const std::string frame = Frame(original);
  // Both ends are included: split 0 delivers everything in the second part, and a split at the
  // full size delivers everything in the first. The 200-character text makes the prefix two bytes
  // long, so split 1 cuts through the prefix.
  for (size_t split = 0; split <= frame.size(); ++split) {
    ArrivedBytes stream;
    int parsed = 0;
    stream.Append(frame.substr(0, split));
    while (Read(stream)) ++parsed;
    // Only a split at the full size parses here and empties the stream; at any other, every byte
    // delivered must still be waiting.
    EXPECT_EQ(stream.Available(), parsed ? 0u : split) << split;
    stream.Append(frame.substr(split));
    while (Read(stream)) ++parsed;
    EXPECT_EQ(parsed, 1) << split;
    EXPECT_EQ(stream.Available(), 0u) << split;
    EXPECT_EQ(message_.SerializeAsString(), original.SerializeAsString()) << split;
  }
  EXPECT_TRUE(Logged().empty());
}

}  // namespace
}  // namespace zarn
