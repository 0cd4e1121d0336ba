/*
 * Echoes framed test messages and counts accepted pipes and echoed messages. Each new pipe is
 * wrapped and owned by a map under its own address; reading and removal run as separate tasks that
 * find it through that address.
 */
#include "zarn/ipc/testing/EchoServer.h"

#include "frame_test.pb.h"
#include "zarn/base/qt/ThreadRunnerQt.h"

// Qt's "signals" keyword would hide the signals namespace of the code below.
#undef signals

namespace zarn::test {

EchoServer::EchoServer(const std::string& name, bool world_access)
    : log_(Logger::Instance()->CreateComponent("echo", {})),
      connections_(ThreadRunnerQt::Current(), "echo") {
  LocalEndpointQt endpoint(name, world_access);
  server_ = endpoint.CreateServer(log_, ThreadRunnerQt::Current());
  connections_.Add(server_->NewConnection.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const std::shared_ptr<LocalPipe>& pipe) {
        ++accepted_;
        auto owned = std::make_unique<LocalPipeWithBuffer>(pipe);
        LocalPipeWithBuffer* buffered = owned.get();
        pipes_[buffered] = std::move(owned);
        connections_.Add(buffered->DataAvailable.connect(
            SignalConnections::AsyncWithLifetimeCheck(connections_, [this, buffered] {
              // The close task may have erased the pipe before this one runs, so the pointer
              // serves only as a key until it is found.
              if (!pipes_.count(buffered)) return;
              buffered->ReadMessages<FrameTestMessage>(*log_, [&](const FrameTestMessage& message) {
                WriteDelimitedMessage(*buffered, message);
                ++echoed_;
              });
            })));
        // Erasing in a later task keeps the pipe from being destroyed inside its own Closed
        // signal.
        connections_.Add(buffered->Closed.connect(SignalConnections::AsyncWithLifetimeCheck(
            connections_, [this, buffered] { pipes_.erase(buffered); })));
      })));
  server_->Listen(&endpoint);
}

EchoServer::~EchoServer() {
  connections_.DisconnectAll(false);
  server_.reset();
  pipes_.clear();
}

}  // namespace zarn::test
