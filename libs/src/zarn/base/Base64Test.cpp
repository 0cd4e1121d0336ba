/*
 * Checks the base64 functions at two levels: the raw converters with exact texts and target sizes,
 * then the string wrappers with round trips, logging and the size limit. The table test runs each
 * text both with and without a target, because the two modes can disagree.
 */
#include "zarn/base/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

struct PtonCase {
  const char* text;
  int counted;  // without a target
  int decoded;  // into a 64-byte target
  const char* bytes = "";
};

TEST(Base64Test, PtonTable) {
  // In "QR==" the R has the value 17, whose low four bits are 0001; they belong to no whole byte,
  // so only the pass with a target rejects them.
  const std::vector<PtonCase> cases = {
      {"", 0, 0},
      {"QUJD", 3, 3, "ABC"},
      {"QUI=", 2, 2, "AB"},
      {"QQ==", 1, 1, "A"},
      {" Q U\tJ\nD\r\n", 3, 3, "ABC"},
      {"QQ= =\n", 1, 1, "A"},  // whitespace between and after the padding
      {"QUI= \t\v\f", 2, 2, "AB"},
      {"QUJDRA==", 4, 4, "ABCD"},
      {"QQ", -1, -1},   // ends inside a group without padding
      {"QQ=", -1, -1},  // a second "=" is missing
      {"=QUJ", -1, -1},
      {"Q===", -1, -1},
      {"QUI=x", -1, -1},  // data after the padding
      {"QQ==QQ==", -1, -1},
      {"QR==", 1, -1},  // leftover bits: only decoding checks them
      {"QUJ\x80", -1, -1},
      {"QU-D", -1, -1},
  };
  for (const PtonCase& c : cases) {
    EXPECT_EQ(b64_pton(c.text, nullptr, 0), c.counted) << c.text;
    uint8_t target[64] = {};
    const int decoded = Base64Decode(c.text, target, sizeof(target));
    EXPECT_EQ(decoded, c.decoded) << c.text;
    // A failed decode must not get here, since -1 would turn into a huge string length.
    if (decoded > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(target), decoded), c.bytes) << c.text;
    }
  }
}

TEST(Base64Test, PtonTargetSize) {
  uint8_t target[3];
  EXPECT_EQ(b64_pton("QUJD", target, 3), 3);
  // Fails at the third character, which has to start a third byte.
  EXPECT_EQ(b64_pton("QUJD", target, 2), -1);
}

TEST(Base64Test, NtopPaddingAndTargetSize) {
  const uint8_t bytes[] = {'A', 'B', 'C'};
  char text[8];
  EXPECT_EQ(b64_ntop(bytes, 3, text, sizeof(text)), 4);
  EXPECT_STREQ(text, "QUJD");
  EXPECT_EQ(b64_ntop(bytes, 2, text, sizeof(text)), 4);
  EXPECT_STREQ(text, "QUI=");
  EXPECT_EQ(b64_ntop(bytes, 1, text, sizeof(text)), 4);
  EXPECT_STREQ(text, "QQ==");
  EXPECT_EQ(b64_ntop(bytes, 0, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(b64_ntop(bytes, 3, text, 4), -1);  // no room for the NUL
  EXPECT_EQ(b64_ntop(bytes, 3, text, 5), 4);
}

TEST(Base64Test, EncodeRoundTripsEveryLength) {
  std::string bytes;
  // The string has `n` bytes in each round, so lengths 0 to 39 cover all three padding cases
  // several times.
  for (int n = 0; n < 40; ++n) {
    const std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.size(), 4u * ((bytes.size() + 2) / 3)) << n;
    EXPECT_EQ(Base64DecodeToString(text), bytes) << n;
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
}

TEST(Base64Test, DecodeToStringLogsInvalidTextAndLimitsTheSize) {
  test::ScopedLogCapture capture;
  EXPECT_EQ(Base64DecodeToString("aGVsbG8="), "hello");
  EXPECT_TRUE(capture->Messages("unknown").empty());
  EXPECT_EQ(Base64DecodeToString("aGVs!G8="), "");
  EXPECT_EQ(capture->Messages("unknown"), std::vector<std::string>{"b64_pton failed"});

  // 0x200000 bytes is exactly 2 MiB and still passes; one byte more gives an empty result, not a
  // shortened one.
  const std::string limit(0x200000, 'x');
  EXPECT_EQ(Base64DecodeToString(Base64Encode(limit)).size(), limit.size());
  EXPECT_EQ(Base64DecodeToString(Base64Encode(limit + "y")), "");
}

}  // namespace
}  // namespace zarn
