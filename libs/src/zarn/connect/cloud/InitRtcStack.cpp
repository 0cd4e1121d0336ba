/*
 * Starts the older real-time stack and feeds its log and trace text to the program logger.
 * InitRtcStackOnce has LoggingFor turn the "wrtc" threshold into a stream severity and a trace
 * filter, then installs the bridges; later text arrives through Write or Print and leaves as Info
 * entries. The threshold is read once for this choice, so raising or lowering it afterwards
 * changes what the logger lets through but not what the stack sends.
 */
#include "zarn/connect/cloud/InitRtcStack.h"

#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "rtc/Logging.h"
#include "rtc/SSLAdapter.h"
#include "zarn/net/CertificateChain.h"

namespace {

// Above every severity of the older stack: nothing passes.
constexpr int kNoMessages = 999999;
// The debugger-output threshold: nothing goes there.
constexpr int kNoDebugOutput = 1000000;

bool VerifyPeerCertificate(void* storeContext) {
  return zarn::VerifyRtcPeerCertificateChain(static_cast<X509_STORE_CTX*>(storeContext));
}

struct OlderStackLogging {
  int streamSeverity;
  int traceFilter;  // 0: no trace callback
};

// Two filters work in a row: these severities limit what the stack sends, then the logger applies
// its own threshold. At 50 the stack still sends warnings, but the logger drops them as Info
// entries.
OlderStackLogging LoggingFor(int32_t threshold) {
  switch (threshold) {
    case zarn::Logger::Sensitive:
    case zarn::Logger::Trace:
      return {rtc::LS_INFO, webrtc::kTraceAll};
    case zarn::Logger::Debug:
      return {rtc::LS_INFO, webrtc::kTraceInfo};
    case zarn::Logger::Off:
      return {kNoMessages, 0};
    default:
      return {rtc::LS_WARNING, 0};
  }
}

}  // namespace

const zarn::LogComponentPtr& WrtcLogComponent() {
  static const zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("wrtc", {});
  return log;
}

rtc::StreamResult ConnectZarnRtcLogging::Read(void*, size_t, size_t* read, int* error) {
  if (read) *read = 0;
  if (error) *error = 0;
  return rtc::SR_ERROR;
}

rtc::StreamResult ConnectZarnRtcLogging::Write(const void* data, size_t length, size_t* written,
                                               int* error) {
  // Null data gives an empty view whatever the length, so nothing is read through it.
  std::string_view text(static_cast<const char*>(data), data ? length : 0);
  const size_t end = text.find_last_not_of(" \t\n\v\f\r");
  // For "word \r\n" the last kept index is 3, so four characters remain. Text of white space alone
  // becomes empty but is still logged as an entry.
  text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  WrtcLogComponent()->Log(zarn::Logger::Info, "{}", text);
  // Reports the untrimmed length, since a smaller count would look like a partial write to the
  // caller.
  if (written) *written = length;
  if (error) *error = 0;
  return rtc::SR_SUCCESS;
}

bool ConnectZarnRtcLogging::GetSize(size_t* size) const {
  if (size) *size = 0;
  return true;
}

void WebrtcTraceCallback::Print(webrtc::TraceLevel level, const char* message, int length) {
  // The length test keeps a negative int from becoming a huge size_t.
  const std::string_view text(message ? message : "", message && length > 0 ? length : 0);
  WrtcLogComponent()->Log(zarn::Logger::Info, "Webrtc trace level:{}, {}", static_cast<int>(level),
                          text);
}

void InitRtcStackOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const OlderStackLogging logging = LoggingFor(WrtcLogComponent()->Threshold());
    // The stack owns the stream from here on, for the life of the process.
    rtc::LogMessage::LogToStream(new ConnectZarnRtcLogging(), logging.streamSeverity);
    rtc::LogMessage::LogToDebug(kNoDebugOutput);
    if (logging.traceFilter != 0) {
      webrtc::Trace::set_level_filter(logging.traceFilter);
      webrtc::Trace::CreateTrace();
      // Never freed: the trace facility may call it until the process ends.
      static WebrtcTraceCallback* const callback = new WebrtcTraceCallback(logging.traceFilter);
      webrtc::Trace::SetTraceCallback(callback);
    }
    rtc::InitializeSSL(&VerifyPeerCertificate);
    rtc::InitRandom(nullptr, 0);
  });
}
