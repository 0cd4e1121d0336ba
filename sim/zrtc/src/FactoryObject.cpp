/*
 * Builds engine peer connection factories and connections out of the host's handles and its flat
 * configuration record. The host has the record filled with defaults, changes what it wants and
 * passes it with a factory handle. Creating a connection checks the record's size, journals it
 * with passwords masked, translates it into the engine's configuration, and then prepares a port
 * allocator with the proxy and network settings. The connection object is made before the engine's
 * connection because it serves as the observer, and it receives the connection and a pointer to
 * the allocator once creation has succeeded.
 */
#include <cstring>

#include "DecoderAdapter.h"
#include "EncoderFactoryAdapter.h"
#include "Engine.h"
#include "Export.h"
#include "Journal.h"
#include "PeerConnectionObject.h"
#include "PullAudioDeviceModule.h"
#include "StringObject.h"
#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "p2p/client/basic_port_allocator.h"
#include "rtc_base/crypt_string.h"
#include "rtc_base/rtc_certificate.h"
#include "rtc_base/ssl_identity.h"

namespace zrtcimpl {

FactoryObject::~FactoryObject() = default;

// The audio decoders a factory offers: the engine's built-in ones.
class AudioDecoderFactoryObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::AudioDecoderFactory;
  AudioDecoderFactoryObject()
      : Object(kKind), factory(webrtc::CreateBuiltinAudioDecoderFactory()) {}
  // Adapters and factories copy this counted reference, so the decoder factory outlives the handle
  // if a peer connection factory still uses it.
  const rtc::scoped_refptr<webrtc::AudioDecoderFactory> factory;

 private:
  ~AudioDecoderFactoryObject() override = default;
};

namespace {
// Reads a fixed-size character array that may be full and then has no terminator: four bytes
// holding "abcd" give "abcd", while "ab" followed by a zero byte gives "ab".
std::string Field(const char* text, size_t n) { return std::string(text, strnlen(text, n)); }

// The proxy password, handed to the engine without leaving it anywhere else.
class PasswordImpl final : public rtc::CryptStringImpl {
 public:
  explicit PasswordImpl(std::string text) : text_(std::move(text)) {}
  size_t GetLength() const override { return text_.size(); }
  // The caller provides the room: GetLength() bytes, plus one more when nullterminate is set, as
  // the length leaves the terminator out.
  void CopyTo(char* dest, bool nullterminate) const override {
    std::memcpy(dest, text_.data(), text_.size());
    if (nullterminate) dest[text_.size()] = '\0';
  }
  std::string UrlEncode() const override { return text_; }
  // The caller owns the returned object. rtc::CryptString copies its argument through this, so a
  // temporary PasswordImpl is enough to build one.
  CryptStringImpl* Copy() const override { return new PasswordImpl(text_); }
  void CopyRawTo(std::vector<unsigned char>* dest) const override {
    dest->assign(text_.begin(), text_.end());
  }

 private:
  std::string text_;
};

}  // namespace

// Makes the journal's one-line form of a record. One server "stun:h" without credentials, policy 4
// and no proxy give "servers=stun:h||, policy=4 proxy=:0 proxyPassword=". A password that is set
// shows as "***", so a reader can still tell set from empty.
std::string DescribeConfiguration(const ZRTC_RTCConfiguration& record) {
  std::string line = "servers=";
  for (const auto& s : record.iceServers) {
    if (s.url != nullptr) {
      line +=
          std::string(s.url) + "|" + (s.username ? s.username : "") + "|" + Mask(s.password) + ",";
    }
  }
  line += " policy=" + std::to_string(record.iceTransportPolicy) +
          " proxy=" + Field(record.proxy.host, sizeof record.proxy.host) + ":" +
          std::to_string(record.proxy.port) + " proxyPassword=" + Mask(record.proxy.password);
  return line;
}

