/*
 * Runs the real encoders for the client factory, each on a thread of its own. HandleClientMessage
 * finds the worker by its encoder number and posts the call to that worker's thread; the encoder's
 * signals are carried back to the factory's runner, which updates the frame count and sends the
 * answer through SendServerMesg. The worker map and the frame counts have no lock, so client
 * messages must be handled on that same runner. A frame counts as in flight until its result, drop
 * or error has come back, and a worker takes two at a time.
 */
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Server.h"

#include <utility>

#include <fmt/format.h>

#include "win32/Com.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/base/ThreadPriority.h"
#include "zarn/graphics/FrameTracer.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {

namespace {

using SC = SignalConnections;

// What Encode answers when the frame produced no output at this moment.
constexpr ZRTC_Video_ErrorCode kNoOutputNow = ZRTC_NO_OUTPUT;
// Sent for a frame of an encoder that does not exist here (its creation failed, or this desktop
// proxy never heard of it): the client's encoder then fails its next Encode, so that the router
// moves on instead of waiting for results that never come.
constexpr ZRTC_Video_ErrorCode kNoEncoder = ZRTC_UNINITIALIZED;
// The drop reason of a frame refused because its encoder already has two in flight.
constexpr ZRTC_DropReason kQueueFull = 1;
// Counted from the moment a frame is posted until its result is handled on the factory's runner,
// so it covers waiting frames as well as the one being encoded.
constexpr int64_t kMaxFramesInFlight = 2;

}  // namespace

// The runner goes first: ending it joins the thread, so no posted call can still be using the
// encoder. For the same reason this must not run on the worker's own thread.
RemoteEncoderFactory_Server::RemoteEncoderWorker::~RemoteEncoderWorker() {
  runner.reset();
  encoder.reset();
}

RemoteEncoderFactory_Server::RemoteEncoderFactory_Server(
    const LogComponentPtr& logger, ThreadRunner* runner,
    std::shared_ptr<RemoteBitmapServer> bitmapServer)
    : logger_(logger->CreateChild("renc_server")),
      bitmapServer_(std::move(bitmapServer)),
      connections_(runner, "refs") {
  // The VP8 encoders size their threads by the cores left idle since the last measurement. This
  // process is new with each connection: without a measurement started here, its first encoder
  // would find none and take every core's count, however loaded the host is.
  CPUInfo::GetIdleCoreCount();
}

RemoteEncoderFactory_Server::~RemoteEncoderFactory_Server() {
  // The numbers are copied first because DestroyWorker erases from the map, which would invalidate
  // the iterator of a loop over it.
  std::vector<int32_t> numbers;
  for (const auto& [encid, worker] : workers_) numbers.push_back(encid);
  for (int32_t encid : numbers) DestroyWorker(encid);
  connections_.DisconnectAll(false);
}

void RemoteEncoderFactory_Server::SetCollections(
    std::vector<std::shared_ptr<RtcVideoEncoderCollection>> collections) {
  // Order is priority: OnCreateEncoder takes the first collection that can create the id. Existing
  // encoders are not affected.
  collections_ = std::move(collections);
}

void RemoteEncoderFactory_Server::SetControl(std::shared_ptr<RtcControl> control) {
  // Reaches only encoders created after this call.
  control_ = std::move(control);
}

void RemoteEncoderFactory_Server::HandleClientMessage(
    const rtcproto::RemoteEncoderClientMesg& message) {
  // Each part is checked on its own, and creation comes before initialisation and encoding, so one
  // message holding several parts would still be handled in a workable order.
  if (message.has_create_encoder()) OnCreateEncoder(message.create_encoder());
  if (message.has_init_encoder()) OnInitEncoder(message.init_encoder());
  if (message.has_encode_frame()) OnEncodeFrame(message.encode_frame());
  if (message.has_release_encoder()) OnReleaseEncoder(message.release_encoder());
  if (message.has_destroy_encoder()) DestroyWorker(message.destroy_encoder().encid());
  if (message.has_on_set_rates()) OnSetRates(message.on_set_rates());
  if (message.has_on_packet_loss_rate_update())
    OnPacketLossRateUpdate(message.on_packet_loss_rate_update());
  if (message.has_on_rtt_update()) OnRttUpdate(message.on_rtt_update());
  if (message.has_on_loss_notification()) OnLossNotification(message.on_loss_notification());
}

