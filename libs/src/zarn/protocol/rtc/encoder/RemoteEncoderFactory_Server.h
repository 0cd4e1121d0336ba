#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/graphics/remote/RemoteBitmapServer.h"
#include "zarn/protocol/messages/remote_encoder.pb.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

namespace zarn {

class RtcControl;

// The desktop proxy's end of out-of-process encoding: makes one real encoder per encoder number
// the RTC session proxy asks for, runs each on a thread of its own, finds every frame to encode
// by its remote bitmap id and sends the results back (SendServerMesg). An encoder holds at most
// two frames in flight; a third one is refused at once as dropped, so a slow encoder never builds
// a backlog. Every operation, and every emission of SendServerMesg, is on the owner's runner.
class RemoteEncoderFactory_Server {
 public:
  // One encoder number's encoder and thread. Held by the server's map and by every task queued
  // for it, never by a reference to the server, so a task outliving the server stays valid.
  struct RemoteEncoderWorker {
    int64_t framesInQueue = 0;  // owner's runner only
    std::unique_ptr<RtcVideoEncoderInterface> encoder;
    std::unique_ptr<ThreadRunnerStdThread> runner;
    // The thread goes first (joined), so that no task touches the encoder while it goes.
    ~RemoteEncoderWorker();
  };

  RemoteEncoderFactory_Server(const LogComponentPtr& logger, ThreadRunner* runner,
                              std::shared_ptr<RemoteBitmapServer> bitmapServer);
  // Destroys every encoder on its own thread without waiting for it; late results are dropped.
  ~RemoteEncoderFactory_Server();
  RemoteEncoderFactory_Server(const RemoteEncoderFactory_Server&) = delete;
  RemoteEncoderFactory_Server& operator=(const RemoteEncoderFactory_Server&) = delete;

  // The collections encoders are made from, tried in order.
  void SetCollections(std::vector<std::shared_ptr<RtcVideoEncoderCollection>> collections);
  // Handed to every encoder created afterwards.
  void SetControl(std::shared_ptr<RtcControl> control);

  // Every sub-message present, in field order.
  void HandleClientMessage(const rtcproto::RemoteEncoderClientMesg& message);

  // Frames counted for the encoder and not yet ended by a result; -1 for an unknown number.
  int64_t FramesInQueue(int32_t encid) const;

  signals::signal<void(const rtcproto::RemoteEncoderServerMesg&)> SendServerMesg;

 private:
  std::shared_ptr<RemoteEncoderWorker> FindWorker(int32_t encid) const;
  void OnCreateEncoder(const rtcproto::RemoteEncoderClient_CreateEncoderMesg& message);
  void OnInitEncoder(const rtcproto::RemoteEncoderClient_InitEncoderMesg& message);
  void OnEncodeFrame(const rtcproto::RemoteEncoderClient_EncodeFrameMesg& message);
  void OnReleaseEncoder(const rtcproto::RemoteEncoderClient_ReleaseEncoderMesg& message);
  void DestroyWorker(int32_t encid);
  void OnSetRates(const rtcproto::RemoteEncoderClient_EncoderOnSetRatesMesg& message);
  void OnPacketLossRateUpdate(
      const rtcproto::RemoteEncoderClient_EncoderOnPacketLossRateUpdateMesg& message);
  void OnRttUpdate(const rtcproto::RemoteEncoderClient_EncoderOnRttUpdateMesg& message);
  void OnLossNotification(
      const rtcproto::RemoteEncoderClient_EncoderOnLossNotificationMesg& message);

  void OnEncodeDone(int32_t encid, const RtcVideoEncoderInterface::RtcEncodedFrame& frame);
  void OnEncoderError(int32_t encid, ZRTC_Video_ErrorCode error);
  void OnFrameDropped(int32_t encid, ZRTC_DropReason reason);
  void SendEncoderError(int32_t encid, ZRTC_Video_ErrorCode error);
  void SendFrameDropped(int32_t encid, ZRTC_DropReason reason);
  // Lowers the count of a frame that ended; a result with no frame counted leaves it at 0.
  void LowerCount(RemoteEncoderWorker& worker, const char* belowZeroLine);
  // Posts `call` to the worker's thread, holding the worker.
  static void Post(const std::shared_ptr<RemoteEncoderWorker>& worker,
                   std::function<void(RemoteEncoderWorker&)> call);

  LogComponentPtr logger_;
  std::shared_ptr<RemoteBitmapServer> bitmapServer_;
  std::vector<std::shared_ptr<RtcVideoEncoderCollection>> collections_;
  std::shared_ptr<RtcControl> control_;
  std::map<int32_t, std::shared_ptr<RemoteEncoderWorker>> workers_;
  SignalConnections connections_;
};

}  // namespace zarn
