/*
 * Pins down the contract of the byte streams: the default search and split of ByteInputStream, run
 * through StaticMemoryStream, and then the capacity rules of the fixed and the growable memory
 * stream. Contents are compared through Unread, which looks at the bytes without consuming them,
 * so one test can check a stream between steps.
 */
#include "zarn/base/ByteStream.h"

#include <gtest/gtest.h>

#include <string>

#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/StaticMemoryStream.h"

namespace zarn {
namespace {

std::string Unread(ByteInputStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Available());
}

TEST(ByteInputStreamTest, FindNeedsAMatchEndingBeforeTheLastByte) {
  const std::string text = "ab\r\n";
  // Four bytes and a two-byte needle: only offsets 0 and 1 are tried, so the match at 2 is missed
  // until a fifth byte follows it.
  StaticMemoryStream exact(text.data(), text.size());
  EXPECT_EQ(exact.Find("\r\n"), -1);
  const std::string more = "ab\r\nc";
  StaticMemoryStream longer(more.data(), more.size());
  EXPECT_EQ(longer.Find("\r\n"), 2);
  EXPECT_EQ(longer.Find("x"), -1);
  StaticMemoryStream shorter(more.data(), 1);
  EXPECT_EQ(shorter.Find("ab"), -1);
}

TEST(ByteInputStreamTest, ReadUntilTakesTheTextAndConsumesTheDelimiter) {
  const std::string text = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  StaticMemoryStream stream(text.data(), text.size());
  std::string line;
  ASSERT_TRUE(stream.ReadUntil(line, "\r\n"));
  EXPECT_EQ(line, "GET / HTTP/1.1");
  EXPECT_EQ(Unread(stream), "Host: x\r\n\r\n");
  // Of the 11 unread bytes the full "\r\n\r\n" would end at the last one and not be found; the
  // three-byte delimiter matches at 7 and leaves one "\n".
  ASSERT_TRUE(stream.ReadUntil(line, "\r\n\r"));
  EXPECT_EQ(line, "Host: x");
  // One byte is left for a one-byte delimiter, so the search gives up at once, and both the stream
  // and the earlier text in line stay as they were.
  EXPECT_FALSE(stream.ReadUntil(line, ";"));
  EXPECT_EQ(Unread(stream), "\n");
  EXPECT_EQ(line, "Host: x");
}

TEST(StaticMemoryStreamTest, WritesFitAfterTheReadPositionAndSkipClamps) {
  char buffer[8] = {};
  StaticMemoryStream stream(static_cast<void*>(buffer), sizeof(buffer));
  EXPECT_TRUE(stream.Write("abcde", 5));
  EXPECT_FALSE(stream.Write("fghi", 4));  // all or nothing
  EXPECT_EQ(stream.Written(), 5u);
  EXPECT_TRUE(stream.Write("fgh", 3));
  EXPECT_EQ(Unread(stream), "abcdefgh");

  stream.Skip(2);
  EXPECT_EQ(stream.ReadPosition(), 2u);
  // Written() counts what is still unread: 8 written less 2 skipped.
  EXPECT_EQ(stream.Written(), 6u);
  EXPECT_EQ(Unread(stream), "cdefgh");
  EXPECT_FALSE(stream.Write("x", 1));  // the consumed bytes are not reused

  // Only 6 bytes are unread, so the position stops at 8 rather than reaching 22.
  stream.Skip(20);
  EXPECT_EQ(stream.Available(), 0u);
  EXPECT_EQ(stream.ReadPosition(), 8u);
  EXPECT_EQ(stream.Written(), 0u);
}

TEST(StaticMemoryStreamTest, ReadOnlyAndOwnedBuffers) {
  const std::string text = "received";
  StaticMemoryStream view(text.data(), text.size());
  EXPECT_EQ(Unread(view), "received");
  EXPECT_FALSE(view.Write("x", 1));
  EXPECT_EQ(text, "received");

  auto owned = StaticMemoryStream::CreateOwned(4);
  ASSERT_NE(owned, nullptr);
  EXPECT_TRUE(owned->Write("wxyz", 4));
  EXPECT_EQ(Unread(*owned), "wxyz");
  EXPECT_NE(StaticMemoryStream::CreateOwned(0), nullptr);
}

TEST(GrowableMemoryStreamTest, GrowsExactlyUpToTheMaximum) {
  GrowableMemoryStream stream(16);
  EXPECT_EQ(stream.Available(), 0u);
  EXPECT_TRUE(stream.Write("0123456789", 10));
  // 10 + 7 is one more than the maximum of 16, and the refused write must leave the length at 10.
  EXPECT_FALSE(stream.Write("abcdefg", 7));
  EXPECT_EQ(stream.Length(), 10u);
  EXPECT_EQ(stream.Available(), 10u);
  EXPECT_TRUE(stream.Write("abcdef", 6));
  stream.Skip(4);  // the input side is the whole buffer, not a queue
  EXPECT_EQ(Unread(stream), "0123456789abcdef");
  EXPECT_FALSE(stream.Write("z", 1));
  // Added to the length of 16, this count would wrap round to 15 and seem to fit.
  EXPECT_FALSE(stream.Write("z", UINT64_MAX));  // no overflow past the maximum
  EXPECT_TRUE(stream.Write(nullptr, 0));
  EXPECT_EQ(stream.Length(), 16u);
}

}  // namespace
}  // namespace zarn
