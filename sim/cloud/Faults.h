#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cloud::sim {

enum class FaultTrigger {
  Accept,        // a new connection on the cloud port
  TlsHandshake,  // before the TLS handshake
  Connect,       // a Connect frame, before Connected
  Connected,     // right after Connected was sent
  Message,       // a client message of kind `kind` ("send", "presence_info", ...)
  Ping,          // a client Ping
  Relay,         // a message about to be relayed to client `viewer`/`device`
  Rest,          // a REST request whose path starts with `kind`
};

enum class FaultAction {
  Refuse,             // stop listening on the cloud port
  AcceptThenClose,    // close the new connection at once
  Silent,             // keep the connection and never read or answer
  StallHandshake,     // never complete the TLS handshake
  WithholdConnected,  // handle Connect but send no Connected
  Hold,               // hold the trigger until `gate` opens, then go on
  Delay,              // real-time delay (for runs against the program, not tests)
  Close,              // send Close(`closeCode`, `closeText`), then end the stream
  Fin,                // end the stream without a word
  Rst,                // reset the connection (SO_LINGER 0)
  IgnorePing,         // leave the Ping unanswered
  DropRelay,          // the relayed message is lost
  SendRaw,            // write `bytes` (a malformed frame) instead of handling the trigger
  SendByteByByte,     // write `bytes` one byte each time `gate` opens; later output waits
};

struct FaultRule {
  FaultTrigger trigger = FaultTrigger::Connect;
  FaultAction action = FaultAction::Close;
  std::string kind;       // Message: the kind; Rest: the path prefix
  std::string client;     // device id or viewer id the rule is for; empty: any
  int nthConnection = 0;  // 1-based count of cloud-port connections; 0: any
  int count = 1;          // times it fires; -1: always
  int closeCode = 2;      // Close: 1-5
  std::string closeText;
  std::string gate;  // Hold, SendByteByByte
  std::chrono::milliseconds delay{0};
  std::string bytes;  // SendRaw, SendByteByByte
};

// The names used by scenario files and the /_sim/ control ("close", "connect", ...).
std::optional<FaultTrigger> ParseFaultTrigger(const std::string& name);
std::optional<FaultAction> ParseFaultAction(const std::string& name);

// Fault rules and gates. Thread-safe; rules fire in the order they were added.
class Faults {
 public:
  void Add(FaultRule rule);
  void Clear();
  // The first rule that matches and still has a count left (which it uses up).
  std::optional<FaultRule> Take(FaultTrigger trigger, const std::string& kind = {},
                                const std::string& client = {}, int connection = 0);
  // The same, among the rules whose action `accept` takes.
  std::optional<FaultRule> TakeIf(FaultTrigger trigger, const std::string& kind,
                                  const std::function<bool(FaultAction)>& accept);

  // Gates: Hold("connected") closes a gate, Release("connected") opens it and runs what waited.
  void Hold(const std::string& gate);
  void Release(const std::string& gate);
  bool IsHeld(const std::string& gate) const;
  // Opens every gate (on stop, so that nothing waits on a gate for ever).
  void ReleaseAll();
  // Runs `then` at once when the gate is open, otherwise when it is released (on that thread).
  void WhenOpen(const std::string& gate, std::function<void()> then);
  // Blocks an HTTP thread until the gate opens; false after `timeout`.
  bool WaitOpen(const std::string& gate, std::chrono::milliseconds timeout);

 private:
  std::optional<FaultRule> Match(FaultTrigger trigger, const std::string& kind,
                                 const std::string& client, int connection,
                                 const std::function<bool(FaultAction)>* accept);
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<FaultRule> rules_;
  std::set<std::string> held_;
  std::multimap<std::string, std::function<void()>> waiting_;
};

}  // namespace cloud::sim
