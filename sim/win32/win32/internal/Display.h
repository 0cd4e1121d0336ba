#pragma once

// The display system shared by the display and GDI families. Internal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win32/DisplaySim.h"

namespace win32::detail {

struct MonitorRecord {
  sim::MonitorSetup setup;
  size_t index = 0;
  uint64_t generation = 0;  // counts SetMonitors calls under the root
  HMONITOR handle = nullptr;
  std::u16string device;  // "\\.\DISPLAYn"
};

// The monitors as the root holds them now (one 1920 x 1080 monitor when nobody set any).
std::vector<MonitorRecord> CurrentMonitors();
std::optional<MonitorRecord> FindMonitor(HMONITOR handle);
// Adapter names compare ignoring case, as the platform does.
std::optional<MonitorRecord> FindMonitorByDevice(std::u16string_view device);

// One monitor's frame buffer mapped into this process; it stays valid after the monitors change
// (the file is replaced, not rewritten).
class FrameBuffer {
 public:
  ~FrameBuffer();
  LONG Width() const { return width_; }
  LONG Height() const { return height_; }
  int64_t Stride() const { return int64_t{width_} * 4; }
  uint8_t* Pixels() const;
  uint64_t Generation() const;
  // Records one paint with its changed rectangles.
  void NotePaint(const std::vector<RECT>& dirty);
  uint64_t Paints() const;
  std::vector<RECT> LastDirty() const;

  // Maps the frame buffer of the monitor, creating it black when it is missing.
  static std::shared_ptr<FrameBuffer> Open(const MonitorRecord& monitor);

  struct Header;

 private:
  FrameBuffer() = default;
  Header* header_ = nullptr;
  void* mapping_ = nullptr;
  size_t bytes_ = 0;
  LONG width_ = 0;
  LONG height_ = 0;
};

}  // namespace win32::detail
