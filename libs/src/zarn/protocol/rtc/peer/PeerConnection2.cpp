/*
 * Runs one WebRTC connection to a single remote peer: setup, offer/answer and candidate exchange,
 * media tracks, data channels, codec switching and teardown. Library events reach the class
 * through PostCallback, which moves them onto the runner given to Init, and the handlers there
 * advance the negotiation and emit messages through Send. Init must come first; it also starts a
 * TURN lookup, during which incoming signals and the class's own negotiation wait until
 * FinishTurnDiscovery releases them. Flags such as closed_, makingOffer_ and
 * remoteCandidatesDirect_ carry the state between the asynchronous steps. Close ends the
 * connection for good, and the posted negotiation steps check closed_ before they touch
 * connection_.
 */
#include "zarn/protocol/rtc/peer/PeerConnection2.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/protocol/rtc/peer/HeaderExtensionConflict.h"
#include "zarn/protocol/rtc/peer/NullZarnVideoCodecFactories.h"
#include "zarn/protocol/rtc/peer/PeerConnection2Logger.h"
#include "zarn/protocol/rtc/peer/TurnServerDnsDiscovery.h"

namespace zarn {

namespace {

// kFecParametersStereo begins with the whole of kFecParameters, so a replacement has to resume
// behind the inserted text or it would match its own output.
constexpr const char* kFecParameters = "minptime=10;useinbandfec=1";
constexpr const char* kFecParametersStereo = "minptime=10;useinbandfec=1;stereo=1";
// These values follow WebRTC's own numbering of description types and signalling states, because
// they are compared with numbers the library returns. Type 1, between the two, is the provisional
// answer.
constexpr int kSdpOffer = 0;
constexpr int kSdpAnswer = 2;
constexpr int32_t kSignalingStable = 0;
constexpr int32_t kSignalingHaveLocalOffer = 1;

const std::map<std::string, std::string>& FieldTrialTable() {
  // Built on first use and kept for the life of the process, so the returned reference stays
  // valid. The map sorts by name, which gives the trial text a fixed order.
  static const std::map<std::string, std::string> table = {
      {"WebRTC-FlexFEC-03", "Enabled"},
      {"WebRTC-FlexFEC-03-Advertised", "Enabled"},
      {"WebRTC-QpParsingKillSwitch", "Enabled"},
      {"WebRTC-Video-H26xPacketBuffer", "Enabled"},
      {"WebRTC-Video-Pacing", "max_delay:2ms"},
      {"WebRTC-SendBufferSizeBytes", "4194304"},
      {"WebRTC-ReceiveBufferSize", "size_bytes:4194304"},
      {"WebRTC-ZeroPlayoutDelay", "max_decode_queue_size:0"},
      {"WebRTC-PacketBufferMaxSize", "4096"},
      {"WebRTC-ZarnExt",
       "inactive_duration:2500ms,pacer_max_burst_size_bytes:10485760,"
       "turn_rtt_equivalency_duration:20ms"},
      {"WebRTC-Pacer-KeyframeFlushing", "Enabled"},
      {"WebRTC-Pacer-FastRetransmissions", "Enabled"},
      {"WebRTC-Pacer-DrainQueue", "Enabled"},
      {"WebRTC-Bwe-TrendlineEstimatorSettings", "window_size:100"},
      {"WebRTC-Bwe-InitialProbing", "Enabled"},
      {"WebRTC-Bwe-ProbingBehavior", "Enabled"},
  };
  return table;
}

// Tries each start position at which `what` still fits, ignoring ASCII case. An empty `what`
// matches any text.
bool ContainsNoCase(const std::string& text, const std::string& what) {
  if (what.empty()) return true;
  if (text.size() < what.size()) return false;
  for (size_t i = 0; i + what.size() <= text.size(); ++i) {
    if (strncasecmp(text.c_str() + i, what.c_str(), what.size()) == 0) return true;
  }
  return false;
}

// Continues searching behind the inserted text, so a `to` that contains `from` does not loop
// forever. `from` must not be empty.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Keeps empty pieces, so JoinLines restores the text exactly: "a\r\nb\r\n" gives "a", "b" and "",
// which join to the same string. A bare "\n" does not split.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (lines.size() < 999999) {
    const size_t end = text.find("\r\n", start);
    // The piece count is capped at 999999; the last piece then takes the rest of the text unsplit,
    // so nothing is lost.
    if (end == std::string::npos || lines.size() == 999998) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

// Copies at most `size` - 1 bytes and a terminating zero.
void CopyText(char* field, size_t size, const std::string& text) {
  // `size` must be at least 1, as size - 1 would wrap around at 0. Longer text is cut: with a size
  // of 4, "abcdef" is stored as "abc".
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out here, before the caller
  // frees the BIO.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// A DER certificate as PEM; empty when it does not convert.
std::string CertificateToPem(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the bytes it read, hence a local copy instead of
  // the string's own pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (certificate == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && PEM_write_bio_X509(bio, certificate) == 1) pem = BioText(bio);
  // Reached on success and on failure alike; BIO_free accepts null, which covers a failed BIO_new.
  BIO_free(bio);
  X509_free(certificate);
  return pem;
}

// Works like CertificateToPem, but d2i_AutoPrivateKey detects the key type from the DER itself. An
// empty result tells AddIdentity that the conversion failed.
std::string PrivateKeyToPem(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr &&
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    pem = BioText(bio);
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

std::string GatewayHintText(const HostEndpoint& hint) {
  // Two or more colons mean an IPv6 literal, which needs brackets to keep the port apart:
  // "fe80::1" with port 443 gives "[fe80::1]:443". A host name with port 0 is printed alone.
  if (std::count(hint.host.begin(), hint.host.end(), ':') < 2) {
    return hint.port != 0 ? fmt::format("{}:{}", hint.host, hint.port) : hint.host;
  }
  return hint.port != 0 ? fmt::format("[{}]:{}", hint.host, hint.port)
                        : fmt::format("[{}]", hint.host);
}

}  // namespace

// The null codec factories ensure that Init has factory objects to take handles from even when its
// caller supplies none.
PeerConnection2::PeerConnection2(std::shared_ptr<Logger::LogComponent> log)
    : log_(log->CreateChild("pc2")),
      eventLogLog_(log->CreateChild("pc2_eventlog")),
      encoderFactory_(std::make_unique<NullZarnVideoEncoderFactory>()),
      decoderFactory_(std::make_unique<NullZarnVideoDecoderFactory>()),
      audioPuller_(log) {
  ZRTC_PeerConnectionFactory_RTCConfiguration_Init(&configuration_);
  PeerConnection2Logger::StartOnce();
  SetupVideoEventCallbacks();
}

PeerConnection2::~PeerConnection2() {
  log_->Log(Logger::Debug, "Destroying....!");
  // The library's registrations go before the holder their callbacks post through.
  connection_ = zrtc::PeerConnection();
  // PostCallback takes the same lock, so a callback cannot be posting while the holder is
  // cancelled.
  std::lock_guard lock(callbackMutex_);
  callbacks_.Cancel();
}

std::string PeerConnection2::FieldTrialsText() {
  std::string text;
  // Each trial becomes "name/value/", as in "WebRTC-Bwe-InitialProbing/Enabled/", and the entries
  // follow one another without further separators.
  for (const auto& [name, value] : FieldTrialTable()) text += name + "/" + value + "/";
  return text;
}

// Field trials are global to the process, so the first connection sets them for later ones too.
// Init calls this before it creates the factory, so that the library finds them in place.
void PeerConnection2::ApplyFieldTrialsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library keeps the text for the life of the process.
    static const std::string text = FieldTrialsText();
    ZRTC_FieldTrial_Set(text.c_str());
  });
}

// The two numberings agree up to 2 and then swap: 3 becomes 4 and 4 becomes 3. Unknown values fall
// back to 0.
int32_t PeerConnection2::TransportPolicyFor(int32_t iceTransports) {
  switch (iceTransports) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 3;
    default:
      return 0;
  }
}