// Gives -1 for an unknown encoder, to tell it from one with nothing in flight.
int64_t RemoteEncoderFactory_Server::FramesInQueue(int32_t encid) const {
  auto it = workers_.find(encid);
  return it == workers_.end() ? -1 : it->second->framesInQueue;
}

std::shared_ptr<RemoteEncoderFactory_Server::RemoteEncoderWorker>
RemoteEncoderFactory_Server::FindWorker(int32_t encid) const {
  auto it = workers_.find(encid);
  if (it == workers_.end()) {
    logger_->Log(Logger::Error, "Encoder not found: {}", encid);
    return nullptr;
  }
  return it->second;
}

void RemoteEncoderFactory_Server::Post(const std::shared_ptr<RemoteEncoderWorker>& worker,
                                       std::function<void(RemoteEncoderWorker&)> call) {
  // The queued call holds a reference, so the worker outlives its removal from the map. The calls
  // check the encoder pointer because the destroy task resets it on this same thread.
  worker->runner->RunAsync([worker, call = std::move(call)] { call(*worker); });
}

void RemoteEncoderFactory_Server::OnCreateEncoder(
    const rtcproto::RemoteEncoderClient_CreateEncoderMesg& message) {
  const int32_t encid = message.encid();
  // The existing encoder is kept, with its state and its frames; a repeated creation, as a replay
  // may cause, changes nothing.
  if (workers_.count(encid) != 0) {
    logger_->Log(Logger::Error, "Encoder already exists: {}", encid);
    return;
  }
  const std::string& id = message.encoder_id();
  std::unique_ptr<RtcVideoEncoderInterface> encoder;
  for (const auto& collection : collections_) {
    encoder = collection->Create(id);
    if (encoder) break;
  }
  if (!encoder) {
    logger_->Log(Logger::Error, "Failed to create encoder: {}", id);
    SendEncoderError(encid, kNoEncoder);
    return;
  }
  auto worker = std::make_shared<RemoteEncoderWorker>();
  worker->runner = ThreadRunnerStdThread::Create(fmt::format("remote_encoder {}", id),
                                                 ThreadPriority::AboveNormal);
  // Control and runner are set before any call is posted, so the encoder has both when its first
  // InitEncode runs.
  encoder->SetControl(control_);
  encoder->SetRunner(worker->runner.get());
  RtcVideoEncoderInterface* raw = encoder.get();
  worker->encoder = std::move(encoder);
  // COM is set up per thread, so this must be the first task on the encoder's thread.
  // DestroyWorker queues the matching CoUninitialize.
  worker->runner->RunAsync([] { win32::CoInitializeEx(nullptr, win32::COINIT_MULTITHREADED); });
  workers_.emplace(encid, worker);

  // The encoder may raise its signals on its own thread; these connections move them to the
  // factory's runner, where the counts are kept. They capture the number, so a result that arrives
  // after the encoder was destroyed finds no worker.
  connections_.Add(raw->OnEncodedFrame.connect(SC::AsyncWithLifetimeCheck(
      connections_, [this, encid](const RtcVideoEncoderInterface::RtcEncodedFrame& frame) {
        OnEncodeDone(encid, frame);
      })));
  connections_.Add(raw->OnFrameDropped.connect(SC::AsyncWithLifetimeCheck(
      connections_, [this, encid](ZRTC_DropReason reason) { OnFrameDropped(encid, reason); })));
  connections_.Add(raw->OnEncoderError.connect(SC::AsyncWithLifetimeCheck(
      connections_, [this, encid](ZRTC_Video_ErrorCode error) { OnEncoderError(encid, error); })));
}

