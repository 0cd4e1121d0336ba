#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/graphics/remote/EventBurst.h"
#include "zarn/protocol/messages/remote_bitmap.pb.h"

namespace zarn {

// The RTC session proxy's view of the desktop proxy's frames: each announcement becomes a
// pixel-less placeholder, pending until the frame message naming its id takes it; when the last
// holder of a taken placeholder lets go, a release goes out on `outgoingMessage` from the
// client's runner. Every announcement ends in exactly one release: a refused one at once, a
// taken one when its frame dies, a pending one when the client goes. Used on the runner only;
// placeholders may die on any thread.
class RemoteBitmapClient {
 public:
  // Stands for a frame kept in the other process: its id, size, format and colour space, no
  // planes. `destroyed` is emitted by its destructor.
  class RemoteBitmapStorage : public BitmapStorageInterface {
   public:
    RemoteBitmapStorage(int64_t id, PixelFormat format, Size size)
        : id_(id), format_(format), size_(size) {}
    ~RemoteBitmapStorage() override;
    Size GetSize() const override { return size_; }
    PixelFormat GetPixelFormat() const override { return format_; }
    uint32_t GetStorageType() const override { return kRemoteBitmapStorageType; }
    int64_t Id() const { return id_; }
    const std::optional<colorspace::ColorSpaceInfo>& ColorSpace() const { return colorSpace_; }
    void SetColorSpace(const colorspace::ColorSpaceInfo& info) { colorSpace_ = info; }

    signals::signal<void()> destroyed;

   private:
    int64_t id_;
    PixelFormat format_;
    Size size_;
    std::optional<colorspace::ColorSpaceInfo> colorSpace_;
  };

  // At most this many placeholders wait for their frame message; older ones are released.
  static constexpr size_t kMaxPending = 256;

  RemoteBitmapClient(const LogComponentPtr& log, ThreadRunner* runner);
  // Releases the placeholders still pending; taken ones send nothing any more.
  ~RemoteBitmapClient();
  RemoteBitmapClient(const RemoteBitmapClient&) = delete;
  RemoteBitmapClient& operator=(const RemoteBitmapClient&) = delete;

  void OnIncomingMessage(const graphics::remote::RemoteBitmapServerMesg& message);
  // The frame over the first pending placeholder with `id` (rectangle {0, 0, w, h}, scale 1, the
  // announced colour space), no longer pending; empty for an id not pending.
  std::optional<BitmapBuffer> TakeBitmap(int64_t id);
  size_t PendingCount() const { return pending_.size(); }

  signals::signal<void(const graphics::remote::RemoteBitmapClientMesg&)> outgoingMessage;

 private:
  void SendRelease(int64_t id);
  // A run of refused announcements is logged at its first and, with its length, at its end.
  void LogRefusedRun();

  LogComponentPtr log_;
  EventBurst refused_;
  std::list<std::shared_ptr<RemoteBitmapStorage>> pending_;
  SignalConnections connections_;
};

}  // namespace zarn