std::string PeerConnection2::EventLogPath(const std::string& directory,
                                          const std::string& connectionId) {
  // For directory "/tmp" and id "abc" this gives "/tmp/abc_rtcevents.log".
  return (std::filesystem::path(directory) / fmt::format("{}_rtcevents.log", connectionId))
      .string();
}

void PeerConnection2::Init(
    ThreadRunner* runner, const std::string& certificateDer, const std::string& privateKeyDer,
    const std::vector<RtcIceServer>& iceServers, webrtc::PortAllocatorFactoryInterface*,
    const std::string& connectionId, const std::string& secondId,
    webrtc::PeerConnectionInterface::IceTransportsType iceTransports, int minPort, int maxPort,
    const rtc::ProxyInfo& proxy, std::unique_ptr<zrtc::ZarnVideoEncoderFactory> encoderFactory,
    std::unique_ptr<zrtc::ZarnVideoDecoderFactory> decoderFactory,
    zrtc::ZarnAudioDecoderFactory audioDecoderFactory, const std::string& eventLogDirectory) {
  // The order matters from here on: trials before the factory, the runner before timers and
  // callbacks, and the complete configuration before the connection is created from it.
  ApplyFieldTrialsOnce();
  runner_ = runner;
  runnerConnections_.SetRunner(runner);
  discoveryTimer_.Reset(runner);
  connectTimer_.Reset(runner);
  descriptionTimer_.Reset(runner);
  disconnectTimer_.Reset(runner);

  // A null factory argument leaves the constructor's null implementation in place.
  if (encoderFactory) encoderFactory_ = std::move(encoderFactory);
  if (decoderFactory) decoderFactory_ = std::move(decoderFactory);
  secondId_ = secondId;
  connectionId_ = connectionId;
  audioDecoderFactory_ = std::move(audioDecoderFactory);
  {
    // Until this point PostCallback finds no runner and drops its tasks. The lock is needed
    // because library callbacks go through the same holder.
    std::lock_guard lock(callbackMutex_);
    callbacks_.Reset(runner);
  }

  // Only sets the poller up; OnConnectionStateChanged starts it. The request returns nothing here,
  // as the statistics arrive later through the OnStats callback.
  statsPoller_.Configure(runner, TimeVal::FromSeconds(1), [this] {
    if (connection_) ZRTC_PeerConnection_RequestStats(connection_.handle());
  });

  // Wrappers around handles just returned by a Create call are built with false, while those
  // around pointers borrowed from a callback are built with true. Keep to that pattern, since it
  // decides who releases the reference.
  audioDeviceModule_ = zrtc::ZarnAudioDeviceModule(ZRTC_ZarnAudioDeviceModule_Create(), false);
  audioPuller_.SetAudioDeviceModule(audioDeviceModule_);

  factory_ = zrtc::PeerConnectionFactory(
      ZRTC_PeerConnectionFactory_Create(audioDeviceModule_.handle(), encoderFactory_->handle(),
                                        decoderFactory_->handle(), audioDecoderFactory_.handle(),
                                        nullptr),
      false);

  if (!AddIdentity(certificateDer, privateKeyDer)) {
    log_->Log(Logger::Error, "Could not add identity");
    // Leaves without a connection and without TURN discovery. Later calls have to cope with an
    // empty connection_, which is why so many of them test it.
    return;
  }
  AddIceServers(iceServers);
  configuration_.iceTransportPolicy = TransportPolicyFor(iceTransports);
  SetProxy(proxy);
  configuration_.minPort = minPort;
  configuration_.maxPort = maxPort;
  CopyText(configuration_.name, sizeof configuration_.name, "zarn");
  configuration_.disableIPv6 = 0;
  configuration_.disableLinkLocal = 0;
  configuration_.enableDscp = 0;
  configuration_.gatherContinually = 1;
  configuration_.tcpCandidatesOff = 0;
  configuration_.candidatePoolSize = 0;
  configuration_.bundlePolicy = 2;

  ZRTC_PeerConnectionOpaque* handle = nullptr;
  ZRTC_StringOpaque* error = nullptr;
  if (factory_ && ZRTC_PeerConnectionFactory_CreatePeerConnection(
                      factory_.handle(), &configuration_, &handle, &error)) {
    connection_ = zrtc::PeerConnection(handle, false);
  }
  // The error object belongs to this method whatever the outcome, so it is released outside the
  // success branch.
  ZRTC_Object_Release(error);
  if (!connection_) {
    // Nothing below calls the library on an empty connection.
    log_->Log(Logger::Error, "Could not create pc");
  } else {
    ZRTC_BandwidthEstimationSettings settings{};
    // Lets bandwidth probing begin before any media is flowing, so an estimate can exist by the
    // time the first frames are sent.
    settings.allowProbeWithoutMedia = 1;
    ZRTC_PeerConnection_ReconfigureBandwidthEstimation(connection_.handle(), &settings);
    RegisterCallbacks();
  }

  // An event log needs both a directory and a log component that lets Debug messages through.
  if (!eventLogDirectory.empty() && eventLogLog_->Threshold() <= Logger::Debug) {
    StartEventLog(eventLogDirectory);
  }
  // Comes last because the connection already exists with the servers passed in; the lookup only
  // replaces them later. From here on, incoming signals are queued until it ends.
  StartTurnDiscovery(iceServers);
}

// Converts both parts before storing either, so a failed conversion leaves configuration_
// untouched.
bool PeerConnection2::AddIdentity(const std::string& certificateDer,
                                  const std::string& privateKeyDer) {
  std::string certificate = CertificateToPem(certificateDer);
  if (certificate.empty()) {
    log_->Log(Logger::Error, "Could not covert cert to pem");
    return false;
  }
  std::string key = PrivateKeyToPem(privateKeyDer);
  if (key.empty()) {
    log_->Log(Logger::Error, "Could not convert key to pem");
    return false;
  }
  for (auto& identity : configuration_.identities) {
    // A null certificatePem marks a free slot; the first one found is filled.
    if (identity.certificatePem != nullptr) continue;
    // configuration_ holds bare pointers into these strings. certificateTexts_ therefore has to
    // outlive their use and must not move its elements when it grows.
    identity.certificatePem = certificateTexts_.emplace_back(std::move(certificate)).c_str();
    identity.privateKeyPem = certificateTexts_.emplace_back(std::move(key)).c_str();
    break;
  }
  return true;
}

// Fills free slots and never overwrites, so a second call appends; OnTurnDiscoveryResult clears
// the list first for that reason. Servers beyond the fixed number of slots are left out.
void PeerConnection2::AddIceServers(const std::vector<RtcIceServer>& servers) {
  for (const RtcIceServer& server : servers) {
    std::string url = server.url;
    // STUN URLs take no transport query, so "stun:host:3478?transport=udp" becomes
    // "stun:host:3478". The test looks for "stun" anywhere in the URL, host name included.
    if (ContainsNoCase(url, "stun")) ReplaceAll(url, "?transport=udp", "");
    for (auto& entry : configuration_.iceServers) {
      if (entry.url != nullptr) continue;
      // The moved-from url is not used again, because the break below ends the search after one
      // slot. As with the certificates, the entry only points into iceServerTexts_.
      entry.url = iceServerTexts_.emplace_back(std::move(url)).c_str();
      entry.username = iceServerTexts_.emplace_back(server.username).c_str();
      entry.password = iceServerTexts_.emplace_back(server.password).c_str();
      entry.hostname = iceServerTexts_.emplace_back(server.hostname).c_str();
      break;
    }
  }
}

void PeerConnection2::ClearIceServers() {
  // The records are blanked before their texts are freed, so configuration_ never holds pointers
  // to released strings.
  for (auto& entry : configuration_.iceServers) entry = ZRTC_IceServer{};
  iceServerTexts_.clear();
}

