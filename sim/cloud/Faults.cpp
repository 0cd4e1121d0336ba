/*
 * Decides which injected fault applies at a trigger point, and runs named gates that hold work
 * back until released. Take and TakeIf both go through Match, which picks a rule and uses up one
 * of its counts. A gate is closed while its name is in held_; WhenOpen queues a callback on it and
 * WaitOpen blocks a thread. One mutex guards rules and gates alike, and gate callbacks run only
 * after it is unlocked.
 */
#include "cloud/Faults.h"

namespace cloud::sim {

std::optional<FaultTrigger> ParseFaultTrigger(const std::string& name) {
  static const std::map<std::string, FaultTrigger> kNames = {
      {"accept", FaultTrigger::Accept},   {"tls", FaultTrigger::TlsHandshake},
      {"connect", FaultTrigger::Connect}, {"connected", FaultTrigger::Connected},
      {"message", FaultTrigger::Message}, {"ping", FaultTrigger::Ping},
      {"relay", FaultTrigger::Relay},     {"rest", FaultTrigger::Rest}};
  auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

std::optional<FaultAction> ParseFaultAction(const std::string& name) {
  static const std::map<std::string, FaultAction> kNames = {
      {"refuse", FaultAction::Refuse},
      {"accept-then-close", FaultAction::AcceptThenClose},
      {"silent", FaultAction::Silent},
      {"stall-handshake", FaultAction::StallHandshake},
      {"withhold-connected", FaultAction::WithholdConnected},
      {"hold", FaultAction::Hold},
      {"delay", FaultAction::Delay},
      {"close", FaultAction::Close},
      {"fin", FaultAction::Fin},
      {"rst", FaultAction::Rst},
      {"ignore-ping", FaultAction::IgnorePing},
      {"drop-relay", FaultAction::DropRelay},
      {"send-raw", FaultAction::SendRaw},
      {"send-byte-by-byte", FaultAction::SendByteByByte}};
  auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

void Faults::Add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

// Drops the rules only; gates stay as they are.
void Faults::Clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::optional<FaultRule> Faults::Take(FaultTrigger trigger, const std::string& kind,
                                      const std::string& client, int connection) {
  return Match(trigger, kind, client, connection, nullptr);
}

// Passes no client and connection 0, so a rule that names a client or an nthConnection cannot
// match here.
std::optional<FaultRule> Faults::TakeIf(FaultTrigger trigger, const std::string& kind,
                                        const std::function<bool(FaultAction)>& accept) {
  return Match(trigger, kind, {}, 0, &accept);
}

std::optional<FaultRule> Faults::Match(FaultTrigger trigger, const std::string& kind,
                                       const std::string& client, int connection,
                                       const std::function<bool(FaultAction)>* accept) {
  std::lock_guard lock(mutex_);
  for (FaultRule& rule : rules_) {
    // A spent rule stays in the list with count 0 and is passed over.
    if (rule.trigger != trigger || rule.count == 0) continue;
    // Runs under the mutex, so the predicate must not call back into this object. A rule it turns
    // down keeps its count.
    if (accept != nullptr && !(*accept)(rule.action)) continue;
    if (!rule.kind.empty()) {
      const bool prefix = trigger == FaultTrigger::Rest;
      // For Rest, a rule kind of "/a" matches the path "/a/b"; the other triggers need the exact
      // kind.
      if (prefix ? kind.rfind(rule.kind, 0) != 0 : kind != rule.kind) continue;
    }
    if (!rule.client.empty() && rule.client != client) continue;
    if (rule.nthConnection != 0 && rule.nthConnection != connection) continue;
    // Counted down only after all tests pass. A count of -1 is left alone and so never runs out;
    // the returned copy shows the count after this use, so 2 comes back as 1.
    if (rule.count > 0) --rule.count;
    return rule;
  }
  return std::nullopt;
}

void Faults::Hold(const std::string& gate) {
  std::lock_guard lock(mutex_);
  held_.insert(gate);
}

// Callbacks are moved out under the lock and run after it, in the order they were queued, so they
// may call Hold, WhenOpen or Release without deadlock.
void Faults::Release(const std::string& gate) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    held_.erase(gate);
    auto range = waiting_.equal_range(gate);
    for (auto it = range.first; it != range.second; ++it) run.push_back(std::move(it->second));
    waiting_.erase(range.first, range.second);
    released_.notify_all();
  }
  for (auto& then : run) then();
}

void Faults::ReleaseAll() {
  // The names are copied first because Release takes the lock itself and changes held_.
  std::set<std::string> gates;
  {
    std::lock_guard lock(mutex_);
    gates = held_;
    for (const auto& [gate, then] : waiting_) gates.insert(gate);
  }
  for (const std::string& gate : gates) Release(gate);
}

bool Faults::IsHeld(const std::string& gate) const {
  std::lock_guard lock(mutex_);
  return held_.count(gate) > 0;
}

void Faults::WhenOpen(const std::string& gate, std::function<void()> then) {
  {
    // Testing and queueing under one lock keeps a Release from slipping in between and leaving the
    // callback stranded.
    std::lock_guard lock(mutex_);
    if (held_.count(gate) > 0) {
      waiting_.emplace(gate, std::move(then));
      return;
    }
  }
  then();
}

bool Faults::WaitOpen(const std::string& gate, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // An open gate returns true at once. The mutex is free while waiting, so Release can get in, and
  // the condition is tested again on each wake-up: a gate closed again by then keeps the thread
  // waiting.
  return released_.wait_for(lock, timeout, [&] { return held_.count(gate) == 0; });
}

}  // namespace cloud::sim
