#include <memory>
#include <string>

#include "CallbackSlot.h"
#include "Export.h"
#include "Journal.h"
#include "Object.h"
#include "rtc_base/logging.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {
namespace {

bool Severity(int32_t code, rtc::LoggingSeverity* severity) {
  switch (code) {
    case 0:
      *severity = rtc::LS_NONE;
      return true;
    case 1:
      *severity = rtc::LS_ERROR;
      return true;
    case 2:
      *severity = rtc::LS_INFO;
      return true;
    case 3:
      *severity = rtc::LS_WARNING;
      return true;
    case 4:
      *severity = rtc::LS_VERBOSE;
      return true;
    default:
      return false;
  }
}

// Lines the engine writes on every connection that read as faults and are none. OpenSSL's
// handshake trace names each wait for the peer's next flight (SSL_ERROR_WANT_READ) "error in
// <state>"; a video stream that was given no maximum bitrate is announced as an "ERROR" before
// the engine takes its default. A real failure ("failed in", an alert, any other error) passes.
bool IsEngineNoise(const std::string& text) {
  static constexpr const char* kNoise[] = {
      "SSL_connect:error in ",
      "SSL_accept:error in ",
      "ERROR: Initial encoder max bitrate = -1 ",
  };
  for (const char* noise : kNoise)
    if (text.find(noise) != std::string::npos) return true;
  return false;
}

class LogSinkObject final : public Object, public rtc::LogSink {
 public:
  static constexpr Kind kKind = Kind::Logging;
  LogSinkObject() : Object(kKind) {}

  void Start(rtc::LoggingSeverity severity) { rtc::LogMessage::AddLogToStream(this, severity); }

  // Under the engine's log lock.
  void OnLogMessage(const std::string& message) override {
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (IsEngineNoise(text)) return;
    onLog->Invoke(text.c_str());
  }

  const std::shared_ptr<CallbackSlot<const char*>> onLog = CallbackSlot<const char*>::Make();

 private:
  ~LogSinkObject() override = default;
  void LastReleased() override { rtc::LogMessage::RemoveLogToStream(this); }
};

}  // namespace

// The test side's way into the engine's log.
void EngineLog(int32_t code, const std::string& text) {
  rtc::LoggingSeverity severity = rtc::LS_INFO;
  if (!Severity(code, &severity) || severity == rtc::LS_NONE) {
    JournalLine("ZRTC_Sim_Log refused: code " + std::to_string(code));
    return;
  }
  RTC_LOG_V(severity) << text;
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_LoggingOpaque* ZRTC_Logging_Create(int32_t code) {
  static constexpr const char* kFn = "ZRTC_Logging_Create";
  rtc::LoggingSeverity severity = rtc::LS_NONE;
  if (!Severity(code, &severity)) {
    JournalLine(std::string(kFn) + " refused: code " + std::to_string(code));
    return nullptr;
  }
  JournalLine(std::string(kFn) + " " + std::to_string(code));
  if (ShouldFail(kFn)) {
    return nullptr;
  }
  auto* sink = new LogSinkObject;
  sink->Start(severity);
  return Give<ZRTC_LoggingOpaque>(sink);
}

ZRTC_EXPORT void* ZRTC_AddCallback_Logging_OnLog(ZRTC_LoggingOpaque* logging, void* context,
                                                 ZRTC_Logging_OnLog fn) {
  auto* l = As<LogSinkObject>(logging, "ZRTC_AddCallback_Logging_OnLog");
  return l == nullptr || fn == nullptr ? nullptr : l->onLog->Register(context, fn);
}

ZRTC_EXPORT void ZRTC_Logging_SetLogToDebugSeverity(int32_t code) {
  rtc::LoggingSeverity severity = rtc::LS_NONE;
  if (!Severity(code, &severity)) {
    JournalLine("ZRTC_Logging_SetLogToDebugSeverity refused: code " + std::to_string(code));
    return;
  }
  JournalLine("ZRTC_Logging_SetLogToDebugSeverity " + std::to_string(code));
  rtc::LogMessage::LogToDebug(severity);
}

ZRTC_EXPORT void ZRTC_Logging_SetLogThreadID(bool on) {
  JournalLine(std::string("ZRTC_Logging_SetLogThreadID ") + (on ? "1" : "0"));
  rtc::LogMessage::LogThreads(on);
}
