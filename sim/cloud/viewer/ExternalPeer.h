#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace cloud::viewer {

// The viewer's outside WebRTC peer: aiortc_peer.py under Debian's python3, spoken to in JSON
// lines on its standard input and output (see the script for the messages). Each line it writes
// is handed to the line handler on the reader thread.
class ExternalPeer {
 public:
  ExternalPeer() = default;
  ~ExternalPeer();
  ExternalPeer(const ExternalPeer&) = delete;
  ExternalPeer& operator=(const ExternalPeer&) = delete;

  // Whether Debian's python3 has aiortc.
  static bool Installed();
  // The script beside this program's sources (set at build time), or $ZARN_SIM_AIORTC_PEER.
  static std::string Script();

  // Starts the script with `arguments`; each line it writes goes to `onLine` (on the reader
  // thread), and its end to `onLine` with a null value.
  bool Start(const std::vector<std::string>& arguments,
             std::function<void(const nlohmann::json&)> onLine);
  bool Write(const nlohmann::json& message);
  // Closes its input (the peer closes its connection) and waits up to 2 s before ending it.
  void Stop();

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::mutex writeMutex_;
  std::thread reader_;
};

}  // namespace cloud::viewer
