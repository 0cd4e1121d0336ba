#pragma once

namespace zarn {

// Keeps an object that is never destroyed reachable for the rest of the process, such as the
// runner of a thread that has ended but may still be referred to.
void KeepForever(const void* object);

}  // namespace zarn
