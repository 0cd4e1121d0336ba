#pragma once

#include <cstddef>

#include "rtc/Stream.h"
#include "webrtc/Trace.h"
#include "zarn/base/Logger.h"

// Start-up of the older built-in real-time stack and the bridges of its log output into the
// program logger (component "wrtc").

// Runs once per process, before the first thread or socket of the older stack: installs its log
// stream and (at "wrtc" thresholds of 30 or lower) its trace callback, with severities chosen by
// the threshold "wrtc" has at that moment; starts its TLS layer with the host's chain check
// (zarn::VerifyRtcPeerCertificate, consulted when OpenSSL refuses a certificate); seeds its
// random generator. Thread-safe: calls that arrive while the first runs wait for it; later
// calls return at once. Nothing of it is ever undone.
void InitRtcStackOnce();

// The component "wrtc", created on first use and kept for the life of the process.
const zarn::LogComponentPtr& WrtcLogComponent();

// The older stack's log stream: every line it writes becomes one INFO entry of "wrtc" (trailing
// white space dropped) while "wrtc" is at 40 or lower. The stack owns and deletes it.
class ConnectZarnRtcLogging : public rtc::StreamInterface {
 public:
  rtc::StreamState GetState() const override { return rtc::SS_OPEN; }
  // Nothing can be read from it.
  rtc::StreamResult Read(void* buffer, size_t length, size_t* read, int* error) override;
  // Always reports the whole length as written.
  rtc::StreamResult Write(const void* data, size_t length, size_t* written, int* error) override;
  void Close() override {}
  bool GetSize(size_t* size) const override;
};

// The older stack's trace output: one INFO entry "Webrtc trace level:<level>, <text>" of "wrtc"
// while "wrtc" is at 40 or lower. Handed to the trace facility, which never frees it.
class WebrtcTraceCallback : public webrtc::TraceCallback {
 public:
  explicit WebrtcTraceCallback(int32_t filter) : filter_(filter) {}
  void Print(webrtc::TraceLevel level, const char* message, int length) override;

 private:
  [[maybe_unused]] int32_t filter_;  // the level filter it was installed with
};
