#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <utility>

namespace rtc {

class MessageHandler;

// Payload of a message. The queue deletes the data of a message that is never dispatched; once
// a message is dispatched its handler owns the data.
class MessageData {
 public:
  MessageData() = default;
  MessageData(const MessageData&) = delete;
  MessageData& operator=(const MessageData&) = delete;
  virtual ~MessageData() = default;
};

template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(const T& data) : data_(data) {}
  explicit TypedMessageData(T&& data) : data_(std::move(data)) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

// Owns a heap object for the life of the message data.
template <class T>
class ScopedMessageData : public MessageData {
 public:
  explicit ScopedMessageData(T* data) : data_(data) {}
  explicit ScopedMessageData(std::unique_ptr<T> data) : data_(std::move(data)) {}
  const T* data() const { return data_.get(); }
  T* data() { return data_.get(); }
  T* release() { return data_.release(); }

 private:
  std::unique_ptr<T> data_;
};

// Deletes its object when the data is deleted: what Thread::Dispose posts.
template <class T>
class DisposeData : public MessageData {
 public:
  explicit DisposeData(T* data) : data_(data) {}
  ~DisposeData() override { delete data_; }

 private:
  T* data_;
};

constexpr uint32_t MQID_ANY = static_cast<uint32_t>(-1);
constexpr uint32_t MQID_DISPOSE = static_cast<uint32_t>(-2);

struct Message {
  MessageHandler* phandler = nullptr;
  uint32_t message_id = 0;
  MessageData* pdata = nullptr;
  bool ts_sensitive = false;

  bool Match(const MessageHandler* handler, uint32_t id) const {
    return (handler == nullptr || handler == phandler) && (id == MQID_ANY || id == message_id);
  }
};

using MessageList = std::list<Message>;

// Receives messages on the thread they were posted to. Destroying a handler removes its
// messages from every live thread, so none reaches it afterwards.
class MessageHandler {
 public:
  MessageHandler() = default;
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
  virtual ~MessageHandler();
  virtual void OnMessage(Message* msg) = 0;
};

}  // namespace rtc
