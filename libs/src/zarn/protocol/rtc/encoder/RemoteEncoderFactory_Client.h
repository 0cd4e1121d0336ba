#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/graphics/remote/RemoteBitmapClient.h"
#include "zarn/protocol/messages/remote_encoder.pb.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

namespace zarn {

// The encoder collection of the RTC session proxy whose encoders run in the desktop proxy: each
// encoder it creates forwards its calls over the desktop-proxy pipe (outgoingMessage) and is fed
// the results the desktop proxy sends back (HandleServerMessage). Encoders may be used on any
// thread; results are raised on the thread that hands them in.
class RemoteEncoderFactory_Client : public RtcVideoEncoderFactory {
 public:
  RemoteEncoderFactory_Client(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner);
  ~RemoteEncoderFactory_Client() override;
  RemoteEncoderFactory_Client(const RemoteEncoderFactory_Client&) = delete;
  RemoteEncoderFactory_Client& operator=(const RemoteEncoderFactory_Client&) = delete;

  // An encoder that encodes in the desktop proxy, or none when `encoderId` is empty. The
  // encoder must not outlive the factory.
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& encoderId) override;
  void HandleServerMessage(const rtcproto::RemoteEncoderServerMesg& message);
  // A new desktop proxy connected: announce every live encoder again (create, then init).
  void ReplayEncoders();

  signals::signal<void(const rtcproto::RemoteEncoderClientMesg&)> outgoingMessage;

  class RemoteEncoder;

 protected:
  std::shared_ptr<Logger::LogComponent> logger_;
  ThreadRunner* runner_;

 private:
  friend class RemoteEncoder;
  void Remove(int32_t encid);

  // Held while results are handed to an encoder, so that it cannot go away meanwhile.
  std::recursive_mutex mutex_;
  int32_t nextId_ = 0;                          // guarded by mutex_
  std::map<int32_t, RemoteEncoder*> encoders_;  // guarded by mutex_
};

}  // namespace zarn
