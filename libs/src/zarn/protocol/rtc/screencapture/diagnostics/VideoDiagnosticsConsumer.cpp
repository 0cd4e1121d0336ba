/*
 * Saves two sets of video frames, each with a text manifest: those the peer publishes over bulk
 * transfer and those traced in this process. SetControl connects the signals that drive
 * everything: a published batch goes to OnPublish, which builds a fetch session, and a tracing
 * request goes to OnDiagnostics, which arms the sink whose FramesCollected signal later leads to
 * SaveClientFrames. Both paths write into output_directory_, created on first need and forgotten
 * at the next SetControl, and both draw on budget_. Nothing is connected until SetControl has been
 * given a control.
 */
#include "zarn/protocol/rtc/screencapture/diagnostics/VideoDiagnosticsConsumer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "zarn/base/FileSystem.h"
#include "zarn/graphics/FrameTracer.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

namespace {

using Slot = SignalConnections;

constexpr TimeVal kStallTimeout = TimeVal::FromSeconds(30);
constexpr uint32_t kPipelineDepth = 2;

// The stage goes into the text as the peer sent it, while the file name passed in holds the
// sanitized form, so the manifest keeps the exact stage name. The pixel format is a raw number
// from the message; a value such as 99 is printed as "Unknown".
std::string HostManifestBlock(const std::string& fileName,
                              const rtcproto::BulkTransferMesg_DiagnosticFrames_Frame& frame) {
  std::string block = fmt::format(
      "file: {}\n  stage: {}\n  pipeline_order: {}\n  size: {}x{}\n  pixel_format: {}\n", fileName,
      frame.stage(), frame.pipeline_order(), frame.width(), frame.height(),
      PixelFormatToString(static_cast<PixelFormat>(frame.pixel_format())));
  if (!frame.colorspace().empty()) block += fmt::format("  colorspace: {}\n", frame.colorspace());
  // The extra newline leaves a blank line after each block, so blocks can simply be appended to
  // one another.
  return block + "\n";
}

// Has the same layout as the host block, with the "client_" prefix marking the origin and the
// numeric trace stage standing in for the pipeline order. The size is that of the visible
// rectangle, not of the whole storage.
std::string LocalManifestBlock(const std::string& fileName, const FrameTraceEntry& entry) {
  const BitmapBuffer& frame = entry.frame;
  const Rect& visible = frame.GetVisibleRect();
  std::string block = fmt::format(
      "file: {}\n  stage: client_{}\n  pipeline_order: {}\n  size: {}x{}\n  pixel_format: {}\n",
      fileName, entry.name, static_cast<int32_t>(entry.stage), visible.width, visible.height,
      PixelFormatToString(frame.GetPixelFormat()));
  if (const auto& colorSpace = frame.GetColorSpace()) {
    block += fmt::format("  colorspace: {}\n", colorspace::ColorSpaceInfoToString(*colorSpace));
  }
  return block + "\n";
}

std::string ClientFileName(const FrameTraceEntry& entry) {
  const Rect& visible = entry.frame.GetVisibleRect();
  // Negative visible dimensions are clamped to 0 before the cast, which would otherwise turn -1
  // into 4294967295 in the name. A 4x2 BGRA entry "capture-0" of stage 0 gives
  // "00_client_capture-0-bgra_4x2.raw".
  return fmt::format("{:02d}_client_{}-{}.raw", static_cast<int32_t>(entry.stage),
                     SanitizeFileName(entry.name),
                     FormatPixelFormatName(static_cast<int32_t>(entry.frame.GetPixelFormat()),
                                           static_cast<uint32_t>(std::max(0, visible.width)),
                                           static_cast<uint32_t>(std::max(0, visible.height))));
}

}  // namespace

VideoDiagnosticsConsumer::VideoDiagnosticsConsumer(
    const std::shared_ptr<Logger::LogComponent>& sessionLog,
    std::shared_ptr<BulkTransferConsumerService> service, BulkTransferSessionManager* manager)
    : log_(sessionLog->CreateChild("viddiag-con")),
      service_(std::move(service)),
      manager_(manager),
      // One budget for the viewer's batches and this process's frames: they share a directory.
      budget_(manager ? manager->Budget() : std::make_shared<BulkTransferBudget>()) {}

// The slots capture `this`, so they are disconnected before any member goes away. Unregistering
// keeps the manager from holding a session whose consumer is gone.
VideoDiagnosticsConsumer::~VideoDiagnosticsConsumer() {
  Stop();
  connections_.DisconnectAll(false);
  if (manager_ && session_id_ != 0) manager_->UnregisterSession(session_id_);
}