void PeerConnection2::SetProxy(const rtc::ProxyInfo& proxy) {
  ZRTC_ProxyInfo& record = configuration_.proxy;
  const size_t passwordLength = proxy.password.GetLength();
  // The extra 1 leaves room for the terminating zero. A password that does not fit is replaced by
  // an empty one instead of being cut, and the other proxy fields are still filled in.
  if (passwordLength + 1 > sizeof record.password) {
    log_->Log(Logger::Error, "Proxy pass is too long!");
    record.password[0] = '\0';
  } else {
    proxy.password.CopyTo(record.password, true);
  }
  CopyText(record.username, sizeof record.username, proxy.username);
  CopyText(record.host, sizeof record.host, proxy.address.hostname());
  record.port = static_cast<uint16_t>(proxy.address.port());
  // Values outside 0 to 3 are stored as 0.
  record.type = proxy.type >= 0 && proxy.type <= 3 ? static_cast<int32_t>(proxy.type) : 0;
}

// Brings a library callback onto the runner. The handlers use member state without a lock and rely
// on running there, so new callbacks must come through here too. Holding the mutex across test and
// post keeps Cancel from slipping in between; with no runner set, the task is dropped.
void PeerConnection2::PostCallback(Task task) {
  std::lock_guard lock(callbackMutex_);
  if (callbacks_.runner() != nullptr) callbacks_.RunAsync(std::move(task));
}

void PeerConnection2::RegisterCallbacks() {
  connection_.OnConnectionChange([this](ZRTC_PeerConnection_State state) {
    PostCallback([this, state] { OnConnectionStateChanged(state); });
  });
  connection_.OnSignalingStateChange([this](ZRTC_PeerConnection_SignalingState state) {
    PostCallback([this, state] { OnSignalingStateChanged(state); });
  });
  connection_.OnIceCandidate([this](zrtc::IceCandidate candidate) {
    PostCallback([this, candidate] { OnLocalIceCandidate(candidate); });
  });
  connection_.OnNegotiationNeededEvent(
      [this](uint32_t event) { PostCallback([this, event] { StartRenegotiation(event); }); });
  connection_.OnDataChannel([this](ZRTC_DataChannelOpaque* channel) {
    // The raw pointer is only borrowed for the callback, so a holder with its own reference
    // travels with the posted task. The receiver and statistics callbacks below do the same.
    zrtc::Object<ZRTC_DataChannelOpaque> held(channel, true);
    PostCallback([this, held] { OnDataChannel(zrtc::DataChannel(held.handle(), true)); });
  });
  connection_.OnTrack([this](zrtc::RtpTransceiver transceiver) {
    PostCallback([this, transceiver] { OnTrack(transceiver); });
  });
  connection_.OnRemoveTrack([this](ZRTC_RtpReceiverOpaque* receiver) {
    zrtc::RtpReceiver held(receiver, true);
    PostCallback([this, held] { OnRemoveTrack(held); });
  });
  connection_.OnStats([this](ZRTC_PeerConnectionStatsOpaque* stats) {
    zrtc::PeerConnectionStats held(stats, true);
    PostCallback([this, held] { zrtcStats(held); });
  });
}

void PeerConnection2::StartEventLog(const std::string& directory) {
  const std::string path = EventLogPath(directory, connectionId_);
  log_->Log(Logger::Info, "Saving rtc event log: {}", path);
  eventLogCollector_ = std::make_unique<RtcEventLogCollector>(path);
  // The collector is created even without a connection, but it has nothing to record then. It
  // stays a member because the library goes on using its handle after this call.
  if (!connection_) return;
  if (!ZRTC_StartRtcEventLog(connection_.handle(), eventLogCollector_->handle(), 100)) {
    log_->Log(Logger::Error, "Could not start event log");
  }
}

void PeerConnection2::StartTurnDiscovery(const std::vector<RtcIceServer>& servers) {
  if (turnDiscoveryRunning_) return;
  log_->Log(Logger::Info, "Starting turn Discovery...");
  auto promise = TurnServerDnsDiscovery::Discover(log_, servers);
  // Marked running first: a result that is already there is posted, never handled inline.
  turnDiscoveryRunning_ = true;
  // The result is delivered through runnerConnections_ with a lifetime check, so one that arrives
  // after this object has gone does not call into it.
  SignalConnections::AsyncWithLifetimeCheck deliver(
      runnerConnections_,
      [this](const std::vector<RtcIceServer>& result) { OnTurnDiscoveryResult(result); });
  promise->Then(runnerConnections_,
                [deliver](const std::vector<RtcIceServer>& result) { deliver(result); });
  // Limits how long signalling can be held up: on timeout the queued work goes ahead with the
  // servers the connection was created with.
  discoveryTimer_.RunAsync(
      [this] {
        log_->Log(Logger::Info, "Turn discovery timeout");
        FinishTurnDiscovery();
      },
      turnDiscoveryTimeout_);
}

void PeerConnection2::OnTurnDiscoveryResult(const std::vector<RtcIceServer>& servers) {
  log_->Log(Logger::Info, "Turn discovery done");
  // After a timeout the flag is already false, so a late result is ignored and the connection
  // keeps its first servers.
  if (!turnDiscoveryRunning_ || closed_) return;
  log_->Log(Logger::Info, "Updating turn config: {} servers", servers.size());
  // The discovered list replaces the old one entirely. A failed update is only logged, and
  // discovery still finishes, since the queued signals must not stay stuck.
  ClearIceServers();
  AddIceServers(servers);
  if (connection_) {
    zrtc::Error error(ZRTC_PeerConnection_SetConfiguration(connection_.handle(), &configuration_),
                      false);
    if (error.IsError()) {
      log_->Log(Logger::Error, "Could not set updated config: {}", error.ToString());
    }
  }
  FinishTurnDiscovery();
}

void PeerConnection2::FinishTurnDiscovery() {
  discoveryTimer_.Cancel();
  // Cleared before the replay, because StartRenegotiation would otherwise defer itself again.
  turnDiscoveryRunning_ = false;
  std::vector<std::pair<std::string, std::string>> queued;
  // The queue is emptied into a local first, so handling a message cannot disturb the list being
  // walked.
  queued.swap(queuedSignals_);
  for (const auto& [peerId, message] : queued) OnReceivedSignalFromPeerInternal(peerId, message);
  // negotiationPending_ was set by a negotiation event that could not be acted on at the time. The
  // received signals go first, in order of arrival.
  if (negotiationPending_) StartRenegotiation(0);
}

// Relays the encoder selectors' events to videoEvents. AddStreams gives each selector the same
// selectorSignals_, so connecting once in the constructor covers selectors made later. The calls
// stay on the same thread because a listener replies through the `answer` reference, which the
// selector reads as soon as the call returns.
void PeerConnection2::SetupVideoEventCallbacks() {
  VideoEventSignals& from = *selectorSignals_;
  connections_.Add(from.resolutionChange.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_,
      [this](const std::string& id, const ZSizeT<int>& size, std::optional<VideoCodec>& answer) {
        videoEvents.resolutionChange(id, size, answer);
      })));
  connections_.Add(from.availableBitrate.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_,
      [this](const std::string& id, long long bps, std::optional<VideoCodec>& answer) {
        videoEvents.availableBitrate(id, bps, answer);
      })));
  connections_.Add(from.currentEncoder.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_,
      [this](const std::string& id, VideoCodec codec) { videoEvents.currentEncoder(id, codec); })));
  connections_.Add(from.encoderBroken.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& id, std::optional<VideoCodec>& answer) {
        videoEvents.encoderBroken(id, answer);
      })));
}

// ---- Signalling ----

void PeerConnection2::OnReceivedSignalFromPeer(const std::string& peerId,
                                               const std::string& message) {
  if (turnDiscoveryRunning_) {
    queuedSignals_.emplace_back(peerId, message);
    // Remembering the sender of the first queued signal allows a pending negotiation to start once
    // discovery ends.
    if (peerId_.empty()) peerId_ = peerId;
    return;
  }
  OnReceivedSignalFromPeerInternal(peerId, message);
}

