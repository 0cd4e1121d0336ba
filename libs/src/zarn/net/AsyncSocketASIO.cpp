/*
 * Drives the server side of a TLS connection as a chain of asynchronous operations on one I/O
 * thread. The handshake's completion sets connected_ and starts the first read and the first
 * write. After that each completed read hands buffer_ to OnData and starts the next unless reads
 * are held, and each completed write releases what it sent and starts another for what was queued
 * meanwhile. Completions check failed_ before they report or start anything, so after Fail or
 * Close the pending operations end silently.
 */
#include "zarn/net/AsyncSocketASIO.h"

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <vector>

namespace zarn {

AsyncSocketASIO::AsyncSocketASIO(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : stream_(std::move(socket), context) {}

AsyncSocketASIO::~AsyncSocketASIO() = default;

void AsyncSocketASIO::StartServerHandshake() {
  stream_.async_handshake(asio::ssl::stream_base::server,
                          [self = shared_from_this()](std::error_code error) {
                            if (self->failed_) return;
                            if (error) {
                              self->Fail(error);
                              return;
                            }
                            self->connected_ = true;
                            self->Read();
                            self->Write();
                          });
}

void AsyncSocketASIO::Send(std::string bytes) {
  if (failed_) return;
  // queuedBytes_ stays within the limit, so the subtraction cannot wrap. With 1048576 bytes queued
  // nothing is left, and one more byte fails the connection.
  if (bytes.size() > kMaxQueuedBytes - queuedBytes_) {
    Fail(std::make_error_code(std::errc::no_buffer_space));
    return;
  }
  queuedBytes_ += bytes.size();
  queue_.push_back(std::move(bytes));
  Write();
}

void AsyncSocketASIO::Close() {
  failed_ = true;
  std::error_code ignored;
  stream_.lowest_layer().close(ignored);
}

void AsyncSocketASIO::RunBehindCompletions(std::function<void()> task) {
  asio::post(stream_.get_executor(), std::move(task));
}

void AsyncSocketASIO::OnData(asio::streambuf&) {}

void AsyncSocketASIO::Fail(std::error_code error) {
  if (failed_) return;
  failed_ = true;
  // failed_ is set before the signal, so a handler that calls Send or Close from here cannot cause
  // a second Error.
  Error(error);
  std::error_code ignored;
  stream_.lowest_layer().close(ignored);
}

void AsyncSocketASIO::Read() {
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](std::error_code error, size_t count) {
                            if (self->failed_) return;
                            if (error) {
                              self->Fail(error);
                              return;
                            }
                            self->buffer_.commit(count);
                            self->OnData(self->buffer_);
                            if (!self->failed_ && !self->held_) self->Read();
                          });
}

void AsyncSocketASIO::ResumeReads() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->failed_ || !self->held_) return;
    self->held_ = false;
    self->Read();
  });
}

void AsyncSocketASIO::Write() {
  if (writing_ || !connected_ || failed_ || queue_.empty()) return;
  writing_ = true;
  // This write covers only the strings present now. Send may append while it runs: push_back on a
  // deque leaves references to existing elements valid, so the views stay good as long as nothing
  // is removed before the completion.
  const size_t count = queue_.size();
  std::vector<asio::const_buffer> views;
  views.reserve(count);
  for (const std::string& bytes : queue_) views.push_back(asio::buffer(bytes));
  asio::async_write(stream_, views,
                    [self = shared_from_this(), count](std::error_code error, size_t) {
                      self->writing_ = false;
                      if (self->failed_) return;
                      if (error) {
                        self->Fail(error);
                        return;
                      }
                      for (size_t i = 0; i < count; ++i)
                        self->queuedBytes_ -= self->queue_[i].size();
                      self->queue_.erase(self->queue_.begin(), self->queue_.begin() + count);
                      self->Write();
                    });
}

}  // namespace zarn
