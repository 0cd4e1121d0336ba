#pragma once

#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/protocol/messages/remote_encoder.pb.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

namespace zarn {

// The encoder collection of the RTC session proxy whose encoders run in the desktop proxy: each
// encoder it creates forwards its calls over the desktop-proxy pipe (outgoingMessage) and is fed
// the results the desktop proxy sends back (HandleServerMessage).
class RemoteEncoderFactory_Client {
 public:
  RemoteEncoderFactory_Client(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner);
  virtual ~RemoteEncoderFactory_Client();
  RemoteEncoderFactory_Client(const RemoteEncoderFactory_Client&) = delete;
  RemoteEncoderFactory_Client& operator=(const RemoteEncoderFactory_Client&) = delete;

  // An encoder that encodes in the desktop proxy, or none when `encoderId` cannot be served.
  virtual std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& encoderId);
  void HandleServerMessage(const rtcproto::RemoteEncoderServerMesg& message);
  // A new desktop proxy connected: announce every live encoder again (create, then init).
  void ReplayEncoders();

  signals::signal<void(const rtcproto::RemoteEncoderClientMesg&)> outgoingMessage;

 protected:
  std::shared_ptr<Logger::LogComponent> logger_;
  ThreadRunner* runner_;
};

}  // namespace zarn
