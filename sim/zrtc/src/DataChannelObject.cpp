/*
 * Wraps each engine data channel in one counted object and carries its traffic to and from the
 * host's C callbacks. WrapChannel finds or makes the object through a shared map, and the exported
 * functions resolve a handle with As before they touch the channel. Engine events enter through
 * the observer methods and leave through callback slots. In these exports, registering an
 * OnMessage callback is what attaches the observer, so a host that wants early state or
 * buffered-amount events registers for those first.
 */
#include "DataChannelObject.h"

#include <cstring>

#include "Engine.h"
#include "Export.h"
#include "Journal.h"
#include "StringObject.h"

namespace zrtcimpl {

// Wrapping the same channel twice gives the same object with one more reference, so callbacks
// registered through one handle serve the other too. The key is the engine's raw pointer.
DataChannelObject* WrapChannel(const std::shared_ptr<ChannelMap>& map,
                               rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  // Held over both the lookup and the insertion: otherwise two threads could each make an object
  // for one channel.
  std::lock_guard lock(map->mutex);
  auto it = map->channels.find(channel.get());
  if (it != map->channels.end()) {
    it->second->AddRef();
    return it->second;
  }
  // The map holds a plain pointer and no reference, so an entry does not keep its object alive.
  // LastReleased has to remove it.
  auto* object = new DataChannelObject(map, channel);
  map->channels[channel.get()] = object;
  return object;
}

DataChannelObject::DataChannelObject(std::shared_ptr<ChannelMap> map,
                                     rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
    : Object(kKind), channel(std::move(channel)), map_(std::move(map)) {}

DataChannelObject::~DataChannelObject() = default;

// The map entry goes first, so a later WrapChannel makes a new object. The inner scope drops the
// map lock before the observer is detached, since the engine may have to do that on another
// thread.
void DataChannelObject::LastReleased() {
  {
    std::lock_guard lock(map_->mutex);
    map_->channels.erase(channel.get());
  }
  if (observing_) {
    channel->UnregisterObserver();
  }
}

// A second caller that arrives during the first call waits in call_once until the handover is
// finished, and later calls do nothing.
void DataChannelObject::Observe() {
  std::call_once(observed_, [this] {
    observing_ = true;
    channel->RegisterObserver(this);
    auto deliver = [this] {
      // Set before the loop: a message that arrives from now on goes straight to OnMessage,
      // because early_ is not read again. With two messages waiting, the swap empties early_ and
      // both are raised in arrival order.
      delivering_ = true;
      std::vector<webrtc::DataBuffer> early;
      early.swap(early_);
      for (const webrtc::DataBuffer& buffer : early) OnMessage(buffer);
    };
    rtc::Thread* signal = Engine::Get().signal();
    if (signal->IsCurrent()) {
      deliver();
    } else {
      signal->BlockingCall(deliver);
    }
  });
}

void DataChannelObject::Arrive(const webrtc::DataBuffer& buffer) {
  if (delivering_) {
    OnMessage(buffer);
  } else {
    early_.push_back(buffer);
  }
}

void DataChannelObject::OnStateChange() {
  onStateChange->Invoke(static_cast<int>(channel->state()));
}

// The buffer object is lent: its reference is dropped once the callbacks return, so a host that
// keeps it must take its own.
void DataChannelObject::OnMessage(const webrtc::DataBuffer& buffer) {
  auto* b = new DataBufferObject(buffer.data);
  onMessage->Invoke(Give<ZRTC_DataBufferOpaque>(b), buffer.binary);
  b->Release();
}

void DataChannelObject::OnBufferedAmountChange(uint64_t /*sentDataSize*/) {
  // The host wants what is still queued, not what was just sent.
  onBufferedAmountChange->Invoke(channel->buffered_amount());
}

void DataChannelObject::SendAsync(rtc::CopyOnWriteBuffer data, bool binary, bool fail) {
  // The object stays until its send has run, so a late error still finds its slot.
  AddRef();
  // A refused send of 5 bytes on a closing channel "chat" reports: Could not send 5 bytes on
  // "chat": the channel is closing. With `fail` set, nothing reaches the engine and the error
  // takes the same path.
  Engine::Get().signal()->PostTask([this, data = std::move(data), binary, fail] {
    if (fail) {
      RaiseSendError(webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR,
                                      "injected failure in ZRTC_DataChannel_SendAsync"));
    } else if (!channel->Send(webrtc::DataBuffer(data, binary))) {
      // The engine refuses only while the channel is not open.
      RaiseSendError(
          webrtc::RTCError(webrtc::RTCErrorType::INVALID_STATE,
                           "Could not send " + std::to_string(data.size()) + " bytes on \"" +
                               channel->label() + "\": the channel is " +
                               webrtc::DataChannelInterface::DataStateString(channel->state())));
    }
    // This may be the last reference, so nothing may touch a member after it.
    Release();
  });
}

void DataChannelObject::RaiseSendError(webrtc::RTCError error) {
  auto* e = new ErrorObject(std::move(error));
  onSendAsyncError->Invoke(Give<ZRTC_ErrorRefOpaque>(e));
  e->Release();
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

// Zeroes the whole record, then sets the two defaults that are not zero. An id of -1 leaves the
// choice of stream id to the engine.
ZRTC_EXPORT void ZRTC_DataChannel_DataChannelInit_SetDefaults(ZRTC_DataChannelInit* init) {
  if (init == nullptr) {
    return;
  }
  std::memset(init, 0, sizeof(*init));
  init->ordered = 1;
  init->id = -1;
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_DataChannel_GetLabel(ZRTC_DataChannelOpaque* channel) {
  auto* d = As<DataChannelObject>(channel, "ZRTC_DataChannel_GetLabel");
  return d == nullptr ? nullptr : MakeString(d->channel->label());
}

ZRTC_EXPORT int ZRTC_DataChannel_GetId(ZRTC_DataChannelOpaque* channel) {
  auto* d = As<DataChannelObject>(channel, "ZRTC_DataChannel_GetId");
  return d == nullptr ? -1 : d->channel->id();
}

// A refused handle gives -1, which lies outside the engine's states 0 to 3.
ZRTC_EXPORT ZRTC_DataChannel_State ZRTC_DataChannel_GetState(ZRTC_DataChannelOpaque* channel) {
  auto* d = As<DataChannelObject>(channel, "ZRTC_DataChannel_GetState");
  return d == nullptr ? -1 : static_cast<int>(d->channel->state());
}

ZRTC_EXPORT uint64_t ZRTC_DataChannel_GetBufferedAmount(ZRTC_DataChannelOpaque* channel) {
  auto* d = As<DataChannelObject>(channel, "ZRTC_DataChannel_GetBufferedAmount");
  return d == nullptr ? 0 : d->channel->buffered_amount();
}

ZRTC_EXPORT bool ZRTC_DataChannel_Send(ZRTC_DataChannelOpaque* channel,
                                       const ZRTC_DataBufferOpaque* buffer, bool binary) {
  static constexpr const char* kFn = "ZRTC_DataChannel_Send";
  auto* d = As<DataChannelObject>(channel, kFn);
  auto* b = As<DataBufferObject>(buffer, kFn);
  if (d == nullptr || b == nullptr) {
    return false;
  }
  // Journalled before the injected failure is decided, so a call made to fail still leaves its
  // line.
  JournalLine(std::string(kFn) + " label=" + d->channel->label() +
              " size=" + std::to_string(b->buffer.size()) + " binary=" + (binary ? "1" : "0"));
  if (ShouldFail(kFn)) {
    return false;
  }
  return d->channel->Send(webrtc::DataBuffer(b->buffer, binary));
}

ZRTC_EXPORT bool ZRTC_DataChannel_SendAsync(ZRTC_DataChannelOpaque* channel,
                                            const ZRTC_DataBufferOpaque* buffer, bool binary) {
  static constexpr const char* kFn = "ZRTC_DataChannel_SendAsync";
  auto* d = As<DataChannelObject>(channel, kFn);
  auto* b = As<DataBufferObject>(buffer, kFn);
  if (d == nullptr || b == nullptr) {
    return false;
  }
  JournalLine(std::string(kFn) + " label=" + d->channel->label() +
              " size=" + std::to_string(b->buffer.size()) + " binary=" + (binary ? "1" : "0"));
  // The bytes are shared, not copied: the caller may drop its buffer at once.
  d->SendAsync(b->buffer, binary, ShouldFail(kFn));
  // True means queued, not sent: a refusal or an injected failure comes later through
  // OnSendAsyncError.
  return true;
}

ZRTC_EXPORT void ZRTC_DataChannel_Close(ZRTC_DataChannelOpaque* channel) {
  if (auto* d = As<DataChannelObject>(channel, "ZRTC_DataChannel_Close")) {
    d->channel->Close();
  }
}

ZRTC_EXPORT void* ZRTC_AddCallback_DataChannel_OnStateChange(ZRTC_DataChannelOpaque* channel,
                                                             void* context,
                                                             ZRTC_DataChannel_OnStateChange fn) {
  auto* d = As<DataChannelObject>(channel, "ZRTC_AddCallback_DataChannel_OnStateChange");
  return d == nullptr || fn == nullptr ? nullptr : d->onStateChange->Register(context, fn);
}

ZRTC_EXPORT void* ZRTC_AddCallback_DataChannel_OnMessage(ZRTC_DataChannelOpaque* channel,
                                                         void* context,
                                                         ZRTC_DataChannel_OnMessage fn) {
  auto* d = As<DataChannelObject>(channel, "ZRTC_AddCallback_DataChannel_OnMessage");
  if (d == nullptr || fn == nullptr) {
    return nullptr;
  }
  // Register comes before Observe, which delivers the messages kept so far; the other way round
  // they would be raised with this callback absent. The callback can therefore run before the
  // caller has its registration.
  void* registration = d->onMessage->Register(context, fn);
  d->Observe();
  return registration;
}

// Needs no observer: RaiseSendError invokes this slot directly.
ZRTC_EXPORT void* ZRTC_AddCallback_DataChannel_OnSendAsyncError(
    ZRTC_DataChannelOpaque* channel, void* context, ZRTC_DataChannel_OnSendAsyncError fn) {
  auto* d = As<DataChannelObject>(channel, "ZRTC_AddCallback_DataChannel_OnSendAsyncError");
  return d == nullptr || fn == nullptr ? nullptr : d->onSendAsyncError->Register(context, fn);
}

ZRTC_EXPORT void* ZRTC_AddCallback_DataChannel_OnBufferedAmountChange(
    ZRTC_DataChannelOpaque* channel, void* context, ZRTC_DataChannel_OnBufferedAmountChange fn) {
  auto* d = As<DataChannelObject>(channel, "ZRTC_AddCallback_DataChannel_OnBufferedAmountChange");
  return d == nullptr || fn == nullptr ? nullptr : d->onBufferedAmountChange->Register(context, fn);
}
