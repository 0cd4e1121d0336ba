#pragma once

#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/messages/session_info.pb.h"
#include "zarn/protocol/rtc/session/FilteringIOStream.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// Negotiates zstd compression of the control stream with the viewer, each direction on its own,
// and owns the filtering stream that applies it. The host offers ZSTD in its PeerInfo; when the
// viewer's PeerInfo lists ZSTD the host sends CompressionStart {ZSTD} (uncompressed) and
// compresses every later message; when the viewer sends its CompressionStart {ZSTD}, every byte
// after it is decompressed. A PeerInfo after compression started, or a CompressionStart for any
// other method, ends the session with UnknownCompressionMethod. Runs on the control's thread.
class RtcCompress : public RtcControlExtension {
 public:
  explicit RtcCompress(const std::shared_ptr<Logger::LogComponent>& parent);
  ~RtcCompress() override;

  // Started filters stay as they are.
  void SetControl(std::shared_ptr<RtcControl> control) override;
  // The consumer of the filtering stream (the session, not owned).
  void SetSession(ByteStreamIOInterface* session) { stream_.SetConsumer(session); }
  FilteringIOStream& GetStream() { return stream_; }

  void AddSupportedTypes(rtcproto::PeerInfoMesg& info);
  void OnPeerInfo(const rtcproto::PeerInfoMesg& info);
  void OnCompressionStart(const rtcproto::CompressionStart& start);
  void FailCompression(const std::string& reason);

 private:
  std::shared_ptr<Logger::LogComponent> log_;  // "rtc_compress"
  std::shared_ptr<RtcControl> control_;
  FilteringIOStream stream_;
  SignalConnections connections_;
};

}  // namespace zarn