void RemoteEncoderFactory_Server::OnInitEncoder(
    const rtcproto::RemoteEncoderClient_InitEncoderMesg& message) {
  auto worker = FindWorker(message.encid());
  if (!worker) return;
  logger_->Log(Logger::Debug, "OnInitEncoder: encid:{}", message.encid());
  auto info = RecordFromBytes<ZRTC_VideoEncoderInitInfo>(message.init_info());
  if (!info) {
    logger_->Log(Logger::Error, "Bad video encoder init info size");
    return;
  }
  // Captures copies of the record and the logger but not the factory, which may be gone by the
  // time this runs on the other thread.
  Post(worker, [info = *info, log = logger_](RemoteEncoderWorker& w) {
    if (!w.encoder) return;
    const ZRTC_Video_ErrorCode result = w.encoder->InitEncode(info);
    if (result != 0) log->Log(Logger::Error, "Could not initialize encoder: {}", result);
  });
}

void RemoteEncoderFactory_Server::OnEncodeFrame(
    const rtcproto::RemoteEncoderClient_EncodeFrameMesg& message) {
  TraceInstant(TraceCategory::Encode, "remote-incoming");
  const int32_t encid = message.encid();
  auto worker = FindWorker(encid);
  if (!worker) {
    SendEncoderError(encid, kNoEncoder);
    return;
  }
  std::optional<BitmapBuffer> bitmap =
      bitmapServer_ ? bitmapServer_->GetBitmap(message.bitmap_id()) : std::nullopt;
  if (!bitmap) {
    // The frame is gone (released, or pushed out of the table): the library hears of it as a
    // dropped frame rather than waiting for it.
    logger_->Log(Logger::Error, "Bitmap not found: {}", message.bitmap_id());
    // Sent directly rather than through the encoder's drop signal: the frame has not been counted
    // yet, and the signal's handler would lower the count for it.
    SendFrameDropped(encid, kQueueFull);
    return;
  }
  RtcVideoEncoderInterface::RtcEncodeInfo info;
  info.bitmap = std::move(*bitmap);
  info.keyFrameRequested = message.key_frame();
  if (FrameTracer::HasSinks())
    FrameTracer::Instance().Trace(FrameTraceStage::EncodeInput, info.bitmap, {});
  auto record = RecordFromBytes<ZRTC_EncodeInfo>(message.encode_info());
  if (!record) {
    logger_->Log(Logger::Error, "Bad encode info size");
    return;
  }
  info.info = *record;
  // Addresses of the other process mean nothing here and must never be followed.
  ClearEncodeInfoAddresses(info.info);
  const int64_t stamp = FrameStampOf(info.info);
  logger_->Log(Logger::Trace, "OnEncodeFrame: encid:{} framestamp:{} queue:{}", encid, stamp,
               worker->framesInQueue);

  // The count goes up even for a frame about to be refused, because its drop lowers it again. With
  // two in flight it becomes 3, the frame is refused, and OnFrameDropped brings it back to 2.
  if (++worker->framesInQueue <= kMaxFramesInFlight) {
    Post(worker, [info = std::move(info)](RemoteEncoderWorker& w) {
      if (!w.encoder) return;
      const ZRTC_Video_ErrorCode result = w.encoder->Encode(info);
      // Raised as the encoder's own error, so it takes the usual way back: the count is lowered
      // and the client is told. On 0 or "no output now" the frame stays counted until the encoder
      // signals its result.
      if (result != 0 && result != kNoOutputNow) w.encoder->OnEncoderError(result);
    });
    return;
  }
  TraceInstant(TraceCategory::Encode, "remote-overflow");
  logger_->Log(Logger::Trace, "Dropping frame - queue too large: encid: {} framestamp:{}", encid,
               stamp);
  // Raised on the encoder so that the connected handler does the counting and sending. The pointer
  // is set here, since a worker still in the map has not had its destroy task queued.
  worker->encoder->OnFrameDropped(kQueueFull);
}

