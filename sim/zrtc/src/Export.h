#pragma once

// Entry points are the library's only visible symbols.
#define ZRTC_EXPORT extern "C" __attribute__((visibility("default")))
