// A stand-in for the RTC session proxy process in the tests of the service's session proxies.
//   <program> --rtcproxy <endpoint>
// Connects to the endpoint and appends one line per message it reads to the file named by
// $ZARN_RTC_PEER_RECORD: "set_config id=<logging field id> host_only=<0|1>" or
// "incomming_connect <peer> <connection> <payload bytes>". After the second incomming_connect it
// sends an outgoing payload "answer-from-child" for that viewer. Exit code 0 once the service
// closed the pipe; 3 when it could not connect, 5 after 60 s.
#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "zarn/base/qt/ThreadRunnerQt.h"
#undef signals

#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/protocol/messages/rtc_proxy.pb.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3 || std::string(argv[1]) != "--rtcproxy") return 1;
  const char* recordPath = std::getenv("ZARN_RTC_PEER_RECORD");
  if (!recordPath) return 1;
  std::ofstream record(recordPath, std::ios::app);
  auto log = zarn::Logger::Instance()->CreateComponent("peer", {});

  zarn::LocalEndpointQt endpoint(argv[2], false);
  std::unique_ptr<zarn::LocalClient> client =
      endpoint.CreateClient(log, zarn::ThreadRunnerQt::Current());
  std::unique_ptr<zarn::LocalPipeWithBuffer> pipe;
  int connects = 0;
  client->ConnectFailed.connect([] { QCoreApplication::exit(3); });
  client->Connected.connect([&](const std::shared_ptr<zarn::LocalPipe>& connected) {
    pipe = std::make_unique<zarn::LocalPipeWithBuffer>(connected);
    pipe->Closed.connect([] { QCoreApplication::exit(0); });
    pipe->DataAvailable.connect([&] {
      pipe->ReadMessages<zarn::rtcproto::RtcProxyServerMesg>(
          *log, [&](const zarn::rtcproto::RtcProxyServerMesg& message) {
            if (message.has_set_config()) {
              const auto& config = message.set_config();
              std::string id;
              for (const auto& field : config.logging_fields())
                if (field.key() == "id") id = field.value();
              record << "set_config id=" << id << " host_only=" << config.force_host_only() << "\n";
            }
            if (message.has_incomming_connect()) {
              const auto& connect = message.incomming_connect();
              record << "incomming_connect " << connect.peer_id() << " " << connect.connection_id()
                     << " " << connect.data().size() << "\n";
              if (++connects == 2) {
                zarn::rtcproto::RtcProxyClientMesg answer;
                answer.mutable_outgoing()->set_peer_id(connect.peer_id());
                answer.mutable_outgoing()->set_connection_id(connect.connection_id());
                answer.mutable_outgoing()->set_data("answer-from-child");
                pipe->WriteMessage(answer);
              }
            }
            record.flush();
          });
    });
  });
  client->Connect(&endpoint);
  QTimer::singleShot(60000, [] { QCoreApplication::exit(5); });
  const int code = app.exec();
  pipe.reset();
  client.reset();
  zarn::test::DrainQtEvents();
  return code;
}
