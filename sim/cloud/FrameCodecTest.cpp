/*
 * Checks the frame reader against whole, cut and malformed input, and checks that the deliberately
 * broken frames are broken only in the intended way. The builders' output is fed back through the
 * reader and then through protobuf parsing, so a failure can be placed at the prefix, the body or
 * the nested description. Some byte strings are also compared with literals, so that an error
 * shared by writer and reader would still show.
 */
#include "cloud/FrameCodec.h"

#include <gtest/gtest.h>

#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/relay.pb.h"

namespace cloud::sim {
namespace {

using Status = FrameCodec::Status;

// Touching the mutable accessor is enough to set the field, so the message encodes to a non-empty
// body and has_ping() holds after parsing.
zarn::connect::ConnectServerMesg Ping() {
  zarn::connect::ConnectServerMesg message;
  message.mutable_ping();
  return message;
}

TEST(FrameCodecTest, ReaderDecidesEachPrefix) {
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
    size_t consumed;
  };
  // 300 is above 127, so the prefix takes two bytes and the whole frame is 302. The cut at 1 byte
  // ends inside the prefix, the cut at 100 leaves 98 bytes of body.
  const std::string body(300, 'a');
  const Case cases[] = {
      {"empty", "", Status::NeedMore, 0},
      {"zero length", FrameCodec::ZeroLength(), Status::Complete, 1},
      {"two-byte prefix", FrameCodec::Frame(body), Status::Complete, 302},
      {"split prefix", FrameCodec::Frame(body).substr(0, 1), Status::NeedMore, 0},
      {"split body", FrameCodec::Frame(body).substr(0, 100), Status::NeedMore, 0},
      {"short body", FrameCodec::ShortBody(40), Status::NeedMore, 0},
      {"six-byte varint", FrameCodec::SixByteVarint(), Status::Malformed, 0},
      {"prefix 0xFFFFFFFF", FrameCodec::PrefixAllOnes(), Status::Malformed, 0},
      {"five-byte prefix above 32 bits", std::string("\xff\xff\xff\xff\x7f", 5), Status::Malformed,
       0},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    const FrameCodec::Read read = FrameCodec::Next(c.bytes);
    EXPECT_EQ(read.status, c.status);
    // Zero for each status but Complete, so a caller that adds `consumed` regardless does not
    // move.
    EXPECT_EQ(read.consumed, c.consumed);
  }
}

TEST(FrameCodecTest, MalformedBuildersGiveTheirBytes) {
  EXPECT_EQ(FrameCodec::SixByteVarint(), std::string("\x80\x80\x80\x80\x80\x00", 6));
  EXPECT_EQ(FrameCodec::PrefixAllOnes(), std::string("\xff\xff\xff\xff\x0f", 5));
  EXPECT_EQ(FrameCodec::ZeroLength(), std::string(1, '\0'));
  // 300 is 2 * 128 + 44: 44 with the continuation bit is 0xac, then 2.
  EXPECT_EQ(FrameCodec::Varint32(300), "\xac\x02");

  // A bad body, then a good frame in the same bytes.
  const std::string bytes = FrameCodec::UnparsableThen(Ping());
  FrameCodec::Read first = FrameCodec::Next(bytes);
  ASSERT_EQ(first.status, Status::Complete);
  zarn::connect::ConnectServerMesg parsed;
  // The body is whole as a frame yet fails as a message, because its field announces more bytes
  // than are there.
  EXPECT_FALSE(parsed.ParseFromArray(first.body.data(), int(first.body.size())));
  // Skipping what the first frame consumed must land exactly on the second one's prefix; a bad
  // body does not upset the framing.
  FrameCodec::Read second = FrameCodec::Next(std::string_view(bytes).substr(first.consumed));
  ASSERT_EQ(second.status, Status::Complete);
  EXPECT_EQ(first.consumed + second.consumed, bytes.size());
  // Parsing clears `parsed` first, so nothing of the failed attempt above remains.
  ASSERT_TRUE(parsed.ParseFromArray(second.body.data(), int(second.body.size())));
  EXPECT_TRUE(parsed.has_ping());

  // Unknown fields still parse, and two frames in one write are two frames.
  const std::string unknown = FrameCodec::WithUnknownField(Ping());
  FrameCodec::Read read = FrameCodec::Next(unknown);
  ASSERT_EQ(read.status, Status::Complete);
  EXPECT_TRUE(parsed.ParseFromArray(read.body.data(), int(read.body.size())));
  const std::string two = FrameCodec::TwoFrames(Ping(), Ping());
  // Both frames encode the same message, so the first is exactly half of the bytes.
  EXPECT_EQ(FrameCodec::Next(two).consumed * 2, two.size());
}

TEST(FrameCodecTest, DelimitedPayloadMustFillTheField) {
  const zarn::connect::ConnectServerMesg message = Ping();
  zarn::connect::ConnectServerMesg parsed;
  EXPECT_TRUE(FrameCodec::ParseDelimited(FrameCodec::Frame(message), parsed));
  // The extra byte leaves `consumed` one short of the field's size.
  EXPECT_FALSE(FrameCodec::ParseDelimited(FrameCodec::Frame(message) + "x", parsed));
  // Without a prefix the encoding's own first bytes are read as a length, which the rest does not
  // match.
  EXPECT_FALSE(FrameCodec::ParseDelimited(message.SerializeAsString(), parsed));
}

TEST(FrameCodecTest, BrokenPresencesAreWholeFramesWithTheirOneFault) {
  struct Case {
    const char* name;
    std::string frame;
    bool complete;    // the description parses with its required fields
    size_t macBytes;  // size of each Wake-on-LAN address
  };
  const Case cases[] = {
      {"missing required field", FrameCodec::PresenceMissingRequired("d-peer"), false, 0},
      {"5-byte addresses", FrameCodec::PresenceShortMacs("d-peer"), true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameCodec::Read read = FrameCodec::Next(c.frame);
    ASSERT_EQ(read.status, Status::Complete);
    ASSERT_EQ(read.consumed, c.frame.size());
    zarn::connect::ConnectServerMesg message;
    ASSERT_TRUE(message.ParseFromArray(read.body.data(), int(read.body.size())));
    ASSERT_TRUE(message.has_presence());
    EXPECT_EQ(message.presence().client_id(), "d-peer");
    EXPECT_TRUE(message.presence().online());

    zarn::connect::ConnectZarnMesg description;
    // For the incomplete description this fails on the required-field check alone; the partial
    // parse below shows that its bytes are otherwise well formed.
    EXPECT_EQ(FrameCodec::ParseDelimited(message.presence().presence(), description), c.complete);
    const FrameCodec::Read inner = FrameCodec::Next(message.presence().presence());
    ASSERT_EQ(inner.status, Status::Complete);
    // The partial parse skips the required-field check, so that the fields can be inspected in
    // both rows.
    ASSERT_TRUE(description.ParsePartialFromArray(inner.body.data(), int(inner.body.size())));
    const auto& list = description.server_list();
    ASSERT_EQ(list.servers_size(), 1);
    if (!c.complete) {
      ASSERT_EQ(list.servers(0).properties_size(), 1);
      EXPECT_TRUE(list.servers(0).properties(0).has_key());
      EXPECT_FALSE(list.servers(0).properties(0).has_value());
    }
    // A `macBytes` of 0 stands for a description without addresses; otherwise two are expected.
    EXPECT_EQ(list.mac_addresses_size(), c.macBytes == 0 ? 0 : 2);
    for (const std::string& mac : list.mac_addresses()) EXPECT_EQ(mac.size(), c.macBytes);
  }
}

}  // namespace
}  // namespace cloud::sim