// A message may carry a description, a close and a candidate; they are handled in that order. One
// that does not parse ends the connection.
void PeerConnection2::OnReceivedSignalFromPeerInternal(const std::string& peerId,
                                                       const std::string& message) {
  connect::PeerConnectionMesg parsed;
  // One delimited message, read as the legacy connection reads it: bytes behind it are left.
  StaticMemoryStream stream(static_cast<const void*>(message.data()), message.size());
  const bool ok = ReadDelimitedMessage(*log_, stream, parsed);
  if (!ok) {
    log_->Log(Logger::Error, "Could not parse remote peer message");
    Close(connect::PeerConnectionCloseMesg::CouldNotParseMessage);
    return;
  }
  if (parsed.has_sdp()) {
    if (closed_) return;
    HandleRemoteDescription(peerId, parsed.sdp());
  }
  if (parsed.has_close()) {
    log_->Log(Logger::Info, "Got close message from remote: Reason: {}",
              static_cast<int>(parsed.close().reason()));
    // The peer has closed already, so Close must not answer with a close message of its own.
    maySendClose_ = false;
    Close(parsed.close().reason());
  }
  if (parsed.has_ice_candidate()) {
    if (remoteCandidatesDirect_) {
      AddRemoteIceCandidate(parsed.ice_candidate(), false);
    } else {
      // Candidates can overtake the offer they belong to. They wait here until OnLocalAnswerSet
      // flushes them, or go straight in once this side has started an offer.
      candidateQueue_.push_back(parsed.ice_candidate());
    }
  }
}

void PeerConnection2::HandleRemoteDescription(const std::string& peerId,
                                              const connect::PeerConnectionSdpMesg& sdp) {
  // The first peer id seen is kept for the life of the connection, and descriptions from another
  // peer are ignored.
  if (!peerId_.empty() && peerId_ != peerId) {
    log_->Log(Logger::Error, "Peer id changed mid-connection");
    return;
  }
  if (peerId_.empty()) peerId_ = peerId;
  const int type = ZRTC_SDPType_FromString(sdp.type().c_str());
  auto made = zrtc::SessionDescription::Create(type, sdp.sdp());
  if (auto* error = std::get_if<zrtc::String>(&made)) {
    log_->Log(Logger::Error, "Could not parse received sdp: {} - {}", sdp.sdp(), error->str());
    return;
  }
  zrtc::SessionDescription description = std::move(std::get<zrtc::SessionDescription>(made));
  log_->Log(Logger::Debug, "Remote SDP received: {}", sdp.sdp());

  const bool offer = type == kSdpOffer;
  // Settles the case where both sides offer at once. The side that called ConnectToPeer takes the
  // remote offer, while the other side ignores it if it collides with its own, so exactly one
  // offer survives.
  if (offer && !initiator_) {
    bool accept = false;
    if (!makingOffer_) {
      const int32_t state =
          connection_ ? ZRTC_PeerConnection_GetSignalingState(connection_.handle()) : -1;
      // In the have-local-offer state an offer is still taken if an answer is being applied, since
      // the state is about to become stable. Without a connection the state is -1 and the offer is
      // ignored.
      accept =
          state == kSignalingStable || (state == kSignalingHaveLocalOffer && remoteAnswerPending_);
    }
    if (!accept) {
      log_->Log(Logger::Info, "Glare, ignoring offer");
      return;
    }
  }
  // The engine would take such a description, then fail every later one of its own, leaving the
  // viewer connected without video: it is refused at once, and the viewer is told.
  if (std::optional<HeaderExtensionConflict> conflict = HeaderExtensionConflict::Find(sdp.sdp())) {
    log_->Log(Logger::Error, "Refusing remote description: {}", conflict->Describe());
    // This may be the first description from the peer, and SendCloseMessage stays silent until the
    // flag is set.
    maySendClose_ = true;
    Close(connect::PeerConnectionCloseMesg::CouldNotParseMessage);
    return;
  }
  remoteAnswerPending_ = type == kSdpAnswer;
  // An answer proves that the peer is there, so the limit set by ConnectToPeer no longer applies.
  if (type == kSdpAnswer) connectTimer_.Cancel();
  // Started once, by the first accepted description, and cancelled on Connected. A renegotiation
  // must not start it again: an established connection need not report Connected anew, and the
  // timer would then close it.
  if (!descriptionTimerStarted_) {
    descriptionTimerStarted_ = true;
    descriptionTimer_.RunAsync(
        [this] { Close(connect::PeerConnectionCloseMesg::UnableToEstablishP2P); },
        descriptionTimeout_);
  }
  maySendClose_ = true;
  if (!connection_) return;
  connection_.SetRemoteDescription(
      description, [this, offer](zrtc::Error error, zrtc::SessionDescription) {
        PostCallback([this, error, offer] { OnRemoteDescriptionSet(error, offer); });
      });
}

// The negotiation splits here. A remote answer completes it, while a remote offer continues
// through CreateAnswer, OnAnswerCreated and OnLocalAnswerSet.
void PeerConnection2::OnRemoteDescriptionSet(const zrtc::Error& error, bool offer) {
  if (closed_) return;
  // Reset before the error check, so a failed answer does not leave later offers judged as if one
  // were still being applied.
  remoteAnswerPending_ = false;
  if (error.IsError()) {
    log_->Log(Logger::Error, "Could not set remote description: {}", error.ToString());
    return;
  }
  if (!offer) {
    descriptionsComplete_ = true;
    // The gateway addresses may have been resolved earlier, while the descriptions were still
    // incomplete; this is the retry.
    InjectGatewayCandidate();
    return;
  }
  connection_.CreateAnswer([this](zrtc::Error e, zrtc::SessionDescription answer) {
    PostCallback([this, e, answer] { OnAnswerCreated(e, answer); });
  });
}

void PeerConnection2::OnAnswerCreated(const zrtc::Error& error,
                                      const zrtc::SessionDescription& answer) {
  if (closed_) return;
  if (error.IsError() || !answer) {
    log_->Log(Logger::Error, "Could not create answer: {}", error.ToString());
    return;
  }
  // The text must be changed before SetLocalDescription, so that the engine and the peer work from
  // the same answer.
  std::optional<zrtc::SessionDescription> mutated = MutateSessionDescription(answer);
  if (!mutated) {
    log_->Log(Logger::Error, "Could not mutate answer");
    return;
  }
  connection_.SetLocalDescription(*mutated, [this](zrtc::Error e, zrtc::SessionDescription) {
    PostCallback([this, e] { OnLocalAnswerSet(e); });
  });
}

void PeerConnection2::OnLocalAnswerSet(const zrtc::Error& error) {
  if (closed_) return;
  if (error.IsError()) {
    log_->Log(Logger::Error, "Could not set local description: {}", error.ToString());
    return;
  }
  // The answer is sent only after the engine has accepted it, and is read back from the
  // connection.
  SendSessionDescription();
  // Set before the flush: from now on new candidates bypass the queue, and the ones held back are
  // added right after.
  remoteCandidatesDirect_ = true;
  ProcessCandidateQueue();
  descriptionsComplete_ = true;
  InjectGatewayCandidate();
}

void PeerConnection2::ProcessCandidateQueue() {
  log_->Log(Logger::Debug, "Processing queued remote candidates");
  std::vector<connect::PeerConnectionIceCandidateMesg> queue;
  queue.swap(candidateQueue_);
  for (const auto& candidate : queue) AddRemoteIceCandidate(candidate, true);
}

