// Receiving a cloud signalling message: parsing a ConnectServerMesg, with and without handing its
// kinds to their handlers through ContainerVisitor. Two messages: one relayed peer signal with a
// 4 KB session description, and a ping (two bytes), where the parse costs least and the
// dispatch shows most. Target: the dispatch adds under 10% to the bare ParseFromArray.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchRatio.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/protocol/messages/CloudMessages.h"
#include "zarn/protocol/messages/ContainerVisitor.h"
#include "zarn/protocol/messages/peer_connection.pb.h"
#include "zarn/protocol/messages/relay.pb.h"

namespace {

using zarn::connect::ConnectServerMesg;

std::string SignalMessage() {
  zarn::connect::PeerConnectionMesg offer;
  offer.mutable_sdp()->set_type("offer");
  offer.mutable_sdp()->set_sdp(std::string(4096, 'a'));
  // The signal's data is the offer with its length prefix.
  zarn::GrowableMemoryStream stream;
  zarn::WriteDelimitedMessage(stream, offer);
  const std::string framed(reinterpret_cast<const char*>(stream.Data()), stream.Length());
  zarn::connect::ConnectZarnMesg relayed;
  relayed.mutable_peer_signal()->set_connection_id("0f8c3b52-7d0e-4c7a-9a51-3c2d1e0b9f44");
  relayed.mutable_peer_signal()->set_data(framed);

  ConnectServerMesg message;
  auto* incomming = message.mutable_incomming();
  incomming->set_client_id("viewer-5b1e6a");
  incomming->set_data(relayed.SerializeAsString());
  incomming->mutable_peer_info()->set_email("someone@example.com");
  incomming->mutable_peer_info()->set_first_name("Some");
  incomming->mutable_peer_info()->set_last_name("One");
  return message.SerializeAsString();
}

std::string PingMessage() {
  ConnectServerMesg message;
  message.mutable_ping();
  return message.SerializeAsString();
}

struct Sink {
  size_t bytes = 0;
  size_t kinds = 0;
};

// A receiver of every kind, in the host's handling order.
auto Receiver() {
  using M = ConnectServerMesg;
  using zarn::OnKind;
  auto count = [](const auto&, Sink& sink) { ++sink.kinds; };
  return zarn::MakeContainerVisitor<M, zarn::kConnectServerMesgHandlingOrder>(
      OnKind<M::kPresenceFieldNumber, &M::has_presence, &M::presence>(count),
      OnKind<M::kCloseFieldNumber, &M::has_close, &M::close>(count),
      OnKind<M::kConnectedFieldNumber, &M::has_connected, &M::connected>(count),
      OnKind<M::kIncommingFieldNumber, &M::has_incomming, &M::incomming>(
          [](const zarn::connect::ConnectServerMesgIncomming& m, Sink& sink) {
            sink.bytes += m.data().size();
          }),
      OnKind<M::kPingFieldNumber, &M::has_ping, &M::ping>(count),
      OnKind<M::kUpdateTokensFieldNumber, &M::has_update_tokens, &M::update_tokens>(count),
      OnKind<M::kIceServersFieldNumber, &M::has_ice_servers, &M::ice_servers>(count),
      OnKind<M::kAuthCompletedFieldNumber, &M::has_auth_completed, &M::auth_completed>(count),
      OnKind<M::kBroadcastSendFieldNumber, &M::has_broadcast_send, &M::broadcast_send>(count),
      OnKind<M::kPresenceAllOfflineFieldNumber, &M::has_presence_all_offline,
             &M::presence_all_offline>(count),
      OnKind<M::kRedeemAuthCodeIdTokenRequiredFieldNumber,
             &M::has_redeem_auth_code_id_token_required, &M::redeem_auth_code_id_token_required>(
          count),
      OnKind<M::kRequestRedeemAuthCodeFieldNumber, &M::has_request_redeem_auth_code,
             &M::request_redeem_auth_code>(count),
      OnKind<M::kTokenRevokedFieldNumber, &M::has_token_revoked, &M::token_revoked>(count),
      OnKind<M::kDeviceConfigFieldNumber, &M::has_device_config, &M::device_config>(count),
      OnKind<M::kForceSessionDisconnectFieldNumber, &M::has_force_session_disconnect,
             &M::force_session_disconnect>(count),
      OnKind<M::kSetDeviceNameFieldNumber, &M::has_set_device_name, &M::set_device_name>(count),
      OnKind<M::kRequestDiagnosticsFieldNumber, &M::has_request_diagnostics,
             &M::request_diagnostics>(count));
}

// Reference: the bare parse.
void BM_ConnectServerMesgParse(benchmark::State& state, const std::string& wire) {
  ConnectServerMesg message;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!message.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) {
      state.SkipWithError("parse failed");
    }
    bytes += message.incomming().data().size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ConnectServerMesgParse, signal, SignalMessage());
BENCHMARK_CAPTURE(BM_ConnectServerMesgParse, ping, PingMessage());

void BM_ConnectServerMesgParseAndDispatch(benchmark::State& state, const std::string& wire) {
  const auto receiver = Receiver();
  ConnectServerMesg message;
  Sink sink;
  for (auto _ : state) {
    if (!message.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) {
      state.SkipWithError("parse failed");
    }
    receiver.Visit(message, sink);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ConnectServerMesgParseAndDispatch, signal, SignalMessage());
BENCHMARK_CAPTURE(BM_ConnectServerMesgParseAndDispatch, ping, PingMessage());

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_ConnectServerMesgParseAndDispatch/signal",
                                      "BM_ConnectServerMesgParse/signal", "time", 1.1},
                                     {"BM_ConnectServerMesgParseAndDispatch/ping",
                                      "BM_ConnectServerMesgParse/ping", "time", 1.1}});
}