// OnPublish names the fetched files with this and WriteHostManifest lists them with it, so the two
// agree. The stage is sanitized because it comes from the peer and may hold path separators: order
// 3, stage "encode", NV12 at 4x2 gives "03_encode-nv12_4x2.raw".
std::string VideoDiagnosticsConsumer::PeerFileName(
    const rtcproto::BulkTransferMesg_DiagnosticFrames_Frame& frame) {
  return fmt::format("{:02d}_{}-{}.raw", frame.pipeline_order(), SanitizeFileName(frame.stage()),
                     FormatPixelFormatName(static_cast<int32_t>(frame.pixel_format()),
                                           frame.width(), frame.height()));
}

void VideoDiagnosticsConsumer::SetControl(std::shared_ptr<RtcControl> control) {
  // Must come before sink_ is reset, because Stop needs the pointer to take the old sink out of
  // the frame tracer.
  Stop();
  connections_.DisconnectAll(false);
  output_directory_.clear();
  sink_.reset();
  control_ = std::move(control);
  if (!control_) return;
  ThreadRunner* runner = control_->GetRunner();
  connections_.SetRunner(runner);
  sink_ = std::make_shared<VideoDiagnosticsFrameSink>(log_, runner);
  connections_.Add(sink_->FramesCollected.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& traceId, std::vector<FrameTraceEntry> entries) {
        SaveClientFrames(traceId, std::move(entries));
      })));
  // Without a service the peer's batches are not listened to, but tracing requests still work.
  if (service_) {
    connections_.Add(service_->ResourcesPublished.connect(Slot::SameThreadWithLifetimeCheck(
        connections_,
        [this](const rtcproto::BulkTransferMesg_ResourcePublisher_Publish& p) { OnPublish(p); })));
  }
  connections_.Add(control_->OnDiagnostics.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::DiagnosticsMesg& m) { OnDiagnostics(m); })));
}

void VideoDiagnosticsConsumer::Stop() {
  // There is no sink before the first SetControl or after a null control, so Stop may be called at
  // any time and more than once.
  if (!sink_) return;
  FrameTracer::Instance().RemoveSink(sink_);
  sink_->Disarm();
}

bool VideoDiagnosticsConsumer::EnsureOutputDirectory() {
  // Reusing the directory is what puts the peer's files and the client's files side by side.
  if (!output_directory_.empty()) return true;
  TempDirectory directory;
  if (!directory.CreateWithPrefix("viddiag")) return false;
  // Kept after the session: the files are there to be looked at later.
  output_directory_ = directory.Release();
  log_->Log(Logger::Info, "Diagnostics output directory: {}", output_directory_);
  return true;
}

bool VideoDiagnosticsConsumer::ReserveBytes(uint64_t bytes) {
  // The subtraction is clamped so that it cannot wrap when more than maxBytes has already been
  // started. With a limit of 48 and 8 started, 32 bytes fit and leave 8; a further 32 are refused.
  if (bytes > budget_->maxBytes - std::min(budget_->started, budget_->maxBytes)) return false;
  budget_->started += bytes;
  return true;
}

void VideoDiagnosticsConsumer::OnDiagnostics(const rtcproto::DiagnosticsMesg& message) {
  if (!message.has_frame_tracing() || !sink_) return;
  if (!EnsureOutputDirectory()) {
    log_->Log(Logger::Error, "No output directory for client frames");
    return;
  }
  // Arm refuses while a collection runs, so a repeated request returns here and the sink is not
  // added to the tracer a second time.
  if (!sink_->Arm(message.frame_tracing().text())) return;
  FrameTracer::Instance().AddSink(sink_);
}

