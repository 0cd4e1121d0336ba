/*
 * Picks the part of clipboard HTML data to pass on by reading the byte offsets written in its text
 * header. HtmlClipboardPayload tries pairs of keys through Cut, which has ParseCfHtmlOffset read
 * both numbers and accepts them only as a non-empty range inside the data. The result is a view
 * into the caller's buffer, so it must not outlive that buffer.
 */
#include "zarn/protocol/messages/ClipboardHtml.h"

#include <cstring>
#include <limits>

namespace zarn {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The pair's cut into `out` when both offsets pass.
bool Cut(std::string_view data, std::string_view startKey, std::string_view endKey,
         std::string_view* out) {
  const int64_t length = static_cast<int64_t>(data.size());
  const int64_t start = ParseCfHtmlOffset(data.data(), data.size(), startKey);
  const int64_t end = ParseCfHtmlOffset(data.data(), data.size(), endKey);
  // A failed read gives -1 and a key without digits gives 0, so the tests above zero reject both.
  // The end is exclusive and may therefore equal length.
  if (start > 0 && start < length && end > 0 && end <= length && start < end) {
    *out = data.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    return true;
  }
  return false;
}

}  // namespace

int32_t ParseCfHtmlOffset(const char* block, size_t size, std::string_view key) {
  if (!block || key.empty()) return -1;
  // Bounded so that the last position that still holds the whole key is searched too and
  // nothing underflows when the block is shorter than the key.
  size_t at = std::string_view::npos;
  for (size_t p = 0; p + key.size() <= size && block[p] != '\0'; ++p) {
    if (std::memcmp(block + p, key.data(), key.size()) == 0) {
      at = p;
      break;
    }
  }
  if (at == std::string_view::npos) return -1;
  const size_t begin = at + key.size();
  size_t terminator = begin;
  while (terminator < size && block[terminator] != '\r' && block[terminator] != '\n' &&
         block[terminator] != '\0')
    ++terminator;
  // Without a terminator the number might be cut short, so "StartHTML:105" at the block's end
  // gives -1.
  if (terminator >= size) return -1;

  size_t p = begin;
  while (p < terminator && IsSpace(block[p])) ++p;
  bool negative = false;
  if (p < terminator && (block[p] == '+' || block[p] == '-')) negative = block[p++] == '-';
  int64_t value = 0;
  for (; p < terminator && block[p] >= '0' && block[p] <= '9'; ++p) {
    value = value * 10 + (block[p] - '0');
    // Checked after every digit, so a long run of digits cannot overflow the int64_t. The extra 1
    // lets 2147483648 through for a minus sign; the range check after the loop rejects it when
    // positive.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return -1;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
    return -1;
  return static_cast<int32_t>(value);
}

std::string_view HtmlClipboardPayload(std::string_view data) {
  std::string_view payload;
  if (Cut(data, "StartFragment:", "EndFragment:", &payload)) return payload;
  if (Cut(data, "StartHTML:", "EndHTML:", &payload)) return payload;
  return data;
}

}  // namespace zarn
