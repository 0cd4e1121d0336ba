#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/graphics/remote/EventBurst.h"
#include "zarn/protocol/messages/remote_bitmap.pb.h"

namespace zarn {

// The desktop proxy's end of frames shown to another process: each frame handed in is kept
// under a new id and announced (size, pixel format, colour space) on `outgoingMessage`; the
// remote encoder server gets it back by id, and the RTC session proxy's release drops it. The
// table holds at most kMaxBitmaps frames: an older frame nobody released is dropped, so a lost
// release cannot pin frames for the session's lifetime; a run of such drops is logged at its
// first drop and, with its length, when it ends. Thread-safe.
class RemoteBitmapServer {
 public:
  static constexpr size_t kMaxBitmaps = 120;

  explicit RemoteBitmapServer(const LogComponentPtr& log);
  ~RemoteBitmapServer();
  RemoteBitmapServer(const RemoteBitmapServer&) = delete;
  RemoteBitmapServer& operator=(const RemoteBitmapServer&) = delete;

  // Keeps the frame under a new id (0, 1, ... per server) and returns the id; the announcement
  // has been emitted, on the caller's thread, when it returns.
  int64_t AddBitmap(const BitmapBuffer& frame);
  // A copy of the frame kept under `id`, sharing its storage; empty when none is kept.
  std::optional<BitmapBuffer> GetBitmap(int64_t id);
  // Applies a release; unknown ids are ignored.
  void OnIncomingMessage(const graphics::remote::RemoteBitmapClientMesg& message);

  signals::signal<void(const graphics::remote::RemoteBitmapServerMesg&)> outgoingMessage;

 private:
  void LogDropRun(uint64_t dropped);

  LogComponentPtr log_;
  std::mutex mutex_;
  std::map<int64_t, BitmapBuffer> bitmaps_;  // guarded by mutex_
  int64_t nextId_ = 0;                       // guarded by mutex_
  EventBurst drops_;                         // guarded by mutex_
};

}  // namespace zarn
