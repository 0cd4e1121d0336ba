#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

// Runs a function once for every item of an iterator range, side by side on a runner (normally
// a thread pool). The items are handed out through one shared cursor, so each runs exactly once
// whichever worker takes it, and at most kMaxWorkers run at the same time.
//
// The range and whatever `fn` refers to must stay alive until the returned event is set. The
// event is set once every item has been run: a worker that the runner starts only after that
// finds the cursor exhausted and leaves without touching the range or calling `fn`.
class Parallel {
 public:
  static constexpr size_t kMaxWorkers = 16;

  // Posts min(count, kMaxWorkers) workers to `pool` and returns at once. An empty range or a
  // count of 0 gives an event that is set already.
  template <typename Iterator, typename Fn>
  static std::shared_ptr<Event> ForEachAsync(Iterator first, Iterator last, size_t count, Fn fn,
                                             ThreadRunner* pool) {
    if (first == last || count == 0) {
      auto done = std::make_shared<Event>();
      done->Set();
      return done;
    }
    auto state = std::make_shared<State<Iterator, Fn>>(first, last, std::move(fn));
    const size_t workers = std::min(count, kMaxWorkers);
    for (size_t i = 0; i < workers; ++i) pool->RunAsync([state] { state->Work(); });
    return state->done;
  }

  // Blocks until every item has been run. The calling thread is one of the workers (so
  // min(count, kMaxWorkers) - 1 are posted): it keeps taking items itself, so the call
  // completes even when `pool` has no thread to spare, for instance when the caller runs on
  // that pool's only free thread.
  template <typename Iterator, typename Fn>
  static void ForEach(Iterator first, Iterator last, size_t count, Fn fn, ThreadRunner* pool) {
    if (first == last || count == 0) return;
    auto state = std::make_shared<State<Iterator, Fn>>(first, last, std::move(fn));
    const size_t workers = std::min(count, kMaxWorkers);
    for (size_t i = 1; i < workers; ++i) pool->RunAsync([state] { state->Work(); });
    state->Work();
    state->done->Wait(false);
  }

 private:
  template <typename Iterator, typename Fn>
  struct State {
    State(Iterator first, Iterator last, Fn f) : next(first), end(last), fn(std::move(f)) {}

    void Work() {
      for (;;) {
        Iterator item;
        {
          std::lock_guard lock(mutex);
          if (exhausted) return;
          item = next;
          ++next;
          ++running;
          exhausted = next == end;
        }
        fn(*item);
        std::lock_guard lock(mutex);
        if (--running == 0 && exhausted) done->Set();
      }
    }

    std::mutex mutex;
    Iterator next;           // guarded by mutex; never touched once exhausted
    const Iterator end;      // likewise
    bool exhausted = false;  // guarded by mutex: every item has been taken
    size_t running = 0;      // guarded by mutex: items taken and not finished yet
    Fn fn;
    const std::shared_ptr<Event> done = std::make_shared<Event>();
  };
};

}  // namespace zarn
