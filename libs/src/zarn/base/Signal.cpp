/*
 * Holds the two waits signals rely on, for calls of one target and for emissions, each leaving out
 * what the calling thread itself has in progress.
 */
#include "zarn/base/Signal.h"

#include <thread>

namespace signals::detail {

void disconnect(connection::data& data, bool wait) {
  data.connected.store(false);
  if (!wait) return;
  // A slot can be nested in itself: with two frames here, waiting ends at in_call 2.
  int32_t own_calls = 0;
  for (const CallFrame* frame = current_call; frame; frame = frame->outer) {
    if (frame->data == &data) ++own_calls;
  }
  while (data.in_call.load() > own_calls) std::this_thread::yield();
}

}  // namespace signals::detail

namespace signals::detail {

void wait_for_emissions(const std::atomic<int32_t>& emitting, int32_t own) {
  while (emitting.load() > own) std::this_thread::yield();
}

}  // namespace signals::detail
