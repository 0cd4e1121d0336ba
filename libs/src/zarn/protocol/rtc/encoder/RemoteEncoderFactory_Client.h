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
#include "zarn/protocol/messages/remote_encoder.pb.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

namespace zarn {

// A frame whose pixels stay in the desktop proxy, known here by its id, size and format only:
// the input of a remote encoder, which names it to the desktop proxy by the id. `done` runs
// when the last copy of the frame goes.
class RemoteBitmapStorage : public BitmapStorageInterface {
 public:
  static constexpr uint32_t kStorageType = 5;
  RemoteBitmapStorage(int64_t id, Size size, PixelFormat format,
                      std::function<void(int64_t)> done = {});
  ~RemoteBitmapStorage() override;
  Size GetSize() const override { return size_; }
  PixelFormat GetPixelFormat() const override { return format_; }
  uint32_t GetStorageType() const override { return kStorageType; }
  int64_t Id() const { return id_; }

 private:
  int64_t id_;
  Size size_;
  PixelFormat format_;
  std::function<void(int64_t)> done_;
};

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