void RemoteEncoderFactory_Server::OnReleaseEncoder(
    const rtcproto::RemoteEncoderClient_ReleaseEncoderMesg& message) {
  auto worker = FindWorker(message.encid());
  if (!worker) return;
  logger_->Log(Logger::Debug, "OnReleaseEncoder: encid:{}", message.encid());
  // Queued behind the frames already posted. The count is left alone; only results lower it.
  Post(worker, [](RemoteEncoderWorker& w) {
    if (w.encoder) w.encoder->Release();
  });
}

// Takes the worker out of the map at once and lets it wind down in steps: encoder and COM on the
// worker's thread, then the thread itself from the pool.
void RemoteEncoderFactory_Server::DestroyWorker(int32_t encid) {
  auto worker = FindWorker(encid);
  if (!worker) return;
  logger_->Log(Logger::Debug, "DestroyEncoder: encid:{}", encid);
  // From here on no message or late result can find the worker; calls posted earlier still run
  // before the task below.
  workers_.erase(encid);
  // Fetched before the worker is moved into the task, after which the local pointer is empty.
  ThreadRunnerStdThread* runner = worker->runner.get();
  // The encoder goes on its own thread; the thread itself can only be joined from another one.
  runner->RunAsync([worker = std::move(worker)]() mutable {
    // Before CoUninitialize, so that any COM objects the encoder holds are released while COM is
    // still up on this thread.
    worker->encoder.reset();
    win32::CoUninitialize();
    // The last reference is handed to the pool, where the worker's destructor can join the thread
    // it is leaving here.
    ThreadPool::Get(ThreadPriority::Normal)->RunAsync([worker = std::move(worker)]() mutable {
      worker.reset();
    });
  });
}

void RemoteEncoderFactory_Server::OnSetRates(
    const rtcproto::RemoteEncoderClient_EncoderOnSetRatesMesg& message) {
  auto worker = FindWorker(message.encid());
  if (!worker) return;
  // Any size other than the record's own is refused, and the encoder keeps its present rates.
  auto rates = RecordFromBytes<ZRTC_RateControlParameters>(message.rate_control());
  if (!rates) {
    logger_->Log(Logger::Error, "Bad rate control params size");
    return;
  }
  Post(worker, [rates = *rates](RemoteEncoderWorker& w) {
    if (w.encoder) w.encoder->SetRates(rates);
  });
}

void RemoteEncoderFactory_Server::OnPacketLossRateUpdate(
    const rtcproto::RemoteEncoderClient_EncoderOnPacketLossRateUpdateMesg& message) {
  auto worker = FindWorker(message.encid());
  if (!worker) return;
  // The client widened a float to double, so this cast gives back exactly the value it had.
  const auto rate = static_cast<float>(message.packet_loss_rate());
  Post(worker, [rate](RemoteEncoderWorker& w) {
    if (w.encoder) w.encoder->OnPacketLossRateUpdate(rate);
  });
}

void RemoteEncoderFactory_Server::OnRttUpdate(
    const rtcproto::RemoteEncoderClient_EncoderOnRttUpdateMesg& message) {
  auto worker = FindWorker(message.encid());
  if (!worker) return;
  // The sender kept only the low 32 bits, so 0x80000005 arrives as -2147483643 and stays negative
  // in 64 bits.
  const auto rtt = static_cast<int64_t>(message.rtt());  // sign-extended
  Post(worker, [rtt](RemoteEncoderWorker& w) {
    if (w.encoder) w.encoder->OnRttUpdate(rtt);
  });
}

void RemoteEncoderFactory_Server::OnLossNotification(
    const rtcproto::RemoteEncoderClient_EncoderOnLossNotificationMesg& message) {
  auto worker = FindWorker(message.encid());
  if (!worker) return;
  auto notification = RecordFromBytes<ZRTC_PacketLossNotification>(message.loss_notification());
  if (!notification) {
    logger_->Log(Logger::Error, "Bad packet loss notification size");
    return;
  }
  Post(worker, [notification = *notification](RemoteEncoderWorker& w) {
    if (w.encoder) w.encoder->OnLossNotification(notification);
  });
}

