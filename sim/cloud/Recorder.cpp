/*
 * Keeps a transcript and a list of violations behind one mutex and lets threads wait for changes
 * to them. A violation enters both lists under a single lock, so a reader of either finds it
 * there. Readers get copies, and each new entry makes the waiters test their condition again.
 */
#include "cloud/Recorder.h"

namespace cloud::sim {

void PrintTo(const Violation& violation, std::ostream* out) {
  *out << violation.client << ": " << violation.what;
}

void Recorder::Note(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  changed_.notify_all();
}

void Recorder::Violate(std::string client, std::string what) {
  std::lock_guard lock(mutex_);
  lines_.push_back("VIOLATION " + client + ": " + what);
  // Has to follow the transcript line, since it moves both strings away.
  violations_.push_back({std::move(client), std::move(what)});
  changed_.notify_all();
}

std::vector<std::string> Recorder::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<Violation> Recorder::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

std::string Recorder::Transcript() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}

bool Recorder::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, done);
}

bool Recorder::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

// Taking the lock keeps the wake-up from falling between a waiter's test of its condition and its
// sleep, where it would be lost.
void Recorder::Poke() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace cloud::sim
