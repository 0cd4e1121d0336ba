#pragma once

// Control side of the DirectX stand-in, for tests only. Faults use win32::sim::FailNext with the
// call's journal name ("CreateDXGIFactory1", "D3D11CreateDevice", "ID3D11Device::CreateTexture2D",
// "ID3D11DeviceContext::Map", "IDXGIAdapter::GetDesc", ...) and an HRESULT; the calls are in
// win32::sim::Calls under the same names (Map's subject is the texture's format number).
// win32::sim::Reset() clears this state too.

#include <string>
#include <vector>

#include "dx/D3D11.h"
#include "win32/SimCore.h"

namespace dx::sim {

struct Adapter {
  LUID luid{};
  UINT vendor = 0;
  std::u16string description;
  std::vector<HMONITOR> monitors;  // its outputs, in order
};
// The machine's adapters in enumeration order. Without a call: one adapter
// {luid 0:0x2b, vendor 0x10de, u"Sim GPU"} whose outputs are the display system's monitors as
// they are at each enumeration (its `monitors` stay empty); the adapters given here have exactly
// the outputs given.
void SetAdapters(std::vector<Adapter> adapters);
// The adapters as enumerated now, removed ones included.
std::vector<Adapter> Adapters();
// Replaces the outputs of the adapter (the monitors a display change added or took away) with
// exactly these, the default adapter's too; the adapter objects made before stay valid. False
// when there is no such adapter.
bool SetOutputs(LUID luid, std::vector<HMONITOR> monitors);
// The adapter goes away: its objects answer vendor 0 and DXGI_ERROR_DEVICE_REMOVED and no
// factory enumerates it. Restored, it is enumerated again (as a new adapter object).
void RemoveAdapter(LUID luid);
void RestoreAdapter(LUID luid);

// Texture creation fails with E_INVALIDARG when the bind flags include all of `bindFlags` and
// the misc flags all of `miscFlags` (as a GPU that cannot share unordered-access textures).
void RefuseTextures(UINT bindFlags, UINT miscFlags = 0);
// Every event query answers S_FALSE `polls` times after its End before it completes; -1: never.
void SetQueryPending(int polls);
// Devices made from now on have the debug layer (ID3D11InfoQueue).
void SetDebugLayer(bool on);
// Stores a debug-layer message on the device (which must have the debug layer).
void AddDebugMessage(ID3D11Device* device, const D3D11_MESSAGE& message, const std::string& text);

// ---- Output duplication ----
// A monitor's output is duplicated from the display system's frame buffer of that monitor
// (win32::sim::PaintMonitor): each paint is a new desktop image with the paint's dirty
// rectangles; several paints between two acquisitions coalesce into the whole screen.

struct OutputSetup {
  DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;
  // An HDR desktop: DuplicateOutput1 listing R16G16B16A16_FLOAT gives half-float images
  // (the frame buffer's 8-bit values / 255).
  bool hdr = false;
};
// How the monitor's output presents itself from now on (duplications made later see it).
void SetOutput(HMONITOR monitor, OutputSetup setup);

// A desktop image delivered before any pending paint: its dirty rectangles (the frame buffer's
// current pixels), or a pointer-only update (last present time 0, no rectangles).
struct DuplicationFrame {
  bool pointerOnly = false;
  std::vector<win32::RECT> dirty = {};
};
void QueueDuplicationFrame(HMONITOR monitor, DuplicationFrame frame);
// Every duplication of the monitor made so far answers DXGI_ERROR_ACCESS_LOST from now on (as
// after a mode change or a switch of the input desktop, which lose access by themselves).
void LoseAccess(HMONITOR monitor);
// Waits of AcquireNextFrame end after at most `ms` (tests keep them short); 0: no cap.
void SetAcquireWaitCap(UINT ms);
// Duplications alive.
int LiveDuplications();

// ---- Graphics capture ----
// Which settings capture sessions offer (a system without one answers E_NOINTERFACE for its
// session interface).
struct GraphicsCaptureSetup {
  bool cursorSetting = true;
  bool borderSetting = true;
  bool intervalSetting = true;
};
void SetGraphicsCapture(GraphicsCaptureSetup setup);
// Runs each FrameArrived handler ever registered once more on the calling thread, also those
// removed since and those of closed pools, as the system's thread pool may deliver an event
// late. Returns how many handlers ran (were invoked).
int FireLateFrameArrived();
// Frame pools alive.
int LiveFramePools();

// Devices made by D3D11CreateDevice since the last reset.
int DevicesCreated();
// Stand-in objects alive (the same count as win32::sim::LiveObjects()).
int LiveObjects();
// The multithread protection, GPU thread priority and maximum frame latency last set on a
// device (false, 0 and 3 by default), and the scheduling class last set for the process (-1).
bool MultithreadProtected(ID3D11Device* device);
int GpuThreadPriority(ID3D11Device* device);
UINT MaximumFrameLatency(ID3D11Device* device);
int SchedulingPriorityClass();

}  // namespace dx::sim
