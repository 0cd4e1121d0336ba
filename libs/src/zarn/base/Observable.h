#pragma once

#include <mutex>
#include <utility>

#include "zarn/base/Signal.h"

namespace zarn {

// A value that others watch: it is kept under its own mutex, so a reader on any thread sees a
// whole value, and Changed fires with the new value whenever Set stores a different one.
//
// Set compares and stores under the mutex and emits after releasing it, on the setting thread;
// a slot may therefore read or set the observable again. Setting an equal value does nothing.
// When two threads set different values at once, each emission carries the value its own Set
// stored, and they may arrive in either order: an observer that needs the latest value reads
// Get. T needs operator== and copies.
template <typename T>
class Observable {
 public:
  Observable() : value_() {}
  explicit Observable(T initial) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  T Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  // True when the value changed (and Changed was emitted).
  bool Set(const T& value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_ == value) return false;
      value_ = value;
    }
    Changed(value);
    return true;
  }

  // Changes the value in place under the mutex without emitting, for an owner that makes
  // several edits (or must not announce them yet) and then calls Notify. `edit` must not touch
  // the observable.
  template <typename F>
  void Edit(F&& edit) {
    std::lock_guard<std::mutex> lock(mutex_);
    edit(value_);
  }
  // Emits Changed with the current value, whether or not it changed.
  void Notify() { Changed(Get()); }

  signals::signal<void(const T&)> Changed;

 private:
  mutable std::mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace zarn
