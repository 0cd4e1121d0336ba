#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/protocol/messages/remote_bitmap.pb.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"

namespace zarn {

// The RTC session proxy's view of the desktop proxy's remote bitmaps: each announced bitmap is
// kept as a placeholder until it is taken; when the last copy of a taken frame goes, the
// desktop proxy is told to release it (outgoingMessage, on the runner).
class RemoteBitmapClient {
 public:
  RemoteBitmapClient(const LogComponentPtr& logger, ThreadRunner* runner);
  ~RemoteBitmapClient();
  RemoteBitmapClient(const RemoteBitmapClient&) = delete;
  RemoteBitmapClient& operator=(const RemoteBitmapClient&) = delete;

  void OnIncomingMessage(const graphics::remote::RemoteBitmapServerMesg& message);
  // Removes the placeholder announced under `id` and returns it; nothing for an unknown id.
  std::optional<BitmapBuffer> TakeBitmap(int64_t id);

  signals::signal<void(const graphics::remote::RemoteBitmapClientMesg&)> outgoingMessage;

 private:
  void Release(int64_t id);

  LogComponentPtr logger_;
  ThreadRunner* runner_;
  std::mutex mutex_;
  std::map<int64_t, BitmapBuffer> placeholders_;  // guarded by mutex_
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

}  // namespace zarn
