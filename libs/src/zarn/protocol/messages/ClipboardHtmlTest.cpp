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

}  // namespace
}  // namespace zarn
