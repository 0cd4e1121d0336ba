// The pointer picture as the poller takes it: the current cursor converted (colour with alpha,
// premultiplied) and given its id, beside the least any capture must do with the same pixels,
// one copy and one XXH32 over them. Shown too, without a target, beside what any other program
// reading the picture would do through the same calls: the shown cursor's colour bitmap read
// with GetDIBits and hashed. And the two pollers running with nothing changing: the CPU share
// they add to the process, measured against the same process with them off.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <xxhash.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "win32/Cursors.h"
#include "win32/CursorsSim.h"
#include "win32/Gdi.h"
#include "win32/SimCore.h"
#include "zarn/protocol/rtc/input/AsyncSystemMouseCapturer.h"

namespace {

zarn::LogComponentPtr Log() { return zarn::Logger::Instance()->CreateComponent("bench", {}); }

std::vector<uint32_t> Pixels(int side) {
  std::mt19937 random(side);
  std::vector<uint32_t> pixels(size_t(side) * size_t(side));
  for (auto& p : pixels) p = random() | 0x01000000;  // some alpha everywhere
  return pixels;
}

void ShowCursor(int side) {
  win32::sim::CursorShape shape;
  shape.width = shape.height = side;
  shape.argb = Pixels(side);
  win32::sim::SetCursor(shape);
}

void BM_ShapeCaptureWithId(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  ShowCursor(side);
  auto capturer = zarn::CreateMousePointerCapturer(Log());
  for (auto _ : state) {
    zarn::MousePointerCapturerInterface::PointerImage image;
    if (!capturer->GetPointerImage(0, &image)) state.SkipWithError("no picture");
    benchmark::DoNotOptimize(zarn::ComputePointerImageId(image));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MemcpyAndXxh32(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const auto pixels = Pixels(side);
  std::vector<uint32_t> copy(pixels.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), pixels.data(), pixels.size() * 4);
    benchmark::DoNotOptimize(XXH32(copy.data(), copy.size() * 4, 0));
  }
  state.SetItemsProcessed(state.iterations());
}

// The shown cursor's colour read as a plain reader would: GetCursorInfo, GetIconInfo, one
// GetDIBits of the colour bitmap into a buffer kept across reads, XXH32 over it.
void BM_IconReadAndXxh32(benchmark::State& state) {
  using namespace win32;
  const int side = static_cast<int>(state.range(0));
  ShowCursor(side);
  std::vector<uint32_t> pixels(size_t(side) * size_t(side));
  BITMAPINFO header{};
  header.bmiHeader = {sizeof(BITMAPINFOHEADER), side, -side, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  HDC screen = GetDC(nullptr);
  for (auto _ : state) {
    CURSORINFO cursor{};
    cursor.cbSize = sizeof(cursor);
    ICONINFO icon{};
    if (!GetCursorInfo(&cursor) || !GetIconInfo(cursor.hCursor, &icon)) {
      state.SkipWithError("no cursor");
      break;
    }
    const int lines =
        GetDIBits(screen, icon.hbmColor, 0, UINT(side), pixels.data(), &header, DIB_RGB_COLORS);
    DeleteObject(icon.hbmColor);
    DeleteObject(icon.hbmMask);
    if (lines != side) state.SkipWithError("no pixels");
    benchmark::DoNotOptimize(XXH32(pixels.data(), pixels.size() * 4, 0));
  }
  ReleaseDC(nullptr, screen);
  state.SetItemsProcessed(state.iterations());
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds the process spends over `wall` of doing nothing else.
double CpuOver(std::chrono::milliseconds wall) {
  const double start = ProcessCpuSeconds();
  std::this_thread::sleep_for(wall);
  return ProcessCpuSeconds() - start;
}

// Both pollers on a 32 x 32 cursor that never changes; "extra_core_percent" is the share of one
// core they add over the same span with them off.
void BM_IdlePollers(benchmark::State& state) {
  ShowCursor(32);
  const auto wall = std::chrono::milliseconds(2000);
  double extra = 0;
  for (auto _ : state) {
    zarn::AsyncSystemMouseCapturer poller(Log(), zarn::CreateMousePointerCapturer(Log()));
    const double off = CpuOver(wall);
    poller.PollCursorPosition(true);
    poller.PollPointerImageAndPosition(true);
    const double on = CpuOver(wall);
    extra = (on - off) / (double(wall.count()) / 1000.0) * 100.0;
  }
  state.counters["extra_core_percent"] = extra;
}

BENCHMARK(BM_ShapeCaptureWithId)->Arg(32)->Arg(256);
BENCHMARK(BM_MemcpyAndXxh32)->Arg(32)->Arg(256);
BENCHMARK(BM_IconReadAndXxh32)->Arg(32)->Arg(256);
BENCHMARK(BM_IdlePollers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The stand-in's state lives under a private root for this run.
  std::string root =
      (std::filesystem::temp_directory_path() / "zarn-pointer-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  // The desktop proxy runs with the identity its launcher hands it (fixed for its life), not
  // the stand-in's fallback for a process started by hand, which is looked up on every call.
  win32::sim::SetIdentity(win32::sim::CurrentIdentity());
  const int rc = zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_ShapeCaptureWithId/32", "BM_MemcpyAndXxh32/32", "time", 4},
       {"BM_ShapeCaptureWithId/256", "BM_MemcpyAndXxh32/256", "time", 2},
       {"BM_ShapeCaptureWithId/32", "BM_IconReadAndXxh32/32", "time", 0},
       {"BM_ShapeCaptureWithId/256", "BM_IconReadAndXxh32/256", "time", 0},
       {"BM_IdlePollers", "pollers off", "inline:extra_core_percent", 0.5}});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
