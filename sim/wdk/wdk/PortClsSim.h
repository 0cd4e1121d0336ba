#pragma once

// Control side of the port-class library and of stand-in time, for tests only (the DriverHost
// of WdkSim.h drives a port-class adapter through its PnP entry and reaches its filters here).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wdk/PortCls.h"

namespace wdk::sim {

// Stand-in time in the kernel's 100-ns units; milliseconds convert to it.
using KernelTime = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
// Moves the performance counter on by `time`, firing every timer that falls due on the way.
void AdvanceTime(KernelTime time);
// Timers allocated and not yet deleted.
size_t LiveTimers();

// Stand-in time that follows a real clock, as a driver host runs it: Follow() moves it on by
// what the clock moved since the last call (firing the timers due on the way) and answers how
// long the caller may wait before it calls again: 1 ms while a kernel timer is set (a running
// stream's timer), so that what the driver's clock says never lags the real one by more; else
// `idle`.
class RealTimeFollower {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();
  explicit RealTimeFollower(std::chrono::milliseconds idle, Now now = &Clock::now);
  std::chrono::milliseconds Follow();

 private:
  std::chrono::milliseconds idle_;
  Now now_;
  Clock::time_point last_;
};

// A subdevice the adapter registered: its name and port ("topology" or "wavert").
struct SubdeviceRecord {
  std::u16string name = {};
  std::string port = {};
  friend bool operator==(const SubdeviceRecord&, const SubdeviceRecord&) = default;
};
// A physical connection, by the subdevices' names.
struct ConnectionRecord {
  std::u16string from = {};
  ULONG fromPin = 0;
  std::u16string to = {};
  ULONG toPin = 0;
  friend bool operator==(const ConnectionRecord&, const ConnectionRecord&) = default;
};
// An event a miniport wrote through a port's IPortClsEtwHelper.
struct EngineEvent {
  ULONG type = 0;
  ULONGLONG data[4] = {};
};
// Answer to a property request: the handler's status, the value size it reported and that many
// bytes of the value (at most the room given).
struct PropertyAnswer {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG valueSize = 0;
  std::vector<uint8_t> value = {};
};

// From now on ports do not offer the optional service `iid` (IPortClsEtwHelper,
// IPortClsRuntimePower, IPortClsStreamResourceManager(2), IPortClsPower, IPortEvents, ...).
// Reset() offers them all again.
void SetPortServiceAbsent(const IID& iid);
// The calls the port services received, in order ("SetIdlePowerManagement 1",
// "AddStreamResource2", "RemoveStreamResource", "SendPowerControl", ...).
std::vector<std::string> PortServiceCalls();
std::vector<EngineEvent> EngineEvents();

// A render or capture stream that the WaveRT port opened on a miniport, with the port's side of
// its buffer. Destroying it frees the buffer it allocated (as the port does when a pin closes)
// and drops the port's reference to the stream.
class WaveRtStream {
 public:
  WaveRtStream(IMiniportWaveRTStream* stream, IPortWaveRTStream* portStream);
  ~WaveRtStream();
  WaveRtStream(const WaveRtStream&) = delete;
  WaveRtStream& operator=(const WaveRtStream&) = delete;

  IMiniportWaveRTStreamNotification* Notification() { return notification_; }
  // Null when the stream does not offer it.
  IMiniportWaveRTOutputStream* Output() { return output_; }
  // The port asks for a buffer of `size` bytes, with `notifications` packets per buffer (0: a
  // buffer without notifications). The size the stream gave goes to Size().
  NTSTATUS AllocateBuffer(ULONG size, ULONG notifications = 0);
  void FreeBuffer();
  ULONG Size() const { return size_; }
  // Writes into the buffer at `offset`, as the audio engine writes into its mapping;
  // STATUS_INVALID_DEVICE_STATE without a buffer, STATUS_INVALID_PARAMETER past its end.
  NTSTATUS Write(ULONG offset, const uint8_t* data, size_t size);
  // Copies `size` bytes at `offset` out of the buffer and leaves silence (zeros) in their place,
  // as what has been played is taken; the same errors as Write.
  NTSTATUS Take(ULONG offset, uint8_t* data, size_t size);
  // Pages the port stream gave out and the miniport has not freed.
  int LivePageAllocations() const;

 private:
  IMiniportWaveRTStream* stream_;
  IMiniportWaveRTStreamNotification* notification_ = nullptr;
  IMiniportWaveRTOutputStream* output_ = nullptr;
  IPortWaveRTStream* portStream_;
  PMDL mdl_ = nullptr;
  ULONG size_ = 0;
  ULONG offset_ = 0;  // of the buffer in its first page
  bool withNotification_ = false;
};

}  // namespace wdk::sim
