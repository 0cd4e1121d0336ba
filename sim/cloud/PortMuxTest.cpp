/*
 * Feeds HTTP streams through HttpRequestSplitter in pieces of several sizes and checks two things:
 * that the request targets come out in order, and that the returned bytes, joined, equal the
 * input. Body text that resembles a request line must not add a target, wherever the cuts fall.
 */
#include "cloud/PortMux.h"

#include <gtest/gtest.h>

namespace cloud::sim {
namespace {

// The request targets the splitter finds, and whether the pieces add up to the bytes fed.
struct Split {
  std::vector<std::string> targets;
  std::string bytes;
};

// `step` must not be zero, or the loop would never advance. The last piece is whatever remains,
// since substr clips its length.
Split FeedAll(const std::string& stream, size_t step) {
  HttpRequestSplitter splitter;
  Split split;
  for (size_t at = 0; at < stream.size(); at += step) {
    for (auto& piece : splitter.Feed(std::string_view(stream).substr(at, step))) {
      if (piece.target) split.targets.push_back(*piece.target);
      split.bytes += piece.bytes;
    }
  }
  return split;
}

TEST(HttpRequestSplitterTest, FindsEachRequestOfAKeptAliveConnection) {
  // Bodies that look like request lines must not count as requests.
  const std::string fake = "GET /fake HTTP/1.1\r\n\r\n";
  const std::string sized =
      "POST /v1/a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(fake.size()) +
      "\r\n\r\n" + fake;
  // Chunk sizes are hexadecimal: 12 means 18 bytes, "/fake HTTP/1.1" (14) plus two CRLFs (4).
  // Joined, the two chunks spell the fake request.
  const std::string chunked = "POST /v1/b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string("4\r\nGET \r\n") + "12\r\n/fake HTTP/1.1\r\n\r\n\r\n" +
                              "0\r\nX-Trailer: 1\r\n\r\n";
  const std::string plain = "GET /v1/c%2Fd HTTP/1.1\r\ncontent-length:  0\r\n\r\n";
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"content-length body", sized + plain, {"/v1/a", "/v1/c%2Fd"}},
      {"chunked body and trailer", chunked + plain, {"/v1/b", "/v1/c%2Fd"}},
      {"three in a row", plain + sized + chunked, {"/v1/c%2Fd", "/v1/a", "/v1/b"}},
      // An unreadable length: the rest passes through, unread.
      {"bad length", "POST /x HTTP/1.1\r\nContent-Length: z\r\n\r\n" + plain, {"/x"}},
  };
  for (const Case& c : cases) {
    // Step 1 splits every CRLF and header name across Feed calls; the full size hands over all
    // requests at once.
    for (size_t step : {size_t(1), size_t(7), c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      const Split split = FeedAll(c.stream, step);
      EXPECT_EQ(split.targets, c.targets);
      EXPECT_EQ(split.bytes, c.stream);
    }
  }
}

}  // namespace
}  // namespace cloud::sim