// Adds one remote candidate after asking the candidatePolicy listeners. `queued` only affects the
// log line.
void PeerConnection2::AddRemoteIceCandidate(
    const connect::PeerConnectionIceCandidateMesg& candidate, bool queued) {
  if (!connection_) {
    log_->Log(Logger::Info, "Ignoring candidate: connection closed");
    return;
  }
  log_->Log(Logger::Info, "Got candidate: {} {}", candidate.candidate(), queued ? "(queued)" : "");
  std::string error;
  std::optional<zrtc::IceCandidate> made = zrtc::IceCandidate::Create(
      candidate.sdp_mid(), static_cast<uint32_t>(candidate.sdp_mline_index()),
      candidate.candidate(), error);
  if (!made) {
    log_->Log(Logger::Error, "Could not parse ice candidate: {}", error);
    return;
  }
  const ZRTC_Cricket_IceCandidate record = ZRTC_IceCandidate_GetCricketCandidate(made->handle());
  // The type is a fixed-size character field, so strnlen bounds the read in case no terminating
  // zero fits.
  RtcIceCandidate policy{std::string(record.type, strnlen(record.type, sizeof record.type))};
  bool allow = true;
  // The second argument tells listeners the direction: true for a remote candidate, false for a
  // local one. `allow` starts as true, so without a listener the candidate passes.
  candidatePolicy(policy, true, allow);
  if (allow) {
    if (!connection_.AddIceCandidate(*made))
      log_->Log(Logger::Error, "Could not add Ice candidate");
  } else {
    log_->Log(Logger::Info, "Dropping candidate of type: {} due to policy: {}", policy.type,
              std::string(record.summary, strnlen(record.summary, sizeof record.summary)));
  }
}

void PeerConnection2::OnLocalIceCandidate(const zrtc::IceCandidate& candidate) {
  const ZRTC_Cricket_IceCandidate record =
      ZRTC_IceCandidate_GetCricketCandidate(candidate.handle());
  RtcIceCandidate policy{std::string(record.type, strnlen(record.type, sizeof record.type))};
  bool allow = true;
  candidatePolicy(policy, false, allow);
  if (allow) {
    SendIceCandidate(candidate);
  } else {
    log_->Log(Logger::Info, "Not sending candidate due to policy: {}", candidate.GetSDP());
  }
}

// Asks for stereo Opus by extending the format line: "a=fmtp:111 minptime=10;useinbandfec=1" gains
// ";stereo=1" at its end. Lines without that parameter text are unchanged.
std::string PeerConnection2::AddStereo(const std::string& sdp) {
  std::vector<std::string> lines = SplitLines(sdp);
  for (std::string& line : lines) {
    if (ContainsNoCase(line, kFecParameters))
      ReplaceAll(line, kFecParameters, kFecParametersStereo);
  }
  return JoinLines(lines);
}

// The change is made on the text and a new description of the same type is parsed from it. If the
// parse fails the result is empty and the caller stops the negotiation step.
std::optional<zrtc::SessionDescription> PeerConnection2::MutateSessionDescription(
    const zrtc::SessionDescription& description) {
  const std::string text = AddStereo(description.GetSDP());
  auto made = zrtc::SessionDescription::Create(description.GetType(), text);
  if (auto* error = std::get_if<zrtc::String>(&made)) {
    log_->Log(Logger::Error, "Could not mutate: {} - {}", text, error->str());
    return std::nullopt;
  }
  return std::move(std::get<zrtc::SessionDescription>(made));
}

// Makes this side the initiator, which also decides glare in HandleRemoteDescription. It creates
// no offer itself; that follows from the library's negotiation-needed event. Without an answer in
// time the connection closes as PeerUnavailable.
void PeerConnection2::ConnectToPeer(const std::string& peerId) {
  log_->Log(Logger::Debug, "PeerConnection: Connecting to peer: {}", peerId);
  initiator_ = true;
  peerId_ = peerId;
  StartGatewayUdpResolution();
  connectTimer_.RunAsync([this] { Close(connect::PeerConnectionCloseMesg::PeerUnavailable); },
                         connectTimeout_);
}

// Starts an offer, or notes that one is due while discovery runs or no peer is known.
// FinishTurnDiscovery picks the note up and passes 0 as the event.
void PeerConnection2::StartRenegotiation(uint32_t event) {
  log_->Log(Logger::Debug, "Negotiation needed:{} ", event);
  if (closed_) return;
  if (turnDiscoveryRunning_) {
    negotiationPending_ = true;
    return;
  }
  if (peerId_.empty()) {
    negotiationPending_ = true;
    log_->Log(Logger::Debug, "Ignoring negotiation needed event because peer id is not set");
    return;
  }
  negotiationPending_ = false;
  if (!connection_) return;
  remoteCandidatesDirect_ = true;
  // The signalling state still reads stable until the local offer is set, so this flag is what
  // reveals a colliding remote offer in the meantime.
  makingOffer_ = true;
  connection_.CreateOffer([this](zrtc::Error error, zrtc::SessionDescription offer) {
    PostCallback([this, error, offer] { OnOfferCreated(error, offer); });
  });
}

void PeerConnection2::OnOfferCreated(const zrtc::Error& error,
                                     const zrtc::SessionDescription& offer) {
  if (closed_) return;
  if (error.IsError() || !offer) {
    log_->Log(Logger::Error, "CreateOffer failed: {}", error.ToString());
    return;
  }
  std::optional<zrtc::SessionDescription> mutated = MutateSessionDescription(offer);
  if (!mutated) {
    log_->Log(Logger::Error, "Could not mutate offer");
    return;
  }
  const std::string text = mutated->GetSDP();
  connection_.SetLocalDescription(*mutated, [this, text](zrtc::Error e, zrtc::SessionDescription) {
    PostCallback([this, e, text] {
      if (closed_) return;
      // The offer is now set or refused, so from here the signalling state alone shows whether a
      // remote offer collides.
      makingOffer_ = false;
      if (e.IsError()) {
        log_->Log(Logger::Error, "SetLocalDescription failed: {} - {}", e.ToString(), text);
        return;
      }
      // The peer is about to learn of this connection, so a later Close has to tell it.
      maySendClose_ = true;
      SendSessionDescription();
    });
  });
}

// Returns the last state reported to OnConnectionStateChanged; a value outside 0 to 5 is logged
// and reported as closed.
int32_t PeerConnection2::GetConnectionState() {
  if (lastConnectionState_ >= 0 && lastConnectionState_ <= 5) return lastConnectionState_;
  log_->Log(Logger::Info, "Connection State: Unknown ({})", lastConnectionState_);
  return ConnectionClosed;
}

void PeerConnection2::OnConnectionStateChanged(int32_t state) {
  lastConnectionState_ = state;
  // The first state report starts the polling, and IsRunning keeps later reports from starting it
  // again. After Close it stays stopped.
  if (!closed_ && !statsPoller_.IsRunning()) {
    statsPoller_.StartWithInitialDelay(TimeVal::FromSeconds(1));
  }
  switch (state) {
    case 0:
      log_->Log(Logger::Info, "Connection State: New");
      break;
    case 1:
      log_->Log(Logger::Info, "Connection State: Connecting");
      break;
    case 2:
      log_->Log(Logger::Info, "Connection State: Connected");
      // Ends both waits: the one for the first connection and the grace period after a disconnect.
      descriptionTimer_.Cancel();
      disconnectTimer_.Cancel();
      break;
    case 3:
      log_->Log(Logger::Info, "Connection State: Disconnected");
      // A disconnect is often brief, so the connection closes only if Connected does not return
      // within disconnectTimeout_.
      disconnectTimer_.RunAsync([this] { Close(connect::PeerConnectionCloseMesg::PeerWentDown); },
                                disconnectTimeout_);
      break;
    // Only logged; a disconnect timer that is already running goes on and can still close the
    // connection.
    case 4:
      log_->Log(Logger::Info, "Connection State: Failed");
      break;
    case 5:
      log_->Log(Logger::Info, "Connection State: Closed");
      break;
    default:
      log_->Log(Logger::Info, "Connection State: Unknown ({})", state);
      break;
  }
}

void PeerConnection2::OnSignalingStateChanged(int32_t state) {
  log_->Log(Logger::Info, "Signaling state changed: {}", state);
  if (state == kSignalingStable) {
    // Stable means the negotiation announced by AddStreams has ended, so its codecs are known and
    // the waiting switches can be applied.
    codecSwitchHold_ = false;
    ProcessCodecSwitchQueue();
  }
}

void PeerConnection2::StartGatewayUdpResolution() {
  if (!gatewayHint_) return;
  log_->Log(Logger::Info, "Resolving gateway {}", GatewayHintText(*gatewayHint_));
  auto promise = gatewayHint_->ResolveAsync();
  SignalConnections::AsyncWithLifetimeCheck deliver(
      runnerConnections_,
      [this](const std::vector<IPAddress>& addresses) { OnGatewayResolved(addresses); });
  promise->Then(runnerConnections_,
                [deliver](const std::vector<IPAddress>& addresses) { deliver(addresses); });
}

