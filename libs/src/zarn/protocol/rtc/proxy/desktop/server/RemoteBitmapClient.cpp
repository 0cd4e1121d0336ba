/*
 * Turns bitmap announcements into placeholder frames, held by id until TakeBitmap moves them out.
 * Each placeholder's storage carries a callback that posts Release to the runner when the storage
 * goes, and Release emits the message for the other process. The mutex covers only the placeholder
 * map.
 */
#include "zarn/protocol/rtc/proxy/desktop/server/RemoteBitmapClient.h"

namespace zarn {

namespace {
// More announced but never taken bitmaps than this means the desktop proxy runs away.
constexpr size_t kMaxPlaceholders = 256;
}  // namespace

RemoteBitmapClient::RemoteBitmapClient(const LogComponentPtr& logger, ThreadRunner* runner)
    : logger_(logger), runner_(runner) {}

RemoteBitmapClient::~RemoteBitmapClient() = default;

void RemoteBitmapClient::OnIncomingMessage(
    const graphics::remote::RemoteBitmapServerMesg& message) {
  if (!message.has_bitmap_created()) return;
  const auto& created = message.bitmap_created();
  const int32_t width = created.width();
  const int32_t height = created.height();
  // An id is required and both sides must lie within 0 to kMaxSide; a zero side is accepted.
  if (!created.has_id() || width < 0 || height < 0 || width > BitmapStorageFactory::kMaxSide ||
      height > BitmapStorageFactory::kMaxSide) {
    logger_->Log(Logger::Error, "Ignoring invalid remote bitmap announcement");
    return;
  }
  const int64_t id = created.id();
  std::weak_ptr<int> token = token_;
  // When the last copy of the frame goes (taken or not), the desktop proxy may drop its entry.
  auto storage = std::make_shared<RemoteBitmapStorage>(
      id, Size{width, height}, static_cast<PixelFormat>(created.pixel_format()),
      [this, token](int64_t released) {
        runner_->RunAsyncTracked([this, released] { Release(released); }, token);
      });
  BitmapBuffer placeholder(storage);
  std::lock_guard lock(mutex_);
  // The map is ordered by id, so the entry evicted is the one with the smallest id, whenever it
  // was announced. Its storage can go while mutex_ is held, so the release callback must only post
  // and not take that lock.
  if (placeholders_.size() >= kMaxPlaceholders) placeholders_.erase(placeholders_.begin());
  placeholders_[id] = std::move(placeholder);
}

std::optional<BitmapBuffer> RemoteBitmapClient::TakeBitmap(int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = placeholders_.find(id);
  if (it == placeholders_.end()) return std::nullopt;
  // Moved out before the erase, so the storage lives on in the caller's copy and its release waits
  // for that.
  BitmapBuffer bitmap = std::move(it->second);
  placeholders_.erase(it);
  return bitmap;
}

void RemoteBitmapClient::Release(int64_t id) {
  graphics::remote::RemoteBitmapClientMesg message;
  message.mutable_release_bitmap()->set_id(id);
  outgoingMessage(message);
}

}  // namespace zarn
