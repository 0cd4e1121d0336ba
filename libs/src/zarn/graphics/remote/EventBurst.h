#pragma once

#include <cstdint>

namespace zarn {

// Counts a run of like events (frames dropped one after another, announcements refused one
// after another) so that the run is logged once at its start and once with its length at its
// end, however long it lasts. Not thread-safe: its owner's lock or thread guards it.
class EventBurst {
 public:
  // Counts one event; true for the first of a run, which the caller logs.
  bool Add() { return ++count_ == 1; }
  // Ends the run: the number of events it held when there was more than one (the caller logs
  // it), else 0.
  uint64_t End() {
    const uint64_t count = count_;
    count_ = 0;
    return count > 1 ? count : 0;
  }

 private:
  uint64_t count_ = 0;
};

}  // namespace zarn