void PeerConnection2::OnGatewayResolved(const std::vector<IPAddress>& addresses) {
  if (addresses.empty()) {
    log_->Log(Logger::Error, "Could not resolve gateway hint; skipping candidate");
    return;
  }
  log_->Log(Logger::Info, "Gateway address resolved");
  gatewayAddresses_ = addresses;
  // Resolution and negotiation finish in either order. Each calls InjectGatewayCandidate, and the
  // call that finds both done does the work.
  InjectGatewayCandidate();
}

std::string PeerConnection2::GatewayCandidateLine(size_t index, const IPAddress& address) {
  const int family = address.Family();
  const uint16_t port = family == AF_INET || family == AF_INET6 ? address.Port() : 0;
  // Follows the ICE priority formula for a host candidate: 126 * 2^24 + preference * 256 + 255 for
  // component 1. Index 0 has preference 65535 and gives 2130706431, index 1 gives 2130706175, so
  // earlier addresses are preferred. From index 65535 on the preference stays 0.
  uint32_t priority = 0x7E0000FF;
  if (index < 65535) priority += static_cast<uint32_t>(65535 - index) * 256;
  return fmt::format("candidate:{} {} udp {} {} {} typ host generation 0", index + 1, 1, priority,
                     address.AddressText(), port);
}

void PeerConnection2::InjectGatewayCandidate() {
  // Runs at most once per connection, and only when addresses and both descriptions are there.
  if (gatewayInjected_ || gatewayAddresses_.empty() || !descriptionsComplete_) return;
  if (!connection_) {
    log_->Log(Logger::Info, "Ignoring gateway candidate: connection closed");
    return;
  }
  std::vector<std::pair<std::string, int>> sections;
  ZRTC_SessionDescriptionOpaque* local =
      ZRTC_PeerConnection_GetLocalDescription(connection_.handle());
  zrtc::SessionDescription description(local, false);
  int index = -1;
  // Pairs each media section's id with its position, counting from 0 at the first "m=" line. A
  // second section holding "a=mid:1" yields ("1", 1); the 6 skips "a=mid:". Lines before the first
  // section are passed over because index is still -1.
  for (const std::string& line : SplitLines(description ? description.GetSDP() : std::string())) {
    if (line.rfind("m=", 0) == 0) ++index;
    if (line.rfind("a=mid:", 0) == 0 && index >= 0) sections.emplace_back(line.substr(6), index);
  }
  // Set before the checks below, so a description without sections is reported once and not tried
  // again.
  gatewayInjected_ = true;
  if (sections.empty()) {
    log_->Log(Logger::Error, "Local description has no m-lines; can't inject gateway candidate");
    return;
  }
  for (size_t i = 0; i < gatewayAddresses_.size(); ++i) {
    const std::string line = GatewayCandidateLine(i, gatewayAddresses_[i]);
    log_->Log(Logger::Info, "Injecting gateway candidate: {}", line);
    // Each address is offered for each section. A failure for one section is logged and the others
    // still get theirs.
    for (const auto& [mid, mline] : sections) {
      std::string error;
      std::optional<zrtc::IceCandidate> candidate =
          zrtc::IceCandidate::Create(mid, static_cast<uint32_t>(mline), line, error);
      if (!candidate) {
        log_->Log(Logger::Error, "Could not parse gateway candidate for mid {}: {}", mid, error);
      } else if (!connection_.AddIceCandidate(*candidate)) {
        log_->Log(Logger::Error, "Could not add gateway candidate for mid {}", mid);
      }
    }
  }
}

void PeerConnection2::Send(PeerSignalType type, const connect::PeerConnectionMesg& message) {
  std::string bytes = DelimitedMessageBytes(message);
  bool handled = false;
  // A listener that sets `handled` takes over delivery, and outgoingSignal is then not raised.
  messageIntercept(bytes, handled);
  if (!handled) outgoingSignal(type, peerId_, bytes);
}

// Reads the description from the connection, so it must run after SetLocalDescription has
// succeeded; both callers wait for that.
void PeerConnection2::SendSessionDescription() {
  if (peerId_.empty()) {
    log_->Log(Logger::Error, "Null peer id, can not send session desc");
    return;
  }
  zrtc::SessionDescription local(ZRTC_PeerConnection_GetLocalDescription(connection_.handle()),
                                 false);
  if (!local) return;
  const std::string text = local.GetSDP();
  const int type = local.GetType();
  connect::PeerConnectionMesg message;
  auto* sdp = message.mutable_sdp();
  const char* name = ZRTC_SDPType_ToString(type);
  sdp->set_type(name != nullptr ? name : "");
  sdp->set_sdp(text);
  sdp->set_rtcv2(true);
  Send(type == kSdpOffer ? PeerSignalOffer : PeerSignalDescription, message);
  log_->Log(Logger::Debug, "Sending Session Description: {}", text);
}

void PeerConnection2::SendIceCandidate(const zrtc::IceCandidate& candidate) {
  const std::string line = candidate.GetSDP();
  log_->Log(Logger::Info, "Sending candidate: {}", line);
  connect::PeerConnectionMesg message;
  auto* ice = message.mutable_ice_candidate();
  ice->set_candidate(line);
  ice->set_sdp_mid(zrtc::TakeText(ZRTC_IceCandidate_GetSDPMid(candidate.handle())));
  // The candidate travels with both its section id and its index, the same pair
  // AddRemoteIceCandidate needs to rebuild one.
  ice->set_sdp_mline_index(ZRTC_IceCandidate_GetSDPMLineIndex(candidate.handle()));
  Send(PeerSignalCandidate, message);
}

// Silent until a local offer has been set or a remote description accepted or refused for its
// header extensions, and again once the peer has closed first.
void PeerConnection2::SendCloseMessage(CloseReason reason) {
  if (!maySendClose_ || peerId_.empty()) return;
  connect::PeerConnectionMesg message;
  message.mutable_close()->set_reason(reason);
  Send(PeerSignalClose, message);
}

void PeerConnection2::Close(CloseReason reason) {
  if (closed_) return;
  // Set before anything else, so a listener that calls Close again from one of the signals below
  // returns at once.
  closed_ = true;
  log_->Log(Logger::Info, "Closing. Reason:{}", static_cast<int>(reason));
  if (!connection_) return;
  SendCloseMessage(reason);
  {
    std::lock_guard lock(callbackMutex_);
    // Library events stop being posted before the teardown begins, so no new handler is queued
    // against a half-closed object.
    callbacks_.Cancel();
  }
  statsPoller_.Stop();
  disconnectTimer_.Cancel();
  descriptionTimer_.Cancel();
  // The streams learn the reason while the connection still exists; closing the connection first
  // would end their channels without it.
  for (const auto& stream : dataChannelStreams_) stream->CloseWithError(static_cast<int>(reason));
  closed(reason);
  ZRTC_PeerConnection_Close(connection_.handle());
  connection_ = zrtc::PeerConnection();
  // Frame callbacks hold raw pointers to these records, so they are freed only after the
  // connection is released. Signals obtained from GetRemoteVideoFrameSignal are invalid from here
  // on.
  remoteVideoSinks_.clear();
  dataChannelStreams_.clear();
}

// ---- Media ----

