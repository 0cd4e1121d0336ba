/*
 * Turns incoming announcements into placeholders queued in arrival order, and hands one out
 * wrapped in a frame when its id is asked for. A release leaves by one of two paths: directly from
 * the calling code for refused or still pending ids, or through a placeholder's `destroyed`
 * signal, which posts to the runner. Both end in SendRelease, and the order of steps keeps an id
 * from taking both.
 */
#include "zarn/graphics/remote/RemoteBitmapClient.h"

#include <span>
#include <utility>

namespace zarn {

RemoteBitmapClient::RemoteBitmapStorage::~RemoteBitmapStorage() {
  destroyed();
  destroyed.disconnect_all();
}

RemoteBitmapClient::RemoteBitmapClient(const LogComponentPtr& log, ThreadRunner* runner)
    : log_(log->CreateChild("remotebitmap_client")), connections_(runner, "rbc") {}

RemoteBitmapClient::~RemoteBitmapClient() {
  LogRefusedRun();
  // The desktop proxy keeps each announced frame until it hears of it: tell it about the ones
  // whose frame message never came, then let no placeholder reach this client any more.
  for (const auto& placeholder : pending_) SendRelease(placeholder->Id());
  // Must come before the clear: the ids were just released directly, and a slot still connected
  // would see the same placeholders die and release them again.
  connections_.DisconnectAll(false);
  pending_.clear();
}

void RemoteBitmapClient::OnIncomingMessage(
    const graphics::remote::RemoteBitmapServerMesg& message) {
  if (!message.has_bitmap_created()) return;
  const auto& created = message.bitmap_created();
  const int64_t id = created.id();
  const int32_t width = created.width();
  const int32_t height = created.height();
  if (width < 0 || height < 0 || width > BitmapStorageFactory::kMaxSide ||
      height > BitmapStorageFactory::kMaxSide) {
    if (refused_.Add()) log_->Log(Logger::Error, "Bad remote bitmap size {}x{}", width, height);
    SendRelease(id);
    return;
  }
  auto placeholder = std::make_shared<RemoteBitmapStorage>(
      id, static_cast<PixelFormat>(created.pixel_format()), Size{width, height});
  if (created.has_colorspace()) {
    const std::string& bytes = created.colorspace();
    const auto info = colorspace::UnpackColorSpaceInfo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!info) {
      if (refused_.Add()) log_->Log(Logger::Error, "Bad color space size");
      // The desktop proxy would otherwise keep the frame for nothing.
      SendRelease(id);
      return;
    }
    placeholder->SetColorSpace(*info);
  }
  LogRefusedRun();
  // Connected only now that nothing can refuse the announcement: a placeholder dropped at a return
  // above has no slot, so the direct SendRelease there stays its only release.
  connections_.Add(placeholder->destroyed.connect(
      SignalConnections::AsyncWithLifetimeCheck(connections_, [this, id] { SendRelease(id); })));
  pending_.push_back(std::move(placeholder));
  if (pending_.size() > kMaxPending) pending_.pop_front();  // its release goes out as it dies
}

std::optional<BitmapBuffer> RemoteBitmapClient::TakeBitmap(int64_t id) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if ((*it)->Id() != id) continue;
    // The frame shares the placeholder, so the erase below does not destroy it and no release goes
    // out yet.
    BitmapBuffer frame(*it);
    frame.SetColorSpace((*it)->ColorSpace());
    pending_.erase(it);
    return frame;
  }
  return std::nullopt;
}

void RemoteBitmapClient::LogRefusedRun() {
  if (const uint64_t refused = refused_.End()) {
    log_->Log(Logger::Error, "Refused {} remote bitmap announcements in a row", refused);
  }
}

void RemoteBitmapClient::SendRelease(int64_t id) {
  graphics::remote::RemoteBitmapClientMesg message;
  message.mutable_release_bitmap()->set_id(id);
  outgoingMessage(message);
}

}  // namespace zarn
