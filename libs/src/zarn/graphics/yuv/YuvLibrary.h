#pragma once

// libyuv is opened on the first conversion (YuvLibrary.cpp), so a process that converts no
// pixels starts without it. Its functions are called as declared in its headers.

namespace libyuv {
struct YuvConstants;
}

namespace zarn {

// One of libyuv's constant tables by its symbol's name ("kYuvF709Constants"): the one the
// process binds to that name. Null when libyuv cannot be opened (its calls then fail as well).
const libyuv::YuvConstants* LibyuvConstants(const char* name);

}  // namespace zarn
