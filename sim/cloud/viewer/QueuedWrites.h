#pragma once

#include <string>
#include <utility>

#include <asio.hpp>

namespace cloud::viewer {

// The test viewer's connections write whole byte strings one after another on their I/O thread:
// `Impl` has `io`, a `std::deque<std::string> queue`, `bool writing` and `WithStream(f)`, which
// calls f with the plain or TLS stream. A write error drops what is still queued.
template <class Impl>
void WriteNextQueued(Impl* impl) {
  if (impl->queue.empty()) {
    impl->writing = false;
    return;
  }
  impl->writing = true;
  impl->WithStream([impl](auto& stream) {
    asio::async_write(stream, asio::buffer(impl->queue.front()),
                      [impl](asio::error_code ec, size_t) {
                        impl->queue.pop_front();
                        if (ec) {
                          impl->queue.clear();
                          impl->writing = false;
                          return;
                        }
                        WriteNextQueued(impl);
                      });
  });
}

template <class Impl>
void PostQueuedWrite(Impl* impl, std::string bytes) {
  asio::post(impl->io, [impl, bytes = std::move(bytes)]() mutable {
    impl->queue.push_back(std::move(bytes));
    if (!impl->writing) WriteNextQueued(impl);
  });
}

}  // namespace cloud::viewer