bool PeerConnection2::AddStreams(const std::string&, const std::string& videoTrackId,
                                 RtcDesktopVideoCapturer* capturer, const std::string& audioTrackId,
                                 webrtc::AudioTrackInterface* audioTrack, bool startSuspended) {
  if (capturer == nullptr && audioTrack == nullptr) {
    log_->Log(Logger::Error, "Trying to add empty streams");
    return false;
  }
  // The capturer is handed over with the call: a refused one is deleted here, as no bridge
  // will own it.
  std::unique_ptr<RtcDesktopVideoCapturer> refused(capturer);
  if (closed_ || !connection_) return false;
  if (capturer != nullptr) {
    // Adding a transceiver triggers a negotiation, so codec switches are held until the signalling
    // state is stable again. A switch made now would find no negotiated codecs.
    codecSwitchHold_ = true;
    zrtc::VideoTrackSource source(ZRTC_VideoTrackSource_Create(), false);
    zrtc::VideoTrack track(ZRTC_PeerConnectionFactory_CreateVideoTrack(
                               factory_.handle(), source.handle(), videoTrackId.c_str()),
                           false);
    auto added = connection_.AddTransceiver(
        zrtc::MediaStreamTrack(ZRTC_VideoTrack_To_MediaStreamTrack(track.handle()), false));
    if (auto* error = std::get_if<zrtc::Error>(&added)) {
      log_->Log(Logger::Error, "Could not create video transciever: {}", error->ToString());
      return false;
    }
    zrtc::RtpSender sender = std::get<zrtc::RtpTransceiver>(added).GetSender();
    // Ownership of the capturer passes to the bridge here. The raw pointer used below remains
    // valid because the bridge is kept in capturerBridges_.
    auto bridge = std::make_unique<Bridge_VideoCapturerToVideoTrackSource>(
        videoTrackId, refused.release(), source);
    if (zrtc::Error(ZRTC_RtpSender_SetDegredationPreference(sender.handle(), 3), false).IsError()) {
      // Only logged: the track still works without the preference.
      log_->Log(Logger::Error, "Could not set degredation preference");
    }
    capturerBridges_.push_back(std::move(bridge));
    if (startSuspended) {
      capturer->Stop();
    } else {
      capturer->Start(cricket::VideoFormat());
    }
    auto selector = std::make_unique<PC2VideoEncoderSelector>(videoTrackId, selectorSignals_);
    ZRTC_RtpSender_SetZarnVideoEncoderSelector(sender.handle(), selector->handle());
    encoderSelectors_.push_back(std::move(selector));
  }
  // The audio part is separate: if it fails below, the method returns false but a video track
  // added above stays.
  if (audioTrack == nullptr) return true;
  codecSwitchHold_ = true;
  zrtc::AudioSource source = zrtc::AudioSource::Create();
  zrtc::AudioTrack track(ZRTC_PeerConnectionFactory_CreateAudioTrack(
                             factory_.handle(), source.handle(), audioTrackId.c_str()),
                         false);
  // Both ways: when the viewer offered its own sound, its audio section takes this track and
  // must go on receiving the viewer's.
  auto added = connection_.AddTransceiver(
      zrtc::MediaStreamTrack(ZRTC_AudioTrack_To_MediaStreamTrack(track.handle()), false),
      zrtc::PeerConnection::Direction::SendRecv);
  if (auto* error = std::get_if<zrtc::Error>(&added)) {
    log_->Log(Logger::Error, "Could not create audio transciever: {}", error->ToString());
    return false;
  }
  audioBridges_.push_back(std::make_unique<Bridge_RtcAudioTrackToAudioTrackSource>(
      audioTrackId, audioTrack, std::move(source)));
  // The track gets a bare pointer to the bridge, so the bridge must stay in audioBridges_ while it
  // is registered. Being held by unique_ptr, it does not move when the vector grows.
  audioTrack->AddSink(audioBridges_.back().get());
  ZRTC_PeerConnection_SetAudioPlayout(connection_.handle(), true);
  return true;
}

void PeerConnection2::OnTrack(const zrtc::RtpTransceiver& transceiver) {
  if (closed_) return;
  zrtc::RtpReceiver receiver = transceiver.GetReceiver();
  zrtc::MediaStreamTrack track(ZRTC_RtpReceiver_GetTrack(receiver.handle()), false);
  const std::string id = track.GetId();
  const char* kind = ZRTC_MediaStreamTrack_GetKind(track.handle());
  log_->Log(Logger::Info, "Track added: {}({})", id, kind != nullptr ? kind : "");
  const bool video = track.IsVideo();
  if (video) {
    auto record = std::make_unique<RemoteVideoSink>();
    zrtc::VideoTrack videoTrack(ZRTC_VideoTrack_From_MediaStreamTrack(track.handle()), false);
    record->source = zrtc::VideoTrackSource(ZRTC_VideoTrack_GetSource(videoTrack.handle()), false);
    record->sink = zrtc::VideoSink::Create();
    record->trackId = id;
    // The frame callback needs a fixed address. The record lives on the heap, so moving its
    // unique_ptr into the vector below leaves this pointer valid.
    RemoteVideoSink* raw = record.get();
    record->sink.OnFrame([this, raw](const ZRTC_VideoFrameInfo* frame) {
      std::shared_ptr<BitmapBuffer> bitmap = zrtc::BitmapVideoFrameBuffer::FrameOf(
          static_cast<ZRTC_VideoFrameBufferOpaque*>(frame->buffer));
      if (!bitmap) {
        log_->Log(Logger::Error, "Could not get bitmap buffer");
        return;
      }
      // `bitmap` keeps the frame alive for this call only; a listener that needs it longer must
      // copy it.
      raw->frames(bitmap.get());
    });
    // The sink is attached after its callback is in place, so the first frame already finds a
    // handler.
    ZRTC_VideoTrackSource_AddSink(record->source.handle(), record->sink.handle());
    remoteVideoSinks_.push_back(std::move(record));
  } else if (track.IsAudio()) {
    ZRTC_PeerConnection_SetAudioPlayout(connection_.handle(), true);
    // The puller may be set before or after the track arrives. This flag lets SetAudioPuller
    // activate one that comes later.
    remoteAudio_.store(true);
    if (audioPuller_.puller()) audioPuller_.puller()->active.Set(true);
  }
  // Asks for no extra buffering, favouring low delay over smoothing.
  ZRTC_RtpReceiver_SetJitterBufferMinimumDelay(receiver.handle(), 0);
  remoteTrack(video ? MediaTrackVideo : MediaTrackAudio, id);
}

void PeerConnection2::OnRemoveTrack(const zrtc::RtpReceiver& receiver) {
  // The method only logs, so the track lookups are skipped when Info is off. The video record
  // itself stays until Close.
  if (!log_->IsEnabled(Logger::Info)) return;
  zrtc::MediaStreamTrack track(ZRTC_RtpReceiver_GetTrack(receiver.handle()), false);
  const char* kind = ZRTC_MediaStreamTrack_GetKind(track.handle());
  log_->Log(Logger::Info, "Track removed: {}({})", track.GetId(), kind != nullptr ? kind : "");
}

PeerConnection2::RemoteVideoFrameSignal* PeerConnection2::GetRemoteVideoFrameSignal(
    const std::string&, const std::string& trackId) {
  for (const auto& record : remoteVideoSinks_) {
    // Null until OnTrack has seen the track; the pointer leads into the record and lasts as long
    // as that does.
    if (record->trackId == trackId) return &record->frames;
  }
  return nullptr;
}

// This overload creates nothing and returns null; channels come from the one that takes only a
// label.
rtc::scoped_refptr<ConnectStreamInterface> PeerConnection2::CreateDataChannel(
    const std::string&, const webrtc::DataChannelInit*) {
  return nullptr;
}

rtc::scoped_refptr<ConnectStreamInterface> PeerConnection2::CreateDataChannel(
    const std::string& label) {
  if (!connection_) return nullptr;
  ZRTC_DataChannelInit init{};
  ZRTC_DataChannel_DataChannelInit_SetDefaults(&init);
  ZRTC_DataChannelOpaque* raw = nullptr;
  ZRTC_StringOpaque* error = nullptr;
  const bool made = ZRTC_PeerConnection_CreateDataChannel(connection_.handle(), label.c_str(),
                                                          &init, &raw, &error);
  ZRTC_Object_Release(error);
  if (!made || raw == nullptr) return nullptr;
  zrtc::DataChannel channel(raw, false);
  rtc::scoped_refptr<DataChannelStream> stream(new DataChannelStream(log_, runner_, channel));
  // Kept here so that Close can end the stream with a reason and OwnsStream can recognise it.
  dataChannelStreams_.push_back(stream);
  return stream;
}

