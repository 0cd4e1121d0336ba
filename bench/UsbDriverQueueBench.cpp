// The USB emulation driver handing its queued messages to user mode: 10,000 transfers of 1,024
// bytes of data (a KernelToUserMessage of about 1,050 bytes, three chunks) queued on a connected
// handle (in rounds of 1,000, below the handle's bound), then fetched chunk by chunk through the
// framework's I/O control path, as the host's channel does. Reference: the nanopb work that any
// fetch of the same messages needs on both sides, with no driver and no I/O: the driver decoding
// each request and encoding each message and each of its chunks, the peer decoding each response
// and encoding the request for the next chunk, on the same transfers in the same rounds and
// order. What stands above it is the driver's own: the queue, its locks and records, and the
// framework's request path. Target: within 2 times the reference.
#include <benchmark/benchmark.h>

#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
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

const UsbSetupValues kSetup{0x80, 6, 0x100, 0, 18};

// A round of transfers as the endpoint makes them for the queue: each with its own pool blocks.
bool MakeRound(std::vector<UsbTransfer*>& round, const std::vector<uint8_t>& data) {
  round.clear();
  for (int i = 1; i <= kRound; ++i) {
    UsbTransfer* transfer = UsbTransferCreate(1, 3, i, 2, UsbTransferKind::kControl, &kSetup,
                                              data.data(), data.size(), nullptr, nullptr);
    if (!transfer) return false;
    round.push_back(transfer);
  }
  return true;
}

// A GetFromKernelMessage with the id, as the peer encodes it, into the peer's buffer.
void FetchInput(int32_t id, std::vector<uint8_t>& input) {
  zarn_usb_proto_GetFromKernelMessage message{true, id, false, 0};
  input.resize(16);
  pb_ostream_t stream = pb_ostream_from_buffer(input.data(), input.size());
  pb_encode(&stream, zarn_usb_proto_GetFromKernelMessage_fields, &message);
  input.resize(stream.bytes_written);
}

// One chunk of `encoded` from `offset` as a GetFromKernelResponse, its four fields written one by
// one (the chunk is not first copied into a structure).
bool EncodeChunk(pb_ostream_t* stream, int32_t id, int32_t offset, const uint8_t* data, size_t size,
                 int32_t remaining) {
  auto int32Field = [stream](uint32_t tag, int32_t value) {
    return pb_encode_tag(stream, PB_WT_VARINT, tag) &&
           pb_encode_varint(stream, static_cast<uint64_t>(static_cast<int64_t>(value)));
  };
  return int32Field(zarn_usb_proto_GetFromKernelResponse_messageId_tag, id) &&
         int32Field(zarn_usb_proto_GetFromKernelResponse_offset_tag, offset) &&
         pb_encode_tag(stream, PB_WT_STRING, zarn_usb_proto_GetFromKernelResponse_data_tag) &&
         pb_encode_string(stream, data, size) &&
         int32Field(zarn_usb_proto_GetFromKernelResponse_remaining_tag, remaining);
}

