#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"

namespace zarn {

RemoteEncoderFactory_Client::RemoteEncoderFactory_Client(
    std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner)
    : logger_(std::move(logger)), runner_(runner) {}

RemoteEncoderFactory_Client::~RemoteEncoderFactory_Client() = default;

// Until the desktop proxy's encoders are reachable, no remote encoder is offered and the
// session falls back to its local encoders.
std::unique_ptr<RtcVideoEncoderInterface> RemoteEncoderFactory_Client::Create(const std::string&) {
  return nullptr;
}

void RemoteEncoderFactory_Client::HandleServerMessage(const rtcproto::RemoteEncoderServerMesg&) {}

void RemoteEncoderFactory_Client::ReplayEncoders() {}

}  // namespace zarn
