// Forwarding a viewer's USB transfer to the emulation driver: parse the ClientToServerMessage
// carrying 1,024 bytes, check its dump's log level, copy the transfer into a UserToKernelMessage,
// check it against the driver's bounds and encode it. Reference: the three copies of the data
// that any forwarder makes (out of the received bytes, into the command, into the request
// buffer), as three memcpy of 1,024 bytes. Target: within 10 times the reference.
//
// The forward runs with TRACE off, as in service; the counter dump_texts shows that no dump text
// was built. The same forward with TRACE on is shown beside it, without a target.
#include <benchmark/benchmark.h>

#include <cstring>
#include <regex>
#include <string>

#include "BenchRatio.h"
#include "zarn/base/Logger.h"
#include "zarn/usb/DriverBounds.h"
#include "zarn/usb/UsbMessageDump.h"

namespace {

using zarn::Logger;
using zarn::usb::proto::ClientToServerMessage;
using zarn::usb::proto::UserToKernelMessage;

constexpr size_t kTransferBytes = 1024;

std::string ViewerTransfer() {
  ClientToServerMessage message;
  message.set_id(41);
  auto* transfer = message.mutable_usbtransfercompletemessage();
  transfer->set_requestid(17);
  transfer->set_deviceid(3);
  transfer->set_endpoint(0x81);
  transfer->set_transfertype(zarn::usb::proto::interrupt);
  transfer->set_data(std::string(kTransferBytes, '\x5a'));
  return message.SerializeAsString();
}

void BM_ThreeCopies(benchmark::State& state) {
  const std::string received = ViewerTransfer();
  char command[kTransferBytes];
  char request[kTransferBytes];
  char buffer[kTransferBytes];
  for (auto _ : state) {
    std::memcpy(command, received.data() + received.size() - kTransferBytes, kTransferBytes);
    benchmark::ClobberMemory();
    std::memcpy(request, command, kTransferBytes);
    benchmark::ClobberMemory();
    std::memcpy(buffer, request, kTransferBytes);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(buffer);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreeCopies);

void Forward(benchmark::State& state, const char* component) {
  const auto log = Logger::Instance()->CreateComponent(component, {});
  const std::string received = ViewerTransfer();
  ClientToServerMessage message;
  UserToKernelMessage command;
  std::string request;
  int64_t dumpTexts = 0;
  for (auto _ : state) {
    if (!message.ParseFromString(received)) state.SkipWithError("parse failed");
    if (log->IsEnabled(Logger::Trace)) {
      ++dumpTexts;
      log->Log(Logger::Trace, "{}", zarn::usb::describeClientToServerMessage(message));
    }
    command.Clear();
    command.mutable_usbtransferresponsemessage()->MergeFrom(message.usbtransfercompletemessage());
    if (!zarn::usb::WithinDriverBounds(command)) state.SkipWithError("beyond the bounds");
    command.SerializeToString(&request);
    benchmark::DoNotOptimize(request.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dump_texts"] =
      benchmark::Counter(static_cast<double>(dumpTexts), benchmark::Counter::kAvgIterations);
}

void BM_ForwardUsbTransfer(benchmark::State& state) { Forward(state, "bench.usb"); }
BENCHMARK(BM_ForwardUsbTransfer);

void BM_ForwardUsbTransferTraced(benchmark::State& state) { Forward(state, "bench.usb.traced"); }
BENCHMARK(BM_ForwardUsbTransferTraced);

}  // namespace

int main(int argc, char** argv) {
  // No sinks: a traced line is formatted and queued, then dropped.
  Logger::Instance()->ApplyRegexRules({{std::regex("bench\\.usb\\.traced"), Logger::Trace}});
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_ForwardUsbTransfer", "BM_ThreeCopies", "time", 10},
                                     {"BM_ForwardUsbTransferTraced", "BM_ThreeCopies", "time", 0}});
}
