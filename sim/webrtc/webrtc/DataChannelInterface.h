#pragma once

#include <string>

#include <cstdint>

#include "rtc/Buffer.h"
#include "rtc/RefCount.h"

namespace webrtc {

// Options of a new data channel; the defaults give an ordered, reliable channel whose id the
// stack picks.
struct DataChannelInit {
  bool reliable = false;  // kept for old peers; ordered and the two limits decide
  bool ordered = true;
  int maxRetransmitTime = -1;  // milliseconds; -1: no limit
  int maxRetransmits = -1;     // -1: no limit
  std::string protocol;
  bool negotiated = false;  // true: the application announces the channel itself
  int id = -1;
};

// One data-channel message.
struct DataBuffer {
  DataBuffer(const rtc::Buffer& bytes, bool isBinary) : data(bytes), binary(isBinary) {}
  explicit DataBuffer(const std::string& text)
      : data(reinterpret_cast<const uint8_t*>(text.data()), text.size()), binary(false) {}
  size_t size() const { return data.size(); }

  rtc::Buffer data;
  bool binary;
};

// Callbacks of one data channel, on the signalling thread. OnReadyToSend is the host's addition:
// a channel whose Send was refused because too much was buffered calls it once it has drained
// to 1 MiB or less (never on its first opening).
class DataChannelObserver {
 public:
  virtual void OnStateChange() = 0;
  virtual void OnMessage(const DataBuffer& buffer) = 0;
  virtual void OnReadyToSend() = 0;

 protected:
  virtual ~DataChannelObserver() = default;
};

class DataChannelInterface : public rtc::RefCountInterface {
 public:
  enum DataState { kConnecting = 0, kOpen = 1, kClosing = 2, kClosed = 3 };

  // Bytes buffered at which Send refuses, and the level a refused channel drains to before it
  // reports ready to send.
  static constexpr uint64_t kMaxBufferedAmount = 16 * 1024 * 1024;
  static constexpr uint64_t kReadyToSendAmount = 1024 * 1024;

  virtual void RegisterObserver(DataChannelObserver* observer) = 0;
  virtual void UnregisterObserver() = 0;
  virtual std::string label() const = 0;
  virtual bool reliable() const = 0;
  virtual bool ordered() const { return true; }
  virtual int id() const = 0;
  virtual DataState state() const = 0;
  virtual uint64_t buffered_amount() const = 0;
  virtual void Close() = 0;
  // False when not open or when 16 MiB or more is buffered; true for an empty buffer.
  virtual bool Send(const DataBuffer& buffer) = 0;

 protected:
  ~DataChannelInterface() override = default;
};

}  // namespace webrtc
