/*
 * Reacts to three signals of the control hub and switches on the filters of stream_. ZSTD is added
 * to the host's PeerInfo before it goes out, the viewer's PeerInfo starts the compressor, and the
 * viewer's CompressionStart starts the decompressor. Both filters need a consumer on the stream,
 * so SetSession has to come before either message; a breach of the protocol ends in
 * FailCompression.
 */
#include "zarn/protocol/rtc/session/RtcCompress.h"

#include "zarn/ipc/CompressZSTD.h"
#include "zarn/protocol/messages/SessionInfo.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

namespace {
using Slot = SignalConnections;
constexpr int kZstd = rtcproto::CompressionStart::ZSTD;
}  // namespace

RtcCompress::RtcCompress(const std::shared_ptr<Logger::LogComponent>& parent)
    : log_(parent->CreateChild("rtc_compress")), connections_(nullptr, "rtc_compress") {}

RtcCompress::~RtcCompress() = default;

void RtcCompress::SetControl(std::shared_ptr<RtcControl> control) {
  // The old control's slots go first, so a control that has been replaced no longer reaches this
  // object.
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  if (!control_) return;
  connections_.SetRunner(control_->GetRunner());
  connections_.Add(control_->OnBeforeSendPeerInfo.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](rtcproto::PeerInfoMesg& info) { AddSupportedTypes(info); })));
  connections_.Add(control_->OnPeerInfo.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::PeerInfoMesg& info) { OnPeerInfo(info); })));
  connections_.Add(control_->OnCompressionStart.connect(Slot::SameThreadWithLifetimeCheck(
      connections_,
      [this](const rtcproto::CompressionStart& start) { OnCompressionStart(start); })));
}

void RtcCompress::AddSupportedTypes(rtcproto::PeerInfoMesg& info) {
  info.add_compression_types(rtcproto::CompressionStart::ZSTD);
  for (int type : info.compression_types()) log_->Log(Logger::Debug, "Added type: {}", type);
}

void RtcCompress::OnPeerInfo(const rtcproto::PeerInfoMesg& info) {
  // Before a session is attached the viewer's PeerInfo is passed over without an error; a
  // CompressionStart at that point ends the session instead.
  if (!stream_.HasConsumer()) return;
  if (stream_.HasCompressor()) {
    FailCompression("Trying to change compression type");
    return;
  }
  if (log_->IsEnabled(Logger::Debug)) {
    if (info.compression_types().empty())
      log_->Log(Logger::Debug, "No compression types supported by peer");
    for (int type : info.compression_types())
      log_->Log(Logger::Debug, "Peer supports type: {}", type);
  }
  // A type listed twice starts the compressor once.
  if (!ChooseCompression(info)) return;
  log_->Log(Logger::Info, "Starting compressor: {}", kZstd);
  rtcproto::ControlPeer start;
  start.mutable_compression_start()->set_type(rtcproto::CompressionStart::ZSTD);
  // The order matters: with the compressor installed first, the message that announces compression
  // would itself be compressed, and the viewer could not read it.
  if (control_) control_->SendPeerMessage(start, true);
  stream_.SetCompressor(std::make_shared<CompressZSTD>(log_));
}

void RtcCompress::OnCompressionStart(const rtcproto::CompressionStart& start) {
  if (!stream_.HasConsumer() || !IsKnownCompressionStart(start)) {
    FailCompression("Unknown compression type");
    return;
  }
  log_->Log(Logger::Info, "Starting decompressor: {}", kZstd);
  stream_.SetDecompressor(std::make_shared<DecompressZSTD>(log_));
}

void RtcCompress::FailCompression(const std::string& reason) {
  if (!control_) return;
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::UnknownCompressionMethod);
  error.set_text("Unknown compression method");
  // The copy holds the control until ForceDisconnect returns, even if a subscriber calls
  // SetControl on the way.
  auto control = control_;
  control->ForceDisconnect(error, reason);
}

}  // namespace zarn
