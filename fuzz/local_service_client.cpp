// A client of a service pipe (agent, session service, tool) reading what the service sends:
// state changes, the settings mirror, connection lists, authorisation requests and events.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/ipc/RemoteConfig.h"
#include "zarn/ipc/RemoteConnectServer_Client.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

// The frames of the input, with the request to start a process taken out of every message that
// parses: starting the program itself is that request's job, not something to do while fuzzing.
std::string WithoutProcessLaunch(const std::string& bytes) {
  std::string out;
  size_t end = 0;
  for (const Frame& frame : ScanFrames(bytes)) {
    const std::string body = bytes.substr(frame.offset + frame.prefix, frame.length);
    connect::RemoteConnectServerMesg message;
    if (message.ParseFromString(body) && message.has_launch_connect_process_with_args()) {
      message.clear_launch_connect_process_with_args();
      const std::string cleaned = message.SerializeAsString();
      uint32_t length = static_cast<uint32_t>(cleaned.size());
      do {
        uint8_t byte = length & 0x7f;
        length >>= 7;
        if (length) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
      } while (length);
      out += cleaned;
    } else {
      out += bytes.substr(frame.offset, frame.prefix + frame.length);
    }
    end = frame.offset + frame.prefix + frame.length;
  }
  return out + bytes.substr(end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  if (size < 1) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const std::string bytes =
      WithoutProcessLaunch(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  InlineRunner runner;
  auto log = Logger::Instance()->CreateComponent("fuzz.client", {});
  RemoteConnectServer_Client client(log, &runner);
  StringOutput out;
  client.SetOutput(&out);
  // An open redemption is answered exactly once: by a result with its state, else when the pipe
  // goes.
  int answers = 0;
  client.RedeemConnectCode("code", "s", [&answers](int, const std::string&) { ++answers; });
  ArrivedBytes in;
  for (size_t offset = 0; offset < bytes.size(); offset += piece) {
    in.Append(bytes.substr(offset, piece));
    client.Consume(&in);
    runner.RunUntilIdle();
  }
  // What the client now believes is readable.
  int detail = 0;
  (void)client.GetLastCloseReason(&detail);
  for (const ActiveConnectionInfo& info : client.GetActiveConnections())
    FUZZ_CHECK(client.FindActiveConnection(info.connectionId) != nullptr);
  (void)client.GetConfig()->GetAllValues();
  (void)client.GetConfig()->GetServerAuthTokensEncoded().ToJson();
  FUZZ_CHECK(answers <= 1);
  client.SetOutput(nullptr);
  runner.RunUntilIdle();
  FUZZ_CHECK(answers == 1);
  return 0;
}
