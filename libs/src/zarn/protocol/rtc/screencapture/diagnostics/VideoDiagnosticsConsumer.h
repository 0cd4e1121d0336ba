#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/graphics/VideoDiagnosticsFrameSink.h"
#include "zarn/protocol/messages/BulkTransfer.h"
#include "zarn/protocol/messages/session_info.pb.h"
#include "zarn/protocol/rtc/session/BulkTransferConsumeSession.h"
#include "zarn/protocol/rtc/session/BulkTransferConsumerService.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

class RtcControl;

// Turns video diagnostics into files of one owner-only directory per attachment: the frames
// the viewer publishes are fetched over the bulk transfer as "{order:02}_{stage}-{format}.raw"
// with "manifest_host.txt"; when the viewer asks for frame tracing, this process's own traced
// frames are collected for 2 s and written as "{stage:02}_client_{name}-{format}.raw" with
// "manifest_local.txt". The directory stays after the session. Everything the consumer writes
// counts against the session's bulk transfer byte limit. Runs on the control's runner.
class VideoDiagnosticsConsumer : public RtcControlExtension {
 public:
  static constexpr const char* kHostManifest = "manifest_host.txt";
  static constexpr const char* kLocalManifest = "manifest_local.txt";

  // `manager` (not owned, may be null) outlives the consumer.
  VideoDiagnosticsConsumer(const std::shared_ptr<Logger::LogComponent>& sessionLog,
                           std::shared_ptr<BulkTransferConsumerService> service,
                           BulkTransferSessionManager* manager);
  ~VideoDiagnosticsConsumer() override;
  VideoDiagnosticsConsumer(const VideoDiagnosticsConsumer&) = delete;
  VideoDiagnosticsConsumer& operator=(const VideoDiagnosticsConsumer&) = delete;

  // Stops a collection, drops the connections, the directory and the sink; with a control,
  // makes a new sink on its runner and listens to the viewer's batches and tracing requests.
  void SetControl(std::shared_ptr<RtcControl> control) override;
  // Ends local collection: the sink leaves the frame tracer and is disarmed.
  void Stop();

  void OnPublish(const rtcproto::BulkTransferMesg_ResourcePublisher_Publish& publish);
  // A frame-tracing request registers the sink with the frame tracer and arms it, the request's
  // text as trace id; ignored while a collection runs.
  void OnDiagnostics(const rtcproto::DiagnosticsMesg& message);
  void SaveClientFrames(const std::string& traceId, std::vector<FrameTraceEntry> entries);
  // Writes the manifest of the frames that carry a resource; refused, with an ERROR line, for an
  // empty directory.
  void WriteHostManifest(const std::string& directory, const std::string& fileName,
                         const rtcproto::BulkTransferMesg_DiagnosticFrames& batch);

  const std::string& OutputDirectory() const { return output_directory_; }
  const std::shared_ptr<VideoDiagnosticsFrameSink>& GetSink() const { return sink_; }
  uint64_t RegisteredSessionId() const { return session_id_; }

  // "{:02d}_{}-{}.raw" of a viewer's frame.
  static std::string PeerFileName(const rtcproto::BulkTransferMesg_DiagnosticFrames_Frame& frame);

 private:
  // Makes the consumer's directory when it has none; false when none could be made.
  bool EnsureOutputDirectory();
  // Counts `bytes` against the byte limit; false, counting nothing, when they do not fit.
  bool ReserveBytes(uint64_t bytes);

  std::shared_ptr<Logger::LogComponent> log_;  // "viddiag-con"
  std::shared_ptr<BulkTransferConsumerService> service_;
  std::shared_ptr<RtcControl> control_;
  SignalConnections connections_{nullptr, "viddiag-con"};
  BulkTransferSessionManager* manager_;
  std::shared_ptr<BulkTransferBudget> budget_;
  std::string output_directory_;
  uint64_t session_id_ = 0;
  // The latest session when there is no manager to hold it.
  std::shared_ptr<BulkTransferConsumeSession> unmanaged_session_;
  std::shared_ptr<VideoDiagnosticsFrameSink> sink_;
};

}  // namespace zarn
