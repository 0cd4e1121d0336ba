/*
 * Keeps frames in a map by id from AddBitmap until a release or the size limit removes them.
 * AddBitmap stores first and announces last, so a listener can already fetch the frame by the id
 * it hears. The mutex covers only the map, the id counter and the drop count; logging, the
 * announcement and the destruction of removed frames happen after it is let go.
 */
#include "zarn/graphics/remote/RemoteBitmapServer.h"

#include <utility>

namespace zarn {

RemoteBitmapServer::RemoteBitmapServer(const LogComponentPtr& log)
    : log_(log->CreateChild("remotebitmap_server")) {}

RemoteBitmapServer::~RemoteBitmapServer() {
  if (const uint64_t dropped = drops_.End()) LogDropRun(dropped);
}

void RemoteBitmapServer::LogDropRun(uint64_t dropped) {
  log_->Log(Logger::Warn, "Too many remote bitmaps, dropped {} bitmaps in a row", dropped);
}

int64_t RemoteBitmapServer::AddBitmap(const BitmapBuffer& frame) {
  int64_t id;
  std::optional<std::pair<int64_t, BitmapBuffer>> dropped;
  bool firstDrop = false;
  uint64_t endedRun = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    bitmaps_.emplace(id, frame);
    // Ids only grow and the map is ordered by them, so begin() is the oldest frame. Each call adds
    // one, so dropping one is enough: 121 goes back to 120.
    if (bitmaps_.size() > kMaxBitmaps) {
      // Destroyed outside the lock: a storage's destructor may take its own locks.
      dropped.emplace(bitmaps_.begin()->first, std::move(bitmaps_.begin()->second));
      bitmaps_.erase(bitmaps_.begin());
      firstDrop = drops_.Add();
    } else {
      endedRun = drops_.End();
    }
  }
  if (dropped) {
    // Once the table is full every new frame drops one: the run is logged, not each drop.
    if (firstDrop) {
      log_->Log(Logger::Warn, "Too many remote bitmaps, dropping bitmap {}", dropped->first);
    }
    dropped.reset();
  }
  if (endedRun) LogDropRun(endedRun);

  graphics::remote::RemoteBitmapServerMesg message;
  auto* created = message.mutable_bitmap_created();
  created->set_id(id);
  created->set_width(frame.GetVisibleRect().width);
  created->set_height(frame.GetVisibleRect().height);
  created->set_pixel_format(static_cast<int32_t>(frame.GetPixelFormat()));
  if (const auto& colorSpace = frame.GetColorSpace()) {
    const auto packed = colorspace::PackColorSpaceInfo(*colorSpace);
    created->set_colorspace(packed.data(), packed.size());
  }
  // Emitted without the lock, because a slot may call GetBitmap or OnIncomingMessage on this same
  // thread and the mutex is not recursive.
  outgoingMessage(message);
  return id;
}

std::optional<BitmapBuffer> RemoteBitmapServer::GetBitmap(int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = bitmaps_.find(id);
  if (it == bitmaps_.end()) return std::nullopt;
  return it->second;
}

void RemoteBitmapServer::OnIncomingMessage(
    const graphics::remote::RemoteBitmapClientMesg& message) {
  if (!message.has_release_bitmap()) return;
  // Declared before the lock so that it is destroyed after it: the frame's storage dies with the
  // mutex already free.
  std::optional<BitmapBuffer> released;
  std::lock_guard lock(mutex_);
  auto it = bitmaps_.find(message.release_bitmap().id());
  if (it == bitmaps_.end()) return;
  released = std::move(it->second);
  bitmaps_.erase(it);
}

}  // namespace zarn