void RemoteEncoderFactory_Server::LowerCount(RemoteEncoderWorker& worker,
                                             const char* belowZeroLine) {
  // An encoder may signal more often than it was given frames. Left at -1, the count would let
  // three frames in instead of two, so it is held at 0.
  if (--worker.framesInQueue < 0) {
    worker.framesInQueue = 0;
    logger_->Log(Logger::Warn, "{}", belowZeroLine);
  }
}

void RemoteEncoderFactory_Server::OnEncodeDone(
    int32_t encid, const RtcVideoEncoderInterface::RtcEncodedFrame& frame) {
  auto it = workers_.find(encid);
  // Not logged as an error: a result can still be queued when its encoder is destroyed.
  if (it == workers_.end()) return;
  TraceInstant(TraceCategory::Encode, "remote-encode-done");
  LowerCount(*it->second, "Frames in queue count dropped below zero on encode done");
  // Works on a copy, since the frame is const, and takes this process's addresses out before the
  // record leaves.
  ZRTC_EncodeInfo echoed = frame.encodeInfo.info;
  ClearEncodeInfoAddresses(echoed);
  logger_->Log(Logger::Trace, "EncodeDone: encid:{}, framestamp:{} queue:{}", encid,
               FrameStampOf(echoed), it->second->framesInQueue);
  rtcproto::RemoteEncoderServerMesg out;
  auto* encoded = out.mutable_on_encoded_frame();
  encoded->set_encid(encid);
  // A frame without data is still sent, with an empty payload, so the client gets an answer for
  // it.
  if (frame.data && frame.data.size() > 0) {
    encoded->set_data(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
  } else {
    encoded->set_data(std::string());
  }
  encoded->set_key_frame(frame.keyFrame);
  // A double holds every 32-bit integer exactly: -1 goes out as 4294967295.0 and the client turns
  // it back into -1.
  encoded->set_qp(static_cast<double>(static_cast<uint32_t>(frame.qp)));
  encoded->mutable_encode_frame()->set_encode_info(RecordBytes(echoed));
  encoded->set_codec_specific_info(RecordBytes(frame.codecSpecificInfo));
  SendServerMesg(out);
}

void RemoteEncoderFactory_Server::OnEncoderError(int32_t encid, ZRTC_Video_ErrorCode error) {
  auto it = workers_.find(encid);
  if (it == workers_.end()) return;
  TraceInstant(TraceCategory::Encode, "remote-error");
  logger_->Log(Logger::Error, "Encoder error: {}", error);
  // An error ends a frame just as a result does, so its place is freed for the next one.
  LowerCount(*it->second, "Frames in queue count dropped below zero on encode error");
  SendEncoderError(encid, error);
}

// Needs no worker, so it can also answer for a number that is unknown here.
void RemoteEncoderFactory_Server::SendEncoderError(int32_t encid, ZRTC_Video_ErrorCode error) {
  rtcproto::RemoteEncoderServerMesg out;
  out.mutable_on_encoder_error()->set_encid(encid);
  out.mutable_on_encoder_error()->set_error_code(error);
  SendServerMesg(out);
}

void RemoteEncoderFactory_Server::SendFrameDropped(int32_t encid, ZRTC_DropReason reason) {
  rtcproto::RemoteEncoderServerMesg out;
  out.mutable_on_frame_dropped()->set_encid(encid);
  out.mutable_on_frame_dropped()->set_reason(reason);
  SendServerMesg(out);
}

// Serves the encoder's own drops and the refusals from OnEncodeFrame alike; both were counted, so
// both lower the count before the client is told.
void RemoteEncoderFactory_Server::OnFrameDropped(int32_t encid, ZRTC_DropReason reason) {
  auto it = workers_.find(encid);
  if (it == workers_.end()) return;
  TraceInstant(TraceCategory::Encode, "remote-dropped");
  LowerCount(*it->second, "Frames in queue count dropped below zero on frame drop");
  SendFrameDropped(encid, reason);
}

}  // namespace zarn
