#include "zarn/ipc/LocalEndpoint.h"

#include <algorithm>
#include <cstring>

namespace zarn {

void LocalPipe::WritePieces(const Piece* pieces, size_t count, size_t total) {
  PipeBuffer bytes = TakeWriteBuffer(total);
  size_t filled = 0;
  for (size_t i = 0; i < count && filled < total; ++i) {
    const size_t size = std::min(pieces[i].size, total - filled);
    if (size > 0) std::memcpy(bytes.data() + filled, pieces[i].data, size);
    filled += size;
  }
  bytes.resize(filled);
  Write(std::move(bytes));
}

std::shared_ptr<Logger::LogComponent> LocalEndpointLogger() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const std::shared_ptr<Logger::LogComponent>& logger =
      *new std::shared_ptr<Logger::LogComponent>(
          Logger::Instance()->CreateComponent("localendpoint", {}));
  return logger;
}

}  // namespace zarn