// Translates the record into the engine's configuration. On an unknown policy code it fills *error
// and returns false with *config already partly written, so the caller must drop the configuration
// then.
bool ReadConfiguration(const ZRTC_RTCConfiguration& r,
                       webrtc::PeerConnectionInterface::RTCConfiguration* config,
                       std::string* error) {
  using PC = webrtc::PeerConnectionInterface;
  config->sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config->servers.clear();
  for (const auto& s : r.iceServers) {
    // An entry without a URL is skipped and doesn't end the list, so a host may leave gaps in the
    // array.
    if (s.url == nullptr) {
      continue;
    }
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls.push_back(s.url);
    server.username = s.username != nullptr ? s.username : "";
    server.password = s.password != nullptr ? s.password : "";
    server.hostname = s.hostname != nullptr ? s.hostname : "";
    config->servers.push_back(std::move(server));
  }
  // The engine's transport type can't express host only, so code 3 gives the same kAll as code 4
  // here. The difference is made in ZRTC_PeerConnectionFactory_CreatePeerConnection, which narrows
  // the allocator's candidate filter for code 3; a change to these codes has to cover both places.
  switch (r.iceTransportPolicy) {
    case 0:
      config->type = PC::kNone;
      break;
    case 1:
      config->type = PC::kRelay;
      break;
    case 2:
      config->type = PC::kNoHost;
      break;
    case 3:  // host only: "all" plus the allocator's host candidate filter
    case 4:
      config->type = PC::kAll;
      break;
    default:
      *error = "unknown ICE transport policy " + std::to_string(r.iceTransportPolicy);
      return false;
  }
  switch (r.bundlePolicy) {
    case 0:
      config->bundle_policy = PC::kBundlePolicyBalanced;
      break;
    case 1:
      config->bundle_policy = PC::kBundlePolicyMaxCompat;
      break;
    case 2:
      config->bundle_policy = PC::kBundlePolicyMaxBundle;
      break;
    default:
      *error = "unknown bundle policy " + std::to_string(r.bundlePolicy);
      return false;
  }
  config->disable_ipv6 = r.disableIPv6 != 0;
  config->disable_link_local_networks = r.disableLinkLocal != 0;
  config->set_dscp(r.enableDscp != 0);
  config->continual_gathering_policy =
      r.gatherContinually != 0 ? PC::GATHER_CONTINUALLY : PC::GATHER_ONCE;
  config->tcp_candidate_policy =
      r.tcpCandidatesOff != 0 ? PC::kTcpCandidatePolicyDisabled : PC::kTcpCandidatePolicyEnabled;
  config->ice_candidate_pool_size = r.candidatePoolSize;
  config->allow_codec_switching = true;  // codec switches through the RTP parameters
  // The port range is passed on as given; zero for both ends, as the initialised record has it,
  // leaves the choice of ports open.
  config->port_allocator_config.min_port = r.minPort;
  config->port_allocator_config.max_port = r.maxPort;
  return true;
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

// Clears the whole record first, so pointers are null, switches are off and fixed strings are
// empty. The non-zero defaults then mean continual gathering, all candidate types (4) and
// max-bundle (2). The size must be set because connection creation refuses a record whose size
// differs from its own.
ZRTC_EXPORT void ZRTC_PeerConnectionFactory_RTCConfiguration_Init(ZRTC_RTCConfiguration* config) {
  if (config == nullptr) {
    JournalLine("ZRTC_PeerConnectionFactory_RTCConfiguration_Init refused: no record");
    return;
  }
  std::memset(config, 0, sizeof(*config));
  config->size = sizeof(*config);
  config->gatherContinually = 1;
  config->iceTransportPolicy = 4;
  config->bundlePolicy = 2;
}

ZRTC_EXPORT ZRTC_AudioDecoderFactoryOpaque* ZRTC_ZarnAudioDecoderFactory_Create(void) {
  if (ShouldFail("ZRTC_ZarnAudioDecoderFactory_Create")) {
    return nullptr;
  }
  return Give<ZRTC_AudioDecoderFactoryOpaque>(new AudioDecoderFactoryObject());
}

ZRTC_EXPORT ZRTC_PeerConnectionFactoryOpaque* ZRTC_PeerConnectionFactory_Create(
    ZRTC_AudioDeviceModuleOpaque* adm, ZRTC_ZarnVideoEncoderFactoryOpaque* videoEncoders,
    ZRTC_ZarnVideoDecoderFactoryOpaque* videoDecoders,
    ZRTC_AudioDecoderFactoryOpaque* audioDecoders,
    ZRTC_NetworkMonitorFactoryOpaque* /*networkMonitor: the engine has no counterpart*/) {
  static constexpr const char* kFn = "ZRTC_PeerConnectionFactory_Create";
  // For each of the handles a null means the engine's default, but a non-null handle that As
  // rejects fails the whole call. A wrong handle therefore never turns silently into a default
  // device or codec factory.
  AudioDecoderFactoryObject* audio = nullptr;
  if (audioDecoders != nullptr) {
    audio = As<AudioDecoderFactoryObject>(audioDecoders, kFn);
    if (audio == nullptr) {
      return nullptr;
    }
  }
  AdmObject* pulled = nullptr;
  if (adm != nullptr) {
    pulled = As<AdmObject>(adm, kFn);
    if (pulled == nullptr) {
      return nullptr;
    }
  }
  EncoderFactoryObject* encoders = nullptr;
  if (videoEncoders != nullptr) {
    encoders = As<EncoderFactoryObject>(videoEncoders, kFn);
    if (encoders == nullptr) {
      return nullptr;
    }
  }
  DecoderFactoryObject* decoders = nullptr;
  if (videoDecoders != nullptr) {
    decoders = As<DecoderFactoryObject>(videoDecoders, kFn);
    if (decoders == nullptr) {
      return nullptr;
    }
  }
  // Asked after the handles are checked, so a call refused for a bad handle doesn't use up a
  // scripted failure.
  if (ShouldFail(kFn)) {
    return nullptr;
  }
  Engine& engine = Engine::Get();
  // A null audio device module leaves the choice of device to the engine. The two trailing nulls
  // are the audio mixer and audio processing, for which the engine also uses its own defaults.
  auto factory = webrtc::CreatePeerConnectionFactory(
      engine.network(), engine.worker(), engine.signal(),
      pulled != nullptr ? rtc::scoped_refptr<webrtc::AudioDeviceModule>(pulled->module) : nullptr,
      webrtc::CreateBuiltinAudioEncoderFactory(),
      audio != nullptr ? audio->factory : webrtc::CreateBuiltinAudioDecoderFactory(),
      encoders != nullptr ? MakeEncoderFactoryAdapter(encoders)
                          : webrtc::CreateBuiltinVideoEncoderFactory(),
      decoders != nullptr ? MakeDecoderFactoryAdapter(decoders)
                          : webrtc::CreateBuiltinVideoDecoderFactory(),
      nullptr, nullptr);
  if (!factory) {
    JournalLine("ZRTC_PeerConnectionFactory_Create failed");
    return nullptr;
  }
  return Give<ZRTC_PeerConnectionFactoryOpaque>(new FactoryObject(std::move(factory)));
}

ZRTC_EXPORT bool ZRTC_PeerConnectionFactory_CreatePeerConnection(
    ZRTC_PeerConnectionFactoryOpaque* factory, const ZRTC_RTCConfiguration* record,
    ZRTC_PeerConnectionOpaque** out, ZRTC_StringOpaque** error) {
  static constexpr const char* kFn = "ZRTC_PeerConnectionFactory_CreatePeerConnection";
  auto* f = As<FactoryObject>(factory, kFn);
  if (f == nullptr || out == nullptr) {
    SetError(error, "bad arguments");
    return false;
  }
  *out = nullptr;
  // The size has to match exactly: a host built against another layout of the record is refused
  // here, before any other field is read at a wrong offset.
  if (record == nullptr || record->size != sizeof(ZRTC_RTCConfiguration)) {
    JournalLine(std::string(kFn) + " refused: configuration size " +
                (record == nullptr ? std::string("none") : std::to_string(record->size)));
    SetError(error, "bad configuration record");
    return false;
  }
  // Kept and journalled before the scripted failure and the translation, so a call that fails in
  // either still leaves its record behind.
  KeepRecord(kFn, record, sizeof(*record));
  JournalLine(std::string(kFn) + " " + DescribeConfiguration(*record));
  if (ShouldFail(kFn)) {
    SetError(error, "injected failure");
    return false;
  }
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  std::string reason;
  if (!ReadConfiguration(*record, &config, &reason)) {
    JournalLine(std::string(kFn) + " refused: " + reason);
    SetError(error, reason);
    return false;
  }
  // Only the first identity is used. Either half being set counts as an attempt to supply one: a
  // certificate without its key passes an empty key, FromPEM returns null and the call fails,
  // where ignoring it would let the engine generate a certificate of its own.
  const auto& identity = record->identities[0];
  if (identity.certificatePem != nullptr || identity.privateKeyPem != nullptr) {
    auto certificate = rtc::RTCCertificate::FromPEM(
        rtc::RTCCertificatePEM(identity.privateKeyPem ? identity.privateKeyPem : "",
                               identity.certificatePem ? identity.certificatePem : ""));
    if (!certificate) {
      SetError(error, "bad identity");
      return false;
    }
    config.certificates.push_back(certificate);
  }

  Engine& engine = Engine::Get();
  auto allocator = std::make_unique<cricket::BasicPortAllocator>(engine.networkManager(),
                                                                 engine.socketFactory());
  // Taken before ownership moves into the dependencies; the connection owns the allocator from
  // then on, so this pointer is good only while the connection lives.
  cricket::BasicPortAllocator* rawAllocator = allocator.get();
  // The engine's allocator ignores loopback networks by default; a zero mask ignores no adapter
  // type.
  if (engine.networkMode() != "default") {
    allocator->SetNetworkIgnoreMask(0);  // loopback stays
  }
  const std::string proxyHost = Field(record->proxy.host, sizeof record->proxy.host);
  // A proxy needs both a non-zero type and a host. Type 1 is HTTPS and any other non-zero type
  // becomes SOCKS5, so 2 and 7 act alike.
  if (record->proxy.type != 0 && !proxyHost.empty()) {
    rtc::ProxyInfo proxy;
    proxy.type = record->proxy.type == 1 ? rtc::PROXY_HTTPS : rtc::PROXY_SOCKS5;
    proxy.address = rtc::SocketAddress(proxyHost, record->proxy.port);
    proxy.username = Field(record->proxy.username, sizeof record->proxy.username);
    proxy.password = rtc::CryptString(
        PasswordImpl(Field(record->proxy.password, sizeof record->proxy.password)));
    allocator->set_proxy(Field(record->name, sizeof record->name), proxy);
  }
  auto* object = new PeerConnectionObject(f);
  webrtc::PeerConnectionDependencies deps(object);
  deps.allocator = std::move(allocator);
  auto result = f->factory->CreatePeerConnectionOrError(config, std::move(deps));
  // No handle has been given out yet, so the reference from new is dropped here and *out stays
  // null.
  if (!result.ok()) {
    SetError(error, result.error().message());
    object->Release();
    return false;
  }
  object->pc = result.MoveValue();
  object->allocator = rawAllocator;
  // Creating the connection sets the allocator's filter from config.type, which is kAll here, so a
  // filter set earlier would be overwritten. The allocator belongs to the network thread, and the
  // blocking call puts the filter in place before the host gets the handle and can start
  // gathering.
  if (record->iceTransportPolicy == 3) {
    engine.network()->BlockingCall([&] { rawAllocator->SetCandidateFilter(cricket::CF_HOST); });
  }
  *out = Give<ZRTC_PeerConnectionOpaque>(object);
  return true;
}
