// The USB emulation driver handing its queued messages to user mode: 10,000 transfers of 1,024
// bytes of data (a KernelToUserMessage of about 1,050 bytes, three chunks) queued on a connected
// handle (in rounds of 1,000, below the handle's bound), then fetched chunk by chunk through the
// framework's I/O control path, as the host's channel does. Reference: nanopb encoding the same 10,000 messages alone, which every fetch
// path must do once. Target: within 2 times the reference.
#include <benchmark/benchmark.h>

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstring>
#include <optional>
#include <vector>

#include "BenchRatio.h"
#include "driver/usb/Driver.h"
#include "wdk/WdkSim.h"
#include "win32/SimCore.h"

namespace {

using namespace zarn::usbdriver;

constexpr int kMessages = 10000;
constexpr size_t kDataBytes = 1024;
constexpr int kRound = 1000;

std::vector<uint8_t> Data() {
  std::vector<uint8_t> data(kDataBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  return data;
}

void BM_NanopbEncodeMessages(benchmark::State& state) {
  const auto data = Data();
  std::vector<uint8_t> out(kEncodeBufferSize);
  auto message = std::make_unique<zarn_usb_proto_KernelToUserMessage>();
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 1; i <= kMessages; ++i) {
      *message = {};
      message->has_id = true;
      message->id = i;
      message->has_usbTransferMessage = true;
      auto& t = message->usbTransferMessage;
      t.has_requestId = t.has_deviceId = t.has_transferType = t.has_endpoint = t.has_data = true;
      t.requestId = i;
      t.deviceId = 3;
      t.endpoint = 2;
      t.data.size = kDataBytes;
      std::memcpy(t.data.bytes, data.data(), kDataBytes);
      t.has_setupPacket = true;
      t.setupPacket = {true, 0x80, true, 6, true, 0x100, true, 0, true, 18};
      pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
      if (!pb_encode(&stream, zarn_usb_proto_KernelToUserMessage_fields, message.get()))
        state.SkipWithError("encode failed");
      bytes = stream.bytes_written;
    }
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_NanopbEncodeMessages)->Unit(benchmark::kMillisecond);

// A GetFromKernelMessage with the id, as the peer encodes it.
std::vector<uint8_t> FetchInput(int32_t id) {
  zarn_usb_proto_GetFromKernelMessage message{true, id, false, 0};
  std::vector<uint8_t> input(16);
  pb_ostream_t stream = pb_ostream_from_buffer(input.data(), input.size());
  pb_encode(&stream, zarn_usb_proto_GetFromKernelMessage_fields, &message);
  input.resize(stream.bytes_written);
  return input;
}

void BM_FetchQueuedMessages(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  // The kernel keeps no record of the driver's calls; nothing here reads the stand-in's.
  win32::sim::KeepCallJournal(false);
  win32::sim::SetIdentity(win32::sim::LocalSystem());
  std::optional<wdk::sim::DriverHost> host;
  host.emplace(&DriverEntry, "root\\ZarnUsbUde");
  if (!NT_SUCCESS(host->AddDevice())) return state.SkipWithError("no device");
  host->Start();
  WDFFILEOBJECT file = host->OpenFile();
  std::vector<uint8_t> connect(520, 0);
  std::memcpy(connect.data(), u"ZarnUsbSignalBench", 36);
  host->Ioctl(file, IOCTL_USBEMU_CONNECT, connect, 8);
  UsbUserModeChannel* channel = GetControllerContext(host->Device())->channel;
  const auto data = Data();
  const UsbSetupValues setup{0x80, 6, 0x100, 0, 18};
  const std::vector<uint8_t> fetchNew = FetchInput(0);
  int chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    // A handle holds at most kMaxQueuedMessages: the messages are queued in rounds.
    for (int round = 0; round < kMessages / kRound; ++round) {
      state.PauseTiming();
      for (int i = 1; i <= kRound; ++i) {
        UsbTransfer* transfer = UsbTransferCreate(1, 3, i, 2, UsbTransferKind::kControl, &setup,
                                                  data.data(), data.size(), nullptr, nullptr);
        const bool queued = transfer && SendTransferToUserMode(channel, transfer);
        if (transfer) UsbTransferRelease(transfer);
        if (!queued) {
          state.ResumeTiming();
          return state.SkipWithError("not queued");
        }
      }
      state.ResumeTiming();
      for (int i = 0; i < kRound; ++i) {
        auto result = host->Ioctl(file, IOCTL_USBEMU_GET_FROM_KERNEL, fetchNew, 32000);
        ++chunks;
        for (;;) {
          zarn_usb_proto_GetFromKernelResponse response{};
          pb_istream_t stream = pb_istream_from_buffer(result.output.data(), result.output.size());
          if (result.output.empty() ||
              !pb_decode(&stream, zarn_usb_proto_GetFromKernelResponse_fields, &response))
            return state.SkipWithError("no chunk");
          if (response.remaining == 0) break;
          result = host->Ioctl(file, IOCTL_USBEMU_GET_FROM_KERNEL,
                               FetchInput(response.messageId), 32000);
          ++chunks;
        }
      }
    }
  }
  state.counters["chunks_per_message"] = static_cast<double>(chunks) / kMessages;
  state.SetItemsProcessed(state.iterations() * kMessages);
  host->CloseFile(file);
  host->Remove();
}
BENCHMARK(BM_FetchQueuedMessages)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv, {{"BM_FetchQueuedMessages", "BM_NanopbEncodeMessages", "time", 2}});
}
