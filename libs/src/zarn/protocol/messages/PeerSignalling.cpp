/*
 * Builds and interprets the signalling messages that set up and close a viewer's connection, over
 * the LAN or through peer signals. LAN messages run through a small per-connection state, in which
 * the hello decides which kind of signal still counts. Session descriptions are written and read
 * back by a matching pair of functions, and the reader also decides what happens to messages for
 * unknown connections.
 */
#include "zarn/protocol/messages/PeerSignalling.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <utility>

namespace zarn {

connect::ConnectZarnMesgPeerSignal MakePeerSignal(std::string connectionId, std::string data,
                                                  std::string_view preConnectAuthCode) {
  connect::ConnectZarnMesgPeerSignal signal;
  signal.set_connection_id(std::move(connectionId));
  signal.set_data(std::move(data));
  if (!preConnectAuthCode.empty()) {
    signal.set_pre_connect_auth_code(std::string(preConnectAuthCode));
  }
  return signal;
}

std::string MakeCloseSignalData(connect::PeerConnectionCloseMesg::CloseReason reason) {
  connect::PeerConnectionMesg message;
  message.mutable_close()->set_reason(reason);
  std::string bytes;
  // The coded stream lives in its own block because its destructor gives back the unused buffer
  // space; until then the string may be longer than the data written.
  google::protobuf::io::StringOutputStream output(&bytes);
  {
    google::protobuf::io::CodedOutputStream coded(&output);
    // ByteSizeLong also caches the sizes that SerializeWithCachedSizes relies on, so it has to run
    // first.
    coded.WriteVarint32(static_cast<uint32_t>(message.ByteSizeLong()));
    message.SerializeWithCachedSizes(&coded);
  }
  return bytes;
}

LanClientMesgAction HandleLanClientMesg(LanConnectionState& state,
                                        const connect::ConnectLocalClientMesg& message) {
  LanClientMesgAction action;
  // Handled before the signals, so a plain signal arriving in the same message as the first hello
  // is already ignored.
  if (message.has_client_hello()) {
    state.lastHello = message.client_hello();
    state.helloReceived = true;
    action.answerHello = true;
  }
  if (message.has_peer_signal_after_hello()) {
    action.signal = &message.peer_signal_after_hello();
  } else if (message.has_peer_signal() && !state.helloReceived) {
    action.signal = &message.peer_signal();
  }
  // An empty peerId marks that no signal has been delivered yet; later signals leave the
  // connection id alone.
  if (action.signal && state.peerId.empty()) {
    state.connectionId = action.signal->connection_id();
    state.peerId = std::string(kLanPeerId);
  }
  return action;
}

connect::ConnectLocalServerMesg MakeLanServerHello(bool serverFlag) {
  connect::ConnectLocalServerMesg message;
  auto* hello = message.mutable_server_hello();
  hello->set_hello_flag(true);
  hello->set_server_flag(serverFlag);
  return message;
}

connect::PeerConnectionMesg MakeSdpMesg(std::string type, std::string sdp, RtcStack stack) {
  connect::PeerConnectionMesg message;
  auto* description = message.mutable_sdp();
  description->set_type(std::move(type));
  description->set_sdp(std::move(sdp));
  // Left unset for V1, which OfferedStack reads as false.
  if (stack == RtcStack::V2) description->set_rtcv2(true);
  return message;
}

std::optional<RtcStack> OfferedStack(const connect::PeerConnectionMesg& message) {
  if (!message.has_sdp() || message.sdp().type() != "offer") return std::nullopt;
  return message.sdp().rtcv2() ? RtcStack::V2 : RtcStack::V1;
}

UnknownConnectionAction ClassifyForUnknownConnection(const connect::PeerConnectionMesg& message,
                                                     bool acceptOffers) {
  // Checked before close: a message with both opens a connection if offers are accepted, and
  // counts as a close otherwise.
  if (acceptOffers && OfferedStack(message)) return UnknownConnectionAction::OpenConnection;
  if (message.has_close()) return UnknownConnectionAction::IgnoreClose;
  return UnknownConnectionAction::Drop;
}

}  // namespace zarn
