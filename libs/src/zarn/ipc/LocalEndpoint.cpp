#include "zarn/ipc/LocalEndpoint.h"

#include <QUuid>

namespace zarn {

std::shared_ptr<Logger::LogComponent> LocalEndpointLogger() {
  static const std::shared_ptr<Logger::LogComponent> logger =
      Logger::Instance()->CreateComponent("localendpoint", {});
  return logger;
}

std::string CreateUuidString() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

}  // namespace zarn
