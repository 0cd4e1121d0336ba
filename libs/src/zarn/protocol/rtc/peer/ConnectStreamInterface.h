#pragma once

#include "rtc/Buffer.h"
#include "rtc/RefCount.h"
#include "rtc/Stream.h"
#include "sigslot/Sigslot.h"

// The one byte-stream type handed around for everything that carries bytes over a peer
// connection. Instances are rtc::RefCountedObject<T> held by rtc::scoped_refptr.
class ConnectStreamInterface : public rtc::StreamInterface, public rtc::RefCountInterface {
 public:
  // Raised per incoming message before it is buffered; a receiver that takes the message sets
  // the flag, and the stream then neither buffers it nor raises the read event.
  sigslot::signal3<ConnectStreamInterface*, rtc::Buffer*, bool&> SignalDataReceived;

 protected:
  ConnectStreamInterface() = default;
  ~ConnectStreamInterface() override = default;
};
