#pragma once

#include <string_view>

namespace zarn {

// The part of the host's "HTML Format" clipboard data that is sent to the viewer: the bytes
// between the offsets of "StartFragment:" and "EndFragment:", else between "StartHTML:" and
// "EndHTML:", else the whole data. A pair counts when 0 < start < end <= the data's length. The
// markers are searched before the first zero byte; a missing marker or a number that is not a
// decimal within range counts as -1.
std::string_view HtmlClipboardPayload(std::string_view data);

}  // namespace zarn
