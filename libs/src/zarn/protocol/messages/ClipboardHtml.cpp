#include "zarn/protocol/messages/ClipboardHtml.h"

#include <charconv>
#include <cstdint>

namespace zarn {

namespace {

int64_t HeaderOffset(std::string_view data, std::string_view marker) {
  const auto at = data.find(marker);
  if (at == std::string_view::npos) return -1;
  std::string_view number = data.substr(at + marker.size());
  number = number.substr(0, number.find_first_of("\r\n"));
  const auto digits = number.find_first_not_of(" \t");
  if (digits == std::string_view::npos) return -1;
  number.remove_prefix(digits);
  int64_t value = -1;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || value < 0) return -1;
  (void)end;
  return value;
}

// The markers are looked for in the text before the first zero byte; the offsets count in the
// whole data.
bool Cut(std::string_view data, std::string_view startMarker, std::string_view endMarker,
         std::string_view* out) {
  const std::string_view header = data.substr(0, data.find('\0'));
  const int64_t length = static_cast<int64_t>(data.size());
  const int64_t start = HeaderOffset(header, startMarker);
  const int64_t end = HeaderOffset(header, endMarker);
  if (start > 0 && start < length && end > 0 && end <= length && start < end) {
    *out = data.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    return true;
  }
  return false;
}

}  // namespace

std::string_view HtmlClipboardPayload(std::string_view data) {
  std::string_view payload;
  if (Cut(data, "StartFragment:", "EndFragment:", &payload)) return payload;
  if (Cut(data, "StartHTML:", "EndHTML:", &payload)) return payload;
  return data;
}

}  // namespace zarn
