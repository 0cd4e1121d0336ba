/*
 * Runs Find over a table of session descriptions and compares the id and both URIs with the
 * expected ones, then checks the text of Describe. Two rows take their input from the
 * AiortcOfferSdp helpers; the others are short descriptions written inline, each varying one
 * aspect such as grouping, line endings or malformed mappings.
 */
#include "zarn/protocol/rtc/peer/HeaderExtensionConflict.h"

#include <gtest/gtest.h>

#include "zarn/protocol/rtc/peer/testing/AiortcOfferSdp.h"

namespace zarn {
namespace {

// These are plain pointers, which cannot be added to each other or to a literal, so each inline
// description wraps one in std::string to start the concatenation.
constexpr const char* kMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* kLevel = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr const char* kSendTime = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

TEST(HeaderExtensionConflict, OnlyOneIdWithTwoMeaningsInOneBundleIsFound) {
  struct Case {
    const char* name;
    std::string sdp;
    int id;  // 0: none found
    std::string first;
    std::string second;
  };
  // The expected order of first and second follows the sections, audio before video. In the row of
  // lines that are no mapping, the audio section offers a non-numeric id, an id without a URI and
  // a five-digit id; all are skipped, so the video section's id 1 has nothing to clash with.
  const Case cases[] = {
      {"aiortc's numbering", test::AiortcOfferSdp(), 2, kSendTime, kLevel},
      {"numbered once across the bundle", test::AiortcOfferSdpWithUniqueIds(), 0, "", ""},
      {"one meaning, repeated in each section",
       "a=group:BUNDLE a v\r\nm=audio 9 X 0\r\na=mid:a\r\na=extmap:1 " + std::string(kMid) +
           "\r\nm=video 9 X 96\r\na=mid:v\r\na=extmap:1 " + kMid + "\r\n",
       0, "", ""},
      {"a direction and attributes, bare newlines",
       "a=group:BUNDLE a v\nm=audio 9 X 0\na=mid:a\na=extmap:3/sendrecv " + std::string(kLevel) +
           " vad=on\nm=video 9 X 96\na=mid:v\na=extmap:3/recvonly " + kSendTime + "\n",
       3, kLevel, kSendTime},
      {"sections in different bundles",
       "a=group:BUNDLE a\r\na=group:BUNDLE v\r\nm=audio 9 X 0\r\na=mid:a\r\na=extmap:1 " +
           std::string(kLevel) + "\r\nm=video 9 X 96\r\na=mid:v\r\na=extmap:1 " + kSendTime +
           "\r\n",
       0, "", ""},
      {"a section outside the bundle",
       "a=group:BUNDLE a\r\nm=audio 9 X 0\r\na=mid:a\r\na=extmap:1 " + std::string(kLevel) +
           "\r\nm=video 9 X 96\r\na=mid:v\r\na=extmap:1 " + kSendTime + "\r\n",
       0, "", ""},
      {"no bundle",
       "m=audio 9 X 0\r\na=mid:a\r\na=extmap:1 " + std::string(kLevel) +
           "\r\nm=video 9 X 96\r\na=mid:v\r\na=extmap:1 " + kSendTime + "\r\n",
       0, "", ""},
      {"lines that are no mapping",
       "a=group:BUNDLE a v\r\nm=audio 9 X 0\r\na=mid:a\r\na=extmap:x " + std::string(kLevel) +
           "\r\na=extmap:1\r\na=extmap:99999 " + kLevel + "\r\nm=video 9 X 96\r\na=mid:v\r\n" +
           "a=extmap:1 " + kSendTime + "\r\n",
       0, "", ""},
      {"empty", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<HeaderExtensionConflict> found = HeaderExtensionConflict::Find(c.sdp);
    // A failed assertion ends the whole test, so later rows do not run; the trace above names the
    // row that failed. It also guards the dereferences below.
    ASSERT_EQ(found.has_value(), c.id != 0);
    if (!found) continue;
    EXPECT_EQ(found->id, c.id);
    EXPECT_EQ(found->first, c.first);
    EXPECT_EQ(found->second, c.second);
  }
  // Built directly, so the wording is checked independently of Find.
  const HeaderExtensionConflict conflict{2, kSendTime, kLevel};
  EXPECT_EQ(conflict.Describe(), "header extension id 2 means both " + std::string(kSendTime) +
                                     " and " + kLevel + " in one bundle");
}

}  // namespace
}  // namespace zarn
