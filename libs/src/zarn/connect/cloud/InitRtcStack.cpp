#include "zarn/connect/cloud/InitRtcStack.h"

#include <openssl/x509.h>

#include <mutex>
#include <string>

#include "rtc/Logging.h"
#include "rtc/SSLAdapter.h"
#include "rtc/Stream.h"
#include "zarn/base/Logger.h"
#include "zarn/net/CertificateChain.h"

namespace {

bool VerifyPeerCertificate(void* certificate) {
  return zarn::VerifyRtcPeerCertificate(static_cast<const X509*>(certificate));
}

// The stack's log output as lines of the program logger.
class LoggerStream : public rtc::StreamInterface {
 public:
  LoggerStream() : log_(zarn::Logger::Instance()->CreateComponent("webrtc", {})) {}

  rtc::StreamState GetState() const override { return rtc::SS_OPEN; }
  rtc::StreamResult Read(void*, size_t, size_t*, int* error) override {
    if (error) *error = 0;
    return rtc::SR_EOS;
  }
  rtc::StreamResult Write(const void* data, size_t length, size_t* written, int* error) override {
    std::string line(static_cast<const char*>(data), length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) log_->Log(zarn::Logger::Info, line);
    if (written) *written = length;
    if (error) *error = 0;
    return rtc::SR_SUCCESS;
  }
  void Close() override {}

 private:
  zarn::LogComponentPtr log_;
};

}  // namespace

void InitRtcStackOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::InitializeSSL(&VerifyPeerCertificate);
    // The stack owns the stream from here on, for the life of the process.
    rtc::LogMessage::LogToStream(new LoggerStream(), rtc::LS_INFO);
  });
}