void PeerConnection2::OnDataChannel(zrtc::DataChannel channel) {
  // A channel reported after Close is not announced: nobody would close it again.
  if (closed_) return;
  const std::string label = zrtc::TakeText(ZRTC_DataChannel_GetLabel(channel.handle()));
  log_->Log(Logger::Info, "DataChannel added: {}", label);
  rtc::scoped_refptr<DataChannelStream> stream(new DataChannelStream(log_, runner_, channel));
  dataChannelStreams_.push_back(stream);
  newStream(rtc::scoped_refptr<ConnectStreamInterface>(stream), label);
}

bool PeerConnection2::OwnsStream(const rtc::StreamInterface* stream) {
  for (const auto& own : dataChannelStreams_) {
    // Compares addresses only, after converting to the common base class; `stream` itself is not
    // dereferenced.
    if (static_cast<const rtc::StreamInterface*>(own.get()) == stream) return true;
  }
  return false;
}

void PeerConnection2::SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller> puller,
                                     const TimeVal& gap) {
  audioPuller_.SetPuller(std::move(puller), gap);
  if (remoteAudio_.load() && audioPuller_.puller()) audioPuller_.puller()->active.Set(true);
}

// Selects a codec for a sender already negotiated, without a new offer: it finds the sender by
// kind and track id, looks the codec up in its parameters and writes it back as the chosen one.
// `channels` must be given for audio, because its value also goes to the audio bridge.
bool PeerConnection2::SwitchCodec(const std::string& trackId, const char* kind,
                                  const std::string& name, std::optional<int32_t> channels) {
  const bool audio = std::strcmp(kind, "audio") == 0;
  if (connection_) {
    for (const zrtc::RtpTransceiver& transceiver : connection_.GetTransceivers()) {
      zrtc::RtpSender sender = transceiver.GetSender();
      zrtc::MediaStreamTrack track(ZRTC_RtpSender_GetTrack(sender.handle()), false);
      if (!track ||
          !zrtc::MediaStreamTrack::KindIs(ZRTC_MediaStreamTrack_GetKind(track.handle()), kind)) {
        continue;
      }
      if (track.GetId() != trackId) continue;
      auto parameters = std::make_unique<ZRTC_RtpParameters>(sender.GetParameters());
      // Keeps the loop within 32 entries whatever count is reported.
      const int32_t count = std::clamp<int32_t>(parameters->codecCount, 0, 32);
      const ZRTC_RtpCodec* match = nullptr;
      for (int32_t i = 0; i < count && match == nullptr; ++i) {
        const ZRTC_RtpCodec& codec = parameters->codecs[i];
        if (std::string(codec.name, strnlen(codec.name, sizeof codec.name)) != name) continue;
        // The name alone is not enough for audio: "multiopus" can be negotiated with both 6 and 8
        // channels.
        if (channels && (!codec.channels.present || codec.channels.value != *channels)) continue;
        match = &codec;
      }
      if (match == nullptr) continue;
      ZRTC_RtpChosenCodec& chosen = parameters->chosenCodec;
      std::memset(&chosen, 0, sizeof chosen);
      CopyText(chosen.name, sizeof chosen.name,
               std::string(match->name, strnlen(match->name, sizeof match->name)));
      // Copies what follows the name, from byte 36 of the negotiated codec to byte 32 of the
      // chosen one. The fields behind those offsets must keep the same layout in both structs, so
      // a change to either has to be matched here.
      std::memcpy(reinterpret_cast<uint8_t*>(&chosen) + 32,
                  reinterpret_cast<const uint8_t*>(match) + 36, sizeof(ZRTC_RtpCodec) - 36);
      parameters->hasChosenCodec = 1;
      zrtc::Error error(ZRTC_RtpSender_SetParameters(sender.handle(), parameters.get()), false);
      if (error.IsError()) {
        log_->Log(Logger::Error, "Could not change codec: {}", error.ToString());
        return false;
      }
      if (audio) {
        for (const auto& bridge : audioBridges_) {
          if (bridge->trackId() == trackId) {
            // The bridge has to deliver as many channels as the codec now expects, and is told
            // only after the library has accepted the change.
            bridge->SetTargetChannels(*channels);
            break;
          }
        }
      }
      return true;
    }
  }
  log_->Log(Logger::Error,
            audio ? "Could not find negotiated audio codec for stream:{} codec:{}"
                  : "Could not find negotiated video codec for stream:{} codec:{}",
            trackId, name);
  return false;
}

// Audio switches are tried at once and report their real outcome. Value 2, for example, looks for
// "multiopus" with 6 channels; an unknown value changes nothing.
bool PeerConnection2::SetSendingCodec(std::string trackId, int32_t audioCodec) {
  std::string name;
  int32_t channels = 0;
  switch (audioCodec) {
    case 1:
      name = "opus";
      channels = 2;
      break;
    case 2:
      name = "multiopus";
      channels = 6;
      break;
    case 3:
      name = "multiopus";
      channels = 8;
      break;
    default:
      log_->Log(Logger::Error, "Unknown codec: {}", audioCodec);
      return false;
  }
  return SwitchCodec(trackId, "audio", name, channels);
}

bool PeerConnection2::SetSendingCodec(std::string trackId, VideoCodec codec) {
  // Video switches are queued, so true means accepted, not applied. Several requests for one track
  // run in order and the last one wins.
  codecSwitchQueue_.emplace_back(std::move(trackId), codec);
  ProcessCodecSwitchQueue();
  return true;
}

void PeerConnection2::ProcessCodecSwitchQueue() {
  const int32_t state =
      connection_ ? ZRTC_PeerConnection_GetSignalingState(connection_.handle()) : -1;
  // Without a connection the state is -1, so the queue is kept. OnSignalingStateChanged calls
  // again once the state is stable.
  if (state != kSignalingStable) {
    log_->Log(Logger::Debug, "Not processing queued set-sending-codec because state is not stable");
    return;
  }
  if (codecSwitchHold_) {
    log_->Log(Logger::Debug,
              "Not processing queued set-sending-codec expecting signaling state to change soon");
    return;
  }
  std::vector<std::pair<std::string, VideoCodec>> queue;
  // The whole queue is taken in one go; a switch that fails is logged by SwitchCodec and not tried
  // again.
  queue.swap(codecSwitchQueue_);
  for (const auto& [trackId, codec] : queue) {
    SwitchCodec(trackId, "video", EncoderIdRegistry::NameForId(codec), std::nullopt);
  }
}

int32_t PeerConnection2::AudioTargetChannels(const std::string& trackId) const {
  for (const auto& bridge : audioBridges_) {
    if (bridge->trackId() == trackId) return bridge->TargetChannels();
  }
  // 0 means that no audio bridge exists for this track.
  return 0;
}

bool PeerConnection2::SuspendLocalVideo(const std::string& trackId, bool suspend) {
  for (const auto& bridge : capturerBridges_) {
    if (bridge->trackId() != trackId) continue;
    if (suspend) {
      // Only the capturer stops. The track and its transceiver stay in place, so resuming needs no
      // new negotiation.
      bridge->capturer()->Stop();
    } else {
      bridge->capturer()->Start(cricket::VideoFormat());
    }
    return true;
  }
  log_->Log(Logger::Warn, "Could not suspend local video stream: id:{} suspend:{}", trackId,
            suspend);
  return false;
}

void PeerConnection2::SetBitrates(std::optional<uint32_t> start, std::optional<uint32_t> min,
                                  std::optional<uint32_t> max) {
  if (!connection_) return;
  zrtc::Error error(ZRTC_PeerConnection_SetBitrate(
                        connection_.handle(), static_cast<int>(min.value_or(0)),
                        static_cast<int>(max.value_or(0)), static_cast<int>(start.value_or(0))),
                    false);
  if (error.IsError()) log_->Log(Logger::Error, "Could not set bitrates: {}", error.ToString());
}

}  // namespace zarn
