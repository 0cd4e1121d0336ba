/*
 * Thin wrappers that let a test raise library events and question plug-in objects using
 * std::string instead of raw pointers and lengths. The free functions keep no state: each makes
 * one ZRTC_Sim_ call, and text results come back through Take as a std::string. EncoderDriver is
 * the stateful part, holding one driver handle from construction to destruction and passing it to
 * every encoder call.
 */
#pragma once

// C++ forms of the zrtc library's drivers (see ZrtcSim.h): host objects driven without the
// engine. For tests only.

#include <cstdint>
#include <string>

#include "zrtc/ZrtcSim.h"

namespace zrtc::sim {

inline bool FireConnection(ZRTC_PeerConnectionOpaque* pc, const std::string& event, int64_t value) {
  return ZRTC_Sim_FireConnection(pc, event.c_str(), value);
}
inline bool FireDataChannel(ZRTC_DataChannelOpaque* channel, const std::string& event,
                            int64_t value, const std::string& bytes = {}) {
  // The payload travels with its size, so it may contain zero bytes; the event name ends at its
  // first zero byte. Without a payload the size is 0.
  return ZRTC_Sim_FireDataChannel(channel, event.c_str(), value, bytes.data(), bytes.size());
}
inline bool FireSinkFrame(ZRTC_VideoSinkOpaque* sink, const ZRTC_VideoFrameInfo* frame) {
  return ZRTC_Sim_FireSinkFrame(sink, frame);
}
// A statistics report of fixed text (+1).
inline ZRTC_PeerConnectionStatsOpaque* MakeStats(const std::string& json) {
  return ZRTC_Sim_MakeStats(json.c_str());
}
inline std::string AskSelector(ZRTC_ZarnVideoEncoderSelectorOpaque* selector, int question,
                               int64_t a, int64_t b) {
  return Take(ZRTC_Sim_AskSelector(selector, question, a, b));
}
inline std::string EncoderFactorySupported(ZRTC_ZarnVideoEncoderFactoryOpaque* factory) {
  return Take(ZRTC_Sim_EncoderFactorySupported(factory));
}
inline bool EncoderFactoryCreate(ZRTC_ZarnVideoEncoderFactoryOpaque* factory,
                                 const std::string& name) {
  return ZRTC_Sim_EncoderFactoryCreate(factory, name.c_str());
}
inline bool EventLogWrite(ZRTC_EventLogOutputOpaque* output, const std::string& bytes) {
  return ZRTC_Sim_EventLogWrite(output, bytes.data(), bytes.size());
}
inline bool EventLogIsActive(ZRTC_EventLogOutputOpaque* output) {
  return ZRTC_Sim_EventLogIsActive(output);
}
inline void EventLogFlush(ZRTC_EventLogOutputOpaque* output) { ZRTC_Sim_EventLogFlush(output); }

// An encoder as the engine holds it; owns the driver handle.
class EncoderDriver {
 public:
  explicit EncoderDriver(ZRTC_ZarnVideoEncoderOpaque* encoder)
      : handle_(ZRTC_Sim_EncoderDriver_Create(encoder)) {}
  ~EncoderDriver() { ZRTC_Object_Release(handle_); }
  // A copy would hold the same handle, and both destructors would release it. Deleting these also
  // leaves the class without move operations.
  EncoderDriver(const EncoderDriver&) = delete;
  EncoderDriver& operator=(const EncoderDriver&) = delete;

  // The constructor can't return a failure, so check this before the other calls.
  bool valid() const { return handle_ != nullptr; }
  int32_t Init(int32_t codec, int32_t width, int32_t height, int32_t startKbps) {
    return ZRTC_Sim_EncoderDriver_Init(handle_, codec, width, height, startKbps);
  }
  int32_t Encode(ZRTC_VideoFrameBufferOpaque* buffer, int64_t timestampUs, int32_t frameType) {
    return ZRTC_Sim_EncoderDriver_Encode(handle_, buffer, timestampUs, frameType);
  }
  // Takes bits per second, while Init takes kilobits: a start of 500 there matches 500000 here.
  void SetRates(int64_t bitrateBps, double fps) {
    ZRTC_Sim_EncoderDriver_SetRates(handle_, bitrateBps, fps);
  }
  std::string Taken() { return Take(ZRTC_Sim_EncoderDriver_Taken(handle_)); }
  void Done() { ZRTC_Sim_EncoderDriver_Done(handle_); }

 private:
  void* handle_ = nullptr;
};

}  // namespace zrtc::sim
