#include "zarn/base/SignalConnections.h"

namespace zarn {

SignalConnections::SignalConnections(ThreadRunner* runner, std::string name)
    : block_(std::make_shared<ControlBlock>(runner, std::move(name))) {}

SignalConnections::~SignalConnections() {
  DisconnectAll(false);
  block_.reset();
}

void SignalConnections::Add(const signals::connection& connection) {
  if (!connection.connected()) return;
  std::lock_guard<std::mutex> lock(block_->mutex);
  // A long-lived holder adds connections whose signals let go of them on their own (a resolved
  // promise, for one): forget those, so the list stays as long as what is still connected. One
  // whose slot is still running stays, so that DisconnectAll still waits for it.
  std::erase_if(block_->connections, [](const signals::connection& kept) {
    return !kept.connected() && kept.get_data()->in_call.load() == 0;
  });
  block_->connections.push_back(connection);
}

void SignalConnections::DisconnectAll(bool wait) {
  std::vector<signals::connection> connections;
  {
    std::lock_guard<std::mutex> lock(block_->mutex);
    connections.swap(block_->connections);
  }
  // Every flag is cleared before the first wait, so no kept slot starts a new call meanwhile.
  for (const signals::connection& connection : connections) {
    signals::detail::disconnect(*connection.get_data(), false);
  }
  if (!wait) return;
  for (const signals::connection& connection : connections) {
    signals::detail::disconnect(*connection.get_data(), true);
  }
}

}  // namespace zarn