void VideoDiagnosticsConsumer::OnPublish(
    const rtcproto::BulkTransferMesg_ResourcePublisher_Publish& publish) {
  if (!publish.has_diagnostic_frames() || !control_ || !service_) return;
  const auto& batch = publish.diagnostic_frames();
  // A failure is not final here: the session is then given an empty path and may make a directory
  // of its own.
  EnsureOutputDirectory();
  auto session = std::make_shared<BulkTransferConsumeSession>(
      log_, control_->GetRunner(), publish, service_,
      BulkTransferConsumeSession::Config{kStallTimeout, kPipelineDepth, budget_->maxBytes},
      output_directory_);
  for (const auto& frame : batch.frames()) {
    // WriteHostManifest skips the same frames, which keeps the manifest in step with the resources
    // requested.
    if (!frame.has_resource()) continue;
    session->AddResource(frame.resource(), PeerFileName(frame));
  }
  // Returning before any registration leaves an earlier session and its id untouched.
  if (session->GetItems().empty()) {
    log_->Log(Logger::Error, "No valid resources in diagnostics batch");
    return;
  }
  // The session wrote into a directory of its own when the consumer had none: the manifest
  // and later frames go with it.
  if (output_directory_.empty()) output_directory_ = session->OutputDirectory();
  // Has to precede StartNext, so that the first resource is already counted in the budget shared
  // with the client frames.
  session->ShareBudget(budget_);
  if (manager_) {
    // One session at most stays registered for this consumer: the earlier one leaves before the
    // new one enters.
    if (session_id_ != 0) manager_->UnregisterSession(session_id_);
    manager_->RegisterSession(session);
    session_id_ = session->Id();
  }
  // With a manager its registration holds the session; otherwise this pointer does, and it
  // replaces the previous batch's session.
  unmanaged_session_ = manager_ ? nullptr : session;
  const int state = session->GetState();
  if (state != BulkTransferConsumeSession::Completed &&
      state != BulkTransferConsumeSession::Failed) {
    session->StartNext();  // fails the session, with its own ERROR line, without a directory
    // A directory that is still empty after StartNext means the start failed, and control falls
    // through to the cleanup below, which undoes the registration just made.
    if (!session->OutputDirectory().empty()) {
      WriteHostManifest(session->OutputDirectory(), kHostManifest, batch);
      return;
    }
  }
  log_->Log(Logger::Error, "Failed to start diagnostics session");
  if (manager_ && session_id_ != 0) manager_->UnregisterSession(session_id_);
  session_id_ = 0;
  unmanaged_session_.reset();
}

void VideoDiagnosticsConsumer::WriteHostManifest(
    const std::string& directory, const std::string& fileName,
    const rtcproto::BulkTransferMesg_DiagnosticFrames& batch) {
  // An empty directory joined with the name would put the manifest at the root.
  if (directory.empty()) {
    log_->Log(Logger::Error, "No output directory for manifest {}", fileName);
    return;
  }
  std::string text;
  size_t count = 0;
  for (const auto& frame : batch.frames()) {
    if (!frame.has_resource()) continue;
    ++count;
    text += HostManifestBlock(PeerFileName(frame), frame);
  }
  const std::string path = PathJoin(directory, fileName);
  // Truncation means that a later batch in the same directory replaces the manifest instead of
  // adding to it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    log_->Log(Logger::Warn, "Failed to write manifest to {}", path);
    return;
  }
  out << text;
  // Flushing pushes buffered text out now, so that a write error shows in the stream state tested
  // next.
  out.flush();
  if (!out) log_->Log(Logger::Warn, "Error writing manifest to {}", path);
  log_->Log(Logger::Info, "Wrote manifest with {} entries to {}", count, path);
}

void VideoDiagnosticsConsumer::SaveClientFrames(const std::string& /*traceId*/,
                                                std::vector<FrameTraceEntry> entries) {
  if (output_directory_.empty()) return;
  log_->Log(Logger::Info, "Saving {} client-side frames to {}", entries.size(), output_directory_);
  std::string manifest;
  for (const FrameTraceEntry& entry : entries) {
    const std::string fileName = ClientFileName(entry);
    const std::string path = PathJoin(output_directory_, fileName);
    const std::shared_ptr<BitmapStorageInterface>& storage = entry.frame.GetStorage();
    // The budget is charged for the full storage, not the visible rectangle used in the name. An
    // entry without storage counts as 0 bytes, which fits under any limit.
    const uint64_t size =
        storage ? BitmapBuffer::RawDumpSize(storage->GetPixelFormat(), storage->GetSize()) : 0;
    if (!ReserveBytes(size)) {
      log_->Log(Logger::Error,
                "Client frame {} of {} bytes exceeds the session's limit of {} bytes", entry.name,
                size, budget_->maxBytes);
      // A refused frame gets neither a file nor a manifest block, but the loop goes on, since a
      // smaller frame after it may still fit.
      continue;
    }
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
      BitmapBuffer::DumpRaw(entry.frame, file);
      std::fclose(file);
    }
    log_->Log(Logger::Info, "Wrote client frame {} to {}", entry.name, path);
    manifest += LocalManifestBlock(fileName, entry);
  }
  std::ofstream out(PathJoin(output_directory_, kLocalManifest),
                    std::ios::binary | std::ios::trunc);
  if (out.is_open()) out << manifest;
  // Ends the collection once its frames are handled, so that a later tracing request can arm the
  // sink again.
  Stop();
}

}  // namespace zarn
