#pragma once

// A change on the host's screen that the viewer can tell apart from every other: a band across
// the top of the screen whose colours encode a counter. The band is 16 blocks of a sixteenth of
// the width each; blocks 0 and 15 are white guards, blocks 1 to 8 hold the counter's 16 bits and
// blocks 9 to 14 a 12-bit check of it, 2 bits a block, as one of four greys (0, 85, 170, 255):
// far enough apart that a VP8 frame at a low rate keeps them, and the check refuses a band that
// it does not. sim/cloud/viewer/aiortc_peer.py (--counter-log) reads the band back; the two
// must agree.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace win32::sim {
class XvfbDesktop;
}

namespace zarn::host_test {

class CounterBand {
 public:
  static constexpr int kHeight = 48;  // rows at the top of the screen
  static constexpr int kBlocks = 16;

  // The band of `counter` for a screen `width` pixels wide, as top-down BGRA pixels.
  static std::vector<uint32_t> Pixels(uint32_t counter, int width);
  // The 12 bits blocks 9 to 14 hold.
  static uint32_t Check(uint32_t counter);
};

// Paints the band on a desktop: counter 0 at once, then, from Start, counters 1 to `count` at
// `perSecond` on a grid of the steady clock, keeping the time each one was on the screen (after
// the X server has taken the drawing: XPutImage and XSync). After the last counter it goes on
// changing a small square below the band at the same rate until it is destroyed: a viewer's
// decoder may hold a frame until the next one starts to arrive, and the last counter must reach
// it as the others do. The desktop outlives the drawer.
class CounterDrawer {
 public:
  CounterDrawer(win32::sim::XvfbDesktop& desktop, int width);
  ~CounterDrawer();  // stops drawing
  CounterDrawer(const CounterDrawer&) = delete;
  CounterDrawer& operator=(const CounterDrawer&) = delete;

  // Draws counters 1 to `count` on a thread of its own; called once.
  void Start(int count, double perSecond);
  // Waits until the last counter is drawn.
  void Wait();
  // Steady-clock nanoseconds (CLOCK_MONOTONIC) at which each counter was drawn, indexed by
  // counter; only those drawn so far.
  std::vector<int64_t> DrawTimes() const;
  // The same for when each drawing began: the earliest a counter can be seen. The drawer can be
  // held off the processor between the X server taking a drawing and its reading of the clock,
  // and the counter can meanwhile reach a viewer.
  std::vector<int64_t> BeginTimes() const;

  static int64_t Now();

 private:
  void Draw(uint32_t counter);

  win32::sim::XvfbDesktop& desktop_;
  const int width_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int64_t> drawn_;  // guarded by mutex_
  std::vector<int64_t> begun_;  // guarded by mutex_
  size_t count_ = 0;            // guarded by mutex_
  bool stop_ = false;           // guarded by mutex_
  std::thread thread_;
};

}  // namespace zarn::host_test
