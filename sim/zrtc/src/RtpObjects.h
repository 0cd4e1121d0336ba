/*
 * Defines the wrappers behind the transceiver, sender and receiver handles, and the state kept for
 * each engine sender. The wrappers hold counted references to engine objects, while SenderStates
 * is shared by the wrappers of a connection. State therefore belongs to the engine sender and
 * outlasts a single host handle.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Object.h"
#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/video_codecs/sdp_video_format.h"

namespace zrtcimpl {

class SelectorObject;

// What the library keeps per engine sender of one connection.
struct SenderState {
  // Declaring the deleted copy constructor suppresses the implicit default one, so it is spelled
  // out. Copies are barred because two states would release the same selector reference.
  SenderState() = default;
  SenderState(const SenderState&) = delete;
  SenderState& operator=(const SenderState&) = delete;
  ~SenderState();

  // Guards the fields below, which host calls and the encoder selector's callbacks both use.
  std::mutex mutex;
  webrtc::RtpParameters lastParameters;  // as the last GetParameters returned them
  // True from a GetParameters until the next SetParameters that reaches the engine; lastParameters
  // may be used for a change only while it is set.
  bool read = false;
  SelectorObject* selector = nullptr;  // the host's, with a reference of its own
  bool adapterInstalled = false;       // the engine owns the one adapter of this sender
  absl::optional<webrtc::SdpVideoFormat> pendingSwitch;
};
struct SenderStates {
  // Raises negotiation-needed on the connection (an audio codec switch), on zrtc-signal.
  std::function<void()> negotiationNeeded;
  // Guards the map alone; the contents of a SenderState have their own mutex.
  std::mutex mutex;
  std::map<const webrtc::RtpSenderInterface*, std::shared_ptr<SenderState>> states;
  // Creates the state on first use. The returned shared pointer keeps it usable after the map lock
  // is gone, and the encoder selector adapter holds one too.
  std::shared_ptr<SenderState> For(const webrtc::RtpSenderInterface* sender) {
    std::lock_guard lock(mutex);
    auto& state = states[sender];
    if (!state) state = std::make_shared<SenderState>();
    return state;
  }
};

class TransceiverObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::Transceiver;
  TransceiverObject(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver,
                    std::shared_ptr<SenderStates> senders)
      : Object(kKind), transceiver(std::move(transceiver)), senders(std::move(senders)) {}
  const rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver;
  const std::shared_ptr<SenderStates> senders;

 private:
  ~TransceiverObject() override = default;
};

class SenderObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::RtpSender;
  SenderObject(rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
               std::shared_ptr<SenderStates> senders,
               rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver)
      : Object(kKind),
        sender(std::move(sender)),
        senders(std::move(senders)),
        transceiver(std::move(transceiver)) {}
  const rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  const std::shared_ptr<SenderStates> senders;
  const rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver;

 private:
  ~SenderObject() override = default;
};

class ReceiverObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::RtpReceiver;
  explicit ReceiverObject(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver)
      : Object(kKind), receiver(std::move(receiver)) {}
  const rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver;

 private:
  ~ReceiverObject() override = default;
};

}  // namespace zrtcimpl
