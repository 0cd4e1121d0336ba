#include "zarn/ipc/LocalEndpoint.h"

namespace zarn {

std::shared_ptr<Logger::LogComponent> LocalEndpointLogger() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const std::shared_ptr<Logger::LogComponent>& logger =
      *new std::shared_ptr<Logger::LogComponent>(
          Logger::Instance()->CreateComponent("localendpoint", {}));
  return logger;
}

}  // namespace zarn
