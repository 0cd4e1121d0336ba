#pragma once

#include <map>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"

namespace zarn::test {

// A server that sends every framed test message back on the pipe it came from; lives on the Qt
// main thread.
class EchoServer {
 public:
  EchoServer(const std::string& name, bool world_access = false);
  ~EchoServer();

  int Accepted() const { return accepted_; }
  int Open() const { return static_cast<int>(pipes_.size()); }
  long long Echoed() const { return echoed_; }

 private:
  std::shared_ptr<Logger::LogComponent> log_;
  SignalConnections connections_;
  std::unique_ptr<LocalServer> server_;
  std::map<LocalPipeWithBuffer*, std::unique_ptr<LocalPipeWithBuffer>> pipes_;
  int accepted_ = 0;
  long long echoed_ = 0;
};

}  // namespace zarn::test
