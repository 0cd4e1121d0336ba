#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloud::viewer {

// Weighted connection kinds: "idle:150,tcp-garbage:100,...".
using SwarmMix = std::vector<std::pair<std::string, int>>;

struct SwarmOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int count = 1000;
  double ramp = 100;  // connections started per second; 0: all at once
  SwarmMix mix;
  // The connection id of a legitimate viewer that the "spoof" connections reuse.
  std::string spoofConnectionId = "legit";
  std::chrono::milliseconds slowHelloStep{4000};  // one byte of the hello per step
  int floodMessages = 500;
  int churnRounds = 3;
  int connectAttempts = 30;  // the host's backlog is small: refused connects are retried
  // Connections still open this long after the last one started are closed by the swarm.
  std::chrono::milliseconds lifetime{30000};
  // Local addresses the connections come from, taken in turn (a host limits the connections of
  // one address); empty: the system's choice.
  std::vector<std::string> sourceAddresses;
};

// What happened to one connection.
struct SwarmRecord {
  std::string kind;
  int attempts = 0;
  bool connected = false;
  bool handshake = false;    // TLS completed (kinds that speak TLS)
  bool serverHello = false;  // a server hello came back
  bool closedByHost = false;
  int64_t closedAfterMs = -1;  // from the TCP connect to the host's close
  uint64_t bytesOut = 0;
  uint64_t bytesIn = 0;
  int peerSignals = 0;  // peer signals received (a spoof must get none)
};

// Many hostile or careless LAN clients against the host's LAN port, on one asio thread (the
// caller's), with the descriptor limit raised. Each kind follows its own script:
//   idle         TCP, then nothing
//   tcp-garbage  TCP, then plain bytes
//   tls-idle     TLS, then nothing
//   slow-hello   TLS, then a hello one byte per step
//   huge-prefix  TLS, hello, then a length prefix of 0xFFFFFFFF
//   bad-varint   TLS, hello, then a six-byte length prefix
//   flood        TLS, hello, then many peer signals as fast as the host takes them
//   spoof        TLS, hello, then signals with the legitimate viewer's connection id
//   churn        TLS, hello, wait for the server hello, close; several rounds
// Connects only where the loopback rule allows.
class Swarm {
 public:
  static const std::vector<std::string>& Kinds();
  // nullopt when a kind is unknown or a weight is not a positive number.
  static std::optional<SwarmMix> ParseMix(std::string_view text);

  explicit Swarm(SwarmOptions options);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Runs every connection to its end; one record per connection, in start order. Empty when
  // the address is refused.
  std::vector<SwarmRecord> Run();
  // Connections that have connected or given up.
  int Started() const { return started_.load(); }
  // Connections of `kind` whose script has not ended yet.
  int Unfinished(std::string_view kind) const;
  // Ends the run early, from any thread: closes every connection, starts no more.
  void Stop();

  // One JSON object per kind: counts and the latest host close.
  static std::vector<std::string> Summary(const std::vector<SwarmRecord>& records);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> started_{0};
};

}  // namespace cloud::viewer
