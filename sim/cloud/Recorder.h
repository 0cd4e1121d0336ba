#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace cloud::sim {

// A deviation of a client from what the cloud expects.
struct Violation {
  std::string client;  // peer id, "rest" or the connection's address
  std::string what;
  bool operator==(const Violation&) const = default;
};
void PrintTo(const Violation& violation, std::ostream* out);

// The transcript of everything the stand-in saw and did, and the violations. Every wait has a
// time-out; waiters wake on each new entry.
class Recorder {
 public:
  void Note(std::string line);
  void Violate(std::string client, std::string what);

  std::vector<std::string> Lines() const;
  std::vector<Violation> Violations() const;
  std::string Transcript() const;  // one line each, violations marked "VIOLATION"

  // Waits until `done` holds; `done` runs under the recorder's lock and must not call it.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
  // Waits until a transcript line holds `text`.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout) const;
  // Wakes the waiters after a change that is not an entry (state kept elsewhere).
  void Poke();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<Violation> violations_;
};

}  // namespace cloud::sim
