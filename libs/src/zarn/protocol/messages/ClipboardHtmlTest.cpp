#include "zarn/protocol/messages/ClipboardHtml.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace zarn {
namespace {

// Clipboard HTML data with the four offsets in its header.
std::string HtmlData(int startHtml, int endHtml, int startFragment, int endFragment,
                     const std::string& body) {
  return fmt::format(
             "Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\n"
             "EndFragment:{:010}\r\n",
             startHtml, endHtml, startFragment, endFragment) +
         body;
}

TEST(ClipboardHtmlTest, FragmentThenDocumentThenWhole) {
  const std::string header = HtmlData(0, 0, 0, 0, "");
  const std::string body = "<html><body><!--StartFragment-->hi<!--EndFragment--></body></html>";
  const int h = static_cast<int>(header.size());
  const int fragment = h + static_cast<int>(body.find("hi"));
  const int end = h + static_cast<int>(body.size());

  EXPECT_EQ(HtmlClipboardPayload(HtmlData(h, end, fragment, fragment + 2, body)), "hi");
  // A fragment offset of 0 falls back to the document.
  EXPECT_EQ(HtmlClipboardPayload(HtmlData(h, end, 0, fragment + 2, body)), body);
  // Offsets beyond the data, or reversed, fall back too.
  EXPECT_EQ(HtmlClipboardPayload(HtmlData(h, end, fragment, end + 1, body)), body);
  EXPECT_EQ(HtmlClipboardPayload(HtmlData(h, end, fragment + 2, fragment, body)), body);
  // Nothing usable: the whole data.
  const std::string bad = HtmlData(0, end, 0, 0, body);
  EXPECT_EQ(HtmlClipboardPayload(bad), bad);
  EXPECT_EQ(HtmlClipboardPayload("<b>no header</b>"), "<b>no header</b>");
  EXPECT_EQ(HtmlClipboardPayload("StartFragment:abc\nEndFragment:99999999999999999999999\n"),
            "StartFragment:abc\nEndFragment:99999999999999999999999\n");
}

TEST(ClipboardHtmlTest, MarkersAfterAZeroByteAreNotSeen) {
  std::string data = "Version:0.9\r\n";
  data.push_back('\0');
  data += "StartFragment:1\r\nEndFragment:3\r\n";
  EXPECT_EQ(HtmlClipboardPayload(data), data);
}

TEST(ClipboardHtmlTest, OffsetReadingTable) {
  struct Case {
    std::string block;
    int32_t expected;
  };
  const Case cases[] = {
      {"StartHTML:0000000105\r\n", 105},
      {"StartHTML:  42\n", 42},
      {"StartHTML:-7\r\n", -7},
      {"StartHTML:12ab\r\n", 12},
      {"StartHTML:abc\r\n", 0},
      // The terminator must lie inside the block.
      {"StartHTML:105", -1},
      // Beyond 32 bits signed.
      {"StartHTML:2147483648\r\n", -1},
      {"StartHTML:2147483647\r\n", 2147483647},
      {"StartHTML:-2147483648\r\n", -2147483647 - 1},
      {"StartHTML:99999999999999999999\n", -1},
      // Shorter than the key, or without it.
      {"Start", -1},
      {"", -1},
      {"EndHTML:5\n", -1},
      // The key as the block's last bytes is found; its number has no terminator.
      {"xStartHTML:", -1},
      // The first match wins.
      {"StartHTML:1\nStartHTML:2\n", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCfHtmlOffset(c.block.data(), c.block.size(), "StartHTML:"), c.expected)
        << c.block;
  }
  // The key found at the last position that holds it, with a zero byte as terminator.
  std::string last = "abcStartHTML:";
  last.push_back('\0');
  EXPECT_EQ(ParseCfHtmlOffset(last.data(), last.size(), "StartHTML:"), 0);
  // A zero byte ends the search.
  std::string hidden = "ab";
  hidden.push_back('\0');
  hidden += "StartHTML:5\n";
  EXPECT_EQ(ParseCfHtmlOffset(hidden.data(), hidden.size(), "StartHTML:"), -1);
}

TEST(ClipboardHtmlTest, PayloadTable) {
  const std::string body = "<html><!--StartFragment-->hi<!--EndFragment--></html>";
  const int h = static_cast<int>(HtmlData(0, 0, 0, 0, "").size());
  const int size = h + static_cast<int>(body.size());
  const int fragment = h + static_cast<int>(body.find("hi"));
  // Only StartHTML/EndHTML: the document part.
  const std::string onlyHtml = fmt::format("StartHTML:{:010}\r\nEndHTML:{:010}\r\n", 0, 0);
  const int oh = static_cast<int>(onlyHtml.size());
  const std::string htmlBlock =
      fmt::format("StartHTML:{:010}\r\nEndHTML:{:010}\r\n", oh, oh + 6) + "<html>rest";
  EXPECT_EQ(HtmlClipboardPayload(htmlBlock), "<html>");
  // The end offset equal to the block's size passes; a start equal to it fails.
  EXPECT_EQ(HtmlClipboardPayload(HtmlData(h, size, fragment, size, body)),
            body.substr(body.find("hi")));
  EXPECT_EQ(HtmlClipboardPayload(HtmlData(h, size, size, size, body)), body);
}

}  // namespace
}  // namespace zarn
