/*
 * Carries events and bytes for streams whose listeners hang on SignalEvent. An event can be posted
 * to the current thread's queue and comes back through OnMessage, which raises the signal. The
 * adapter listens to an inner stream that it may or may not own. The socket stream owns its
 * AsyncSocket, listens to its four signals while attached, and turns socket states and return
 * codes into stream ones.
 */
#include "rtc/Stream.h"

#include "rtc/Thread.h"

namespace rtc {

namespace {

constexpr uint32_t kMsgPost = 0xF1F1;

struct StreamEventData : public MessageData {
  StreamEventData(int events, int error) : events(events), error(error) {}
  int events;
  int error;
};

// Writes done just on success and error just on SR_ERROR, so after SR_EOS or SR_BLOCK both keep
// what the caller put there.
StreamResult FromSocketResult(AsyncSocket* socket, int result, size_t* done, int* error) {
  if (result > 0) {
    if (done) *done = static_cast<size_t>(result);
    return SR_SUCCESS;
  }
  if (result == 0) return SR_EOS;
  if (IsBlockingError(socket->GetError())) return SR_BLOCK;
  if (error) *error = socket->GetError();
  return SR_ERROR;
}

}  // namespace

StreamInterface::~StreamInterface() = default;

void StreamInterface::OnMessage(Message* msg) {
  if (msg->message_id == kMsgPost) {
    auto* data = static_cast<StreamEventData*>(msg->pdata);
    // Both values are copied out so that the payload is freed before the handlers run, whatever
    // they do.
    const int events = data->events;
    const int error = data->error;
    delete data;
    SignalEvent(this, events, error);
    return;
  }
  // Other message ids carry nothing this class reads, but the payload still has to be freed.
  delete msg->pdata;
}

const void* StreamInterface::GetReadData(size_t* data_len) {
  if (data_len) *data_len = 0;
  return nullptr;
}

void* StreamInterface::GetWriteBuffer(size_t* buf_len) {
  if (buf_len) *buf_len = 0;
  return nullptr;
}

// Delivery is asynchronous. On a thread without a current Thread the event is dropped; otherwise
// OnMessage frees the payload.
void StreamInterface::PostEvent(int events, int err) {
  if (Thread* thread = Thread::Current())
    thread->Post(this, kMsgPost, new StreamEventData(events, err));
}

// The members start empty so that Attach finds no earlier stream to disconnect or delete.
StreamAdapterInterface::StreamAdapterInterface(StreamInterface* stream, bool owned)
    : stream_(nullptr), owned_(false) {
  Attach(stream, owned);
}

StreamAdapterInterface::~StreamAdapterInterface() {
  if (owned_) delete stream_;
}

void StreamAdapterInterface::Attach(StreamInterface* stream, bool owned) {
  if (stream_) stream_->SignalEvent.disconnect(this);
  if (owned_) delete stream_;
  stream_ = stream;
  owned_ = owned;
  if (stream_) stream_->SignalEvent.connect(this, &StreamAdapterInterface::OnEvent);
}

// Hands the stream to the caller even when it was owned; clearing owned_ keeps the destructor from
// deleting anything afterwards.
StreamInterface* StreamAdapterInterface::Detach() {
  if (stream_) stream_->SignalEvent.disconnect(this);
  StreamInterface* stream = stream_;
  stream_ = nullptr;
  owned_ = false;
  return stream;
}

SocketStream::SocketStream(AsyncSocket* socket) { Attach(socket); }

SocketStream::~SocketStream() { delete socket_; }

void SocketStream::Attach(AsyncSocket* socket) {
  // Replacing a socket destroys the previous one. A caller who wants to keep it calls Detach
  // first.
  delete Detach();
  socket_ = socket;
  if (!socket_) return;
  socket_->SignalConnectEvent.connect(this, &SocketStream::OnConnectEvent);
  socket_->SignalReadEvent.connect(this, &SocketStream::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &SocketStream::OnWriteEvent);
  socket_->SignalCloseEvent.connect(this, &SocketStream::OnCloseEvent);
}

// Disconnects before handing over, so the socket's later events no longer reach this stream. The
// caller now owns the socket.
AsyncSocket* SocketStream::Detach() {
  AsyncSocket* socket = socket_;
  if (socket) {
    socket->SignalConnectEvent.disconnect(this);
    socket->SignalReadEvent.disconnect(this);
    socket->SignalWriteEvent.disconnect(this);
    socket->SignalCloseEvent.disconnect(this);
  }
  socket_ = nullptr;
  return socket;
}

StreamState SocketStream::GetState() const {
  if (!socket_) return SS_CLOSED;
  switch (socket_->GetState()) {
    case AsyncSocket::CS_CONNECTED:
      return SS_OPEN;
    case AsyncSocket::CS_CONNECTING:
      return SS_OPENING;
    default:
      return SS_CLOSED;
  }
}

StreamResult SocketStream::Read(void* buffer, size_t buffer_len, size_t* read, int* error) {
  if (!socket_) return SR_ERROR;
  return FromSocketResult(socket_, socket_->Recv(buffer, buffer_len), read, error);
}

StreamResult SocketStream::Write(const void* data, size_t data_len, size_t* written, int* error) {
  if (!socket_) return SR_ERROR;
  // FromSocketResult would turn a zero into SR_EOS, which suits Recv but not Send, so zero is
  // settled before it is called.
  const int result = socket_->Send(data, data_len);
  if (result == 0) {  // an empty write: nothing to take, not an end of stream
    if (written) *written = 0;
    return SR_SUCCESS;
  }
  return FromSocketResult(socket_, result, written, error);
}

void SocketStream::Close() {
  if (socket_) socket_->Close();
}

}  // namespace rtc
