#pragma once

#include <cstddef>

#include "rtc/AsyncSocket.h"
#include "rtc/MessageHandler.h"
#include "sigslot/Sigslot.h"

namespace rtc {

enum StreamState { SS_CLOSED = 0, SS_OPENING = 1, SS_OPEN = 2 };
enum StreamResult { SR_ERROR = 0, SR_SUCCESS = 1, SR_BLOCK = 2, SR_EOS = 3 };
enum StreamEvent { SE_OPEN = 1, SE_READ = 2, SE_WRITE = 4, SE_CLOSE = 8 };

// A byte stream that reports readiness through SignalEvent(stream, events, error).
class StreamInterface : public MessageHandler {
 public:
  ~StreamInterface() override;
  // Delivers events posted with PostEvent; other messages are ignored (their data deleted).
  void OnMessage(Message* msg) override;

  virtual StreamState GetState() const = 0;
  virtual StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) = 0;
  virtual StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) = 0;
  virtual void Close() = 0;
  // Direct access to buffered bytes; the base has none.
  virtual const void* GetReadData(size_t* data_len);
  virtual void ConsumeReadData(size_t /*used*/) {}
  virtual void* GetWriteBuffer(size_t* buf_len);
  virtual void ConsumeWriteBuffer(size_t /*used*/) {}
  virtual bool SetPosition(size_t /*position*/) { return false; }
  virtual bool GetPosition(size_t* /*position*/) const { return false; }
  virtual bool GetSize(size_t* /*size*/) const { return false; }
  virtual bool GetAvailable(size_t* /*size*/) const { return false; }
  virtual bool GetWriteRemaining(size_t* /*size*/) const { return false; }
  virtual bool Flush() { return false; }
  virtual bool ReserveSize(size_t /*size*/) { return true; }

  // Posts the events to the current thread, raised there from OnMessage.
  void PostEvent(int events, int err);

  sigslot::signal3<StreamInterface*, int, int> SignalEvent;

 protected:
  StreamInterface() = default;
};

// Forwards every call to another stream (owned unless told otherwise) and re-raises its events
// as its own.
class StreamAdapterInterface : public StreamInterface, public sigslot::has_slots<> {
 public:
  explicit StreamAdapterInterface(StreamInterface* stream, bool owned = true);
  ~StreamAdapterInterface() override;

  StreamState GetState() const override { return stream_->GetState(); }
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override {
    return stream_->Read(buffer, buffer_len, read, error);
  }
  StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override {
    return stream_->Write(data, data_len, written, error);
  }
  void Close() override { stream_->Close(); }
  const void* GetReadData(size_t* data_len) override { return stream_->GetReadData(data_len); }
  void ConsumeReadData(size_t used) override { stream_->ConsumeReadData(used); }
  void* GetWriteBuffer(size_t* buf_len) override { return stream_->GetWriteBuffer(buf_len); }
  void ConsumeWriteBuffer(size_t used) override { stream_->ConsumeWriteBuffer(used); }
  bool SetPosition(size_t position) override { return stream_->SetPosition(position); }
  bool GetPosition(size_t* position) const override { return stream_->GetPosition(position); }
  bool GetSize(size_t* size) const override { return stream_->GetSize(size); }
  bool GetAvailable(size_t* size) const override { return stream_->GetAvailable(size); }
  bool GetWriteRemaining(size_t* size) const override { return stream_->GetWriteRemaining(size); }
  bool Flush() override { return stream_->Flush(); }
  bool ReserveSize(size_t size) override { return stream_->ReserveSize(size); }

  // Replaces the stream (the old one is deleted when owned).
  void Attach(StreamInterface* stream, bool owned = true);
  // Lets go of the stream without deleting it and returns it.
  StreamInterface* Detach();

 protected:
  virtual void OnEvent(StreamInterface* /*stream*/, int events, int err) {
    SignalEvent(this, events, err);
  }

 private:
  StreamInterface* stream_;
  bool owned_;
};

// A stream over a socket it owns: closed, connecting, connected map to SS_CLOSED, SS_OPENING,
// SS_OPEN; the socket's events to SE_OPEN, SE_READ, SE_WRITE and SE_CLOSE.
class SocketStream : public StreamInterface, public sigslot::has_slots<> {
 public:
  explicit SocketStream(AsyncSocket* socket);
  ~SocketStream() override;

  void Attach(AsyncSocket* socket);
  AsyncSocket* Detach();
  AsyncSocket* GetSocket() { return socket_; }

  StreamState GetState() const override;
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;
  void Close() override;

 private:
  void OnConnectEvent(AsyncSocket*) { SignalEvent(this, SE_OPEN | SE_READ | SE_WRITE, 0); }
  void OnReadEvent(AsyncSocket*) { SignalEvent(this, SE_READ, 0); }
  void OnWriteEvent(AsyncSocket*) { SignalEvent(this, SE_WRITE, 0); }
  void OnCloseEvent(AsyncSocket*, int err) { SignalEvent(this, SE_CLOSE, err); }

  AsyncSocket* socket_ = nullptr;
};

}  // namespace rtc
