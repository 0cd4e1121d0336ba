#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/messages/BulkTransfer.h"
#include "zarn/protocol/rtc/session/BulkTransferDataWriter.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

class RtcControl;

// The host's end of the bulk transfer exchange for one session: keeps the resources the viewer
// published (at most 128), fetches the ones its users ask for chunk by chunk into a data writer,
// refilling the pipeline only as chunks are stored, and ends every transfer with a Done. It
// answers the viewer nothing else; failures reach the viewer only as a Done.
//
// Everything runs on the attached control's runner: the control's signals arrive there, the
// writer's reports are posted there, and StartConsuming/ReleaseResource are called there.
class BulkTransferConsumerService : public RtcControlExtension {
 public:
  explicit BulkTransferConsumerService(const std::shared_ptr<Logger::LogComponent>& logger);
  ~BulkTransferConsumerService() override;

  // Attaches to a control (empty detaches), dropping every registration and transfer silently.
  void SetControl(std::shared_ptr<RtcControl> control) override;

  // Fetches a registered resource into `writer` with at most `pipelineDepth` (clamped to 1..16)
  // requests in flight. Refused with an ERROR line for an unknown or already consumed id.
  void StartConsuming(const std::string& resourceId, std::shared_ptr<BulkTransferDataWriter> writer,
                      unsigned pipelineDepth);
  // Ends the registration and sends Done; a transfer of the id in progress goes on.
  void ReleaseResource(const std::string& resourceId);

  signals::signal<void(const rtcproto::BulkTransferMesg_ResourcePublisher_Publish&)>
      ResourcesPublished;
  signals::signal<void(const std::string& resourceId, const std::string& reason)> ResourceWithdrawn;
  signals::signal<void(const std::string& resourceId, uint64_t received, uint64_t size)>
      ResourceProgress;
  signals::signal<void(const std::string& resourceId, uint64_t received)> ResourceCompleted;
  signals::signal<void(const std::string& resourceId, const std::string& message)> ResourceFailed;

  size_t PublishedCount() const { return published_.size(); }

 private:
  struct ConsumedResource {
    ConsumedResource(std::string id, uint64_t size, int depth,
                     std::shared_ptr<BulkTransferDataWriter> w, ThreadRunner* runner)
        : plan(std::move(id), size, depth),
          writer(std::move(w)),
          connections(std::make_unique<SignalConnections>(runner, "bt_con_dc")) {}
    BulkChunkPlanner plan;
    std::shared_ptr<BulkTransferDataWriter> writer;
    std::unique_ptr<SignalConnections> connections;
  };

  void HandleBulkTransfer(const rtcproto::BulkTransferMesg& message);
  void HandlePublish(const rtcproto::BulkTransferMesg_ResourcePublisher_Publish& publish);
  void HandleChunkResponse(
      const rtcproto::BulkTransferMesg_ResourcePublisher_ChunkResponse& response);
  void RequestChunks(ConsumedResource& entry);
  void OnWriterCompleted(const std::string& resourceId);
  void OnWriterFailed(const std::string& resourceId, const std::string& message);
  void AbortTransfer(const std::string& resourceId, const std::string& reason);
  void RemoveConsumed(const std::string& resourceId);
  void DropAll();
  void SendBulkTransfer(const rtcproto::BulkTransferMesg& message);

  std::shared_ptr<Logger::LogComponent> logger_;
  std::shared_ptr<RtcControl> control_;
  SignalConnections connections_{nullptr, "bt_con"};
  std::map<std::string, BulkResource, std::less<>> published_;
  std::set<std::string, std::less<>> published_ids_;  // the registry's keys, for the batch check
  std::map<std::string, ConsumedResource, std::less<>> consumed_;
};

}  // namespace zarn