// The nanopb work every fetch needs on both sides, with no driver and no I/O between them: the
// driver side decodes each request, encodes a new message once from its queued transfer and
// each chunk of it; the peer decodes each response and encodes the request for the next chunk.
// The same transfers, made in the same rounds and fetched in the same order as below.
void BM_NanopbFetchWork(benchmark::State& state) {
  const auto data = Data();
  std::vector<uint8_t> encoded(kEncodeBufferSize);
  std::vector<uint8_t> output(32000);
  auto message = std::make_unique<zarn_usb_proto_KernelToUserMessage>();
  std::vector<UsbTransfer*> round;
  std::vector<uint8_t> fetchNew;
  FetchInput(0, fetchNew);
  std::vector<uint8_t> fetchNext;
  size_t bytes = 0;
  int32_t id = 0;
  int chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    for (int r = 0; r < kMessages / kRound; ++r) {
      state.PauseTiming();
      const bool made = MakeRound(round, data);
      state.ResumeTiming();
      if (!made) return state.SkipWithError("no transfer");
      for (const UsbTransfer* transfer : round) {
        const std::vector<uint8_t>* input = &fetchNew;
        size_t total = 0;
        for (size_t handedOut = 0;;) {
          // The driver: the request, then (for a new message) the message, then the chunk.
          zarn_usb_proto_GetFromKernelMessage request =
              zarn_usb_proto_GetFromKernelMessage_init_zero;
          pb_istream_t in = pb_istream_from_buffer(input->data(), input->size());
          if (!pb_decode_ex(&in, zarn_usb_proto_GetFromKernelMessage_fields, &request,
                            PB_DECODE_NOINIT))
            return state.SkipWithError("no request");
          if (request.messageId == 0) {
            *message = zarn_usb_proto_KernelToUserMessage_init_zero;
            message->has_id = true;
            message->id = ++id;
            message->has_usbTransferMessage = true;
            auto& t = message->usbTransferMessage;
            t.has_requestId = t.has_deviceId = t.has_transferType = t.has_endpoint = t.has_data =
                true;
            t.requestId = transfer->transferId;
            t.deviceId = transfer->deviceId;
            t.transferType = zarn_usb_proto_TransferType_control;
            t.endpoint = transfer->endpointAddress;
            t.data.size = static_cast<pb_size_t>(transfer->data.size);
            std::memcpy(t.data.bytes, transfer->data.data, transfer->data.size);
            t.has_setupPacket = true;
            const UsbSetupValues& s = transfer->setup;
            t.setupPacket = {true, s.bmRequestType, true, s.bRequest, true, s.wValue,
                             true, s.wIndex,        true, s.wLength};
            pb_ostream_t stream = pb_ostream_from_buffer(encoded.data(), encoded.size());
            if (!pb_encode(&stream, zarn_usb_proto_KernelToUserMessage_fields, message.get()))
              return state.SkipWithError("encode failed");
            total = bytes = stream.bytes_written;
            handedOut = 0;
          }
          const size_t chunk = std::min(total - handedOut, kChunkSize);
          pb_ostream_t out = pb_ostream_from_buffer(output.data(), output.size());
          if (!EncodeChunk(&out, id, static_cast<int32_t>(handedOut), encoded.data() + handedOut,
                           chunk, static_cast<int32_t>(total - handedOut - chunk)))
            return state.SkipWithError("chunk encode failed");
          handedOut += chunk;
          ++chunks;
          // The peer: the response, then the request for the rest.
          zarn_usb_proto_GetFromKernelResponse response{};
          pb_istream_t stream = pb_istream_from_buffer(output.data(), out.bytes_written);
          if (!pb_decode(&stream, zarn_usb_proto_GetFromKernelResponse_fields, &response))
            return state.SkipWithError("no chunk");
          if (response.remaining == 0) break;
          FetchInput(response.messageId, fetchNext);
          input = &fetchNext;
        }
      }
      state.PauseTiming();
      for (UsbTransfer* transfer : round) UsbTransferRelease(transfer);
      state.ResumeTiming();
    }
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
  state.counters["chunks_per_message"] = static_cast<double>(chunks) / kMessages;
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_NanopbFetchWork)->Unit(benchmark::kMillisecond);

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
  std::vector<UsbTransfer*> round;
  std::vector<uint8_t> fetchNew;
  FetchInput(0, fetchNew);
  std::vector<uint8_t> fetchNext;
  int chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    // A handle holds at most kMaxQueuedMessages: the messages are queued in rounds.
    for (int r = 0; r < kMessages / kRound; ++r) {
      state.PauseTiming();
      bool queued = MakeRound(round, data);
      for (UsbTransfer* transfer : round)
        queued = queued && SendTransferToUserMode(channel, transfer);
      if (!queued) {
        for (UsbTransfer* transfer : round) UsbTransferRelease(transfer);
        state.ResumeTiming();
        return state.SkipWithError("not queued");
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
          FetchInput(response.messageId, fetchNext);
          result = host->Ioctl(file, IOCTL_USBEMU_GET_FROM_KERNEL, fetchNext, 32000);
          ++chunks;
        }
      }
      // The endpoint keeps each transfer until user mode answers it: the fetch drops only the
      // queue's reference, and the transfers go as the reference's do, untimed.
      state.PauseTiming();
      for (UsbTransfer* transfer : round) UsbTransferRelease(transfer);
      state.ResumeTiming();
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
      argc, argv, {{"BM_FetchQueuedMessages", "BM_NanopbFetchWork", "time", 2}},
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
