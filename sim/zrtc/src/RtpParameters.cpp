// The RTP parameters record of a sender, codec switches through it, and encoder selectors.
#include <cstring>
#include <mutex>
#include <string>

#include "Export.h"
#include "Journal.h"
#include "RtpObjects.h"
#include "SelectorObject.h"
#include "StringObject.h"

using namespace zrtcimpl;

namespace {

// Cuts the text to N - 1 bytes so the terminator fits: an 8-byte field takes at most 7 bytes of
// text.
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// The length is bounded by the field, so a record filled by the host without a terminator is not
// read past its end.
template <size_t N>
std::string Get(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// An absent value becomes present 0 with value 0, so readers must test present to tell it from a
// real 0.
ZRTC_OptionalInt OptionalInt(const absl::optional<int>& value) {
  return {static_cast<uint8_t>(value ? 1 : 0), value.value_or(0)};
}
ZRTC_OptionalDouble OptionalDouble(const absl::optional<double>& value) {
  return {static_cast<uint8_t>(value ? 1 : 0), value.value_or(0.0)};
}
absl::optional<int> ReadInt(const ZRTC_OptionalInt& r) {
  return r.present != 0 ? absl::optional<int>(r.value) : absl::nullopt;
}
absl::optional<double> ReadDouble(const ZRTC_OptionalDouble& r) {
  return r.present != 0 ? absl::optional<double>(r.value) : absl::nullopt;
}

// Parameters past the sixteenth are dropped, and parameterCount tells how many entries were
// filled.
void WriteCodec(const webrtc::RtpCodecParameters& c, ZRTC_RtpCodec* r) {
  Put(r->name, c.name);
  r->payloadType = c.payload_type;
  r->kind = c.kind == cricket::MEDIA_TYPE_AUDIO ? 0 : 1;
  r->clockRate = OptionalInt(c.clock_rate);
  r->channels = OptionalInt(c.num_channels);
  int32_t count = 0;
  for (const auto& [name, value] : c.parameters) {
    if (count == 16) break;
    Put(r->parameters[count].name, name);
    Put(r->parameters[count].value, value);
    ++count;
  }
  r->parameterCount = count;
}

// A codec entry the engine lacks, added to every audio sender's parameters (test-only).
struct ScriptedCodec {
  // Guards name and channels. An empty name means that no codec is scripted.
  std::mutex mutex;
  std::string name;
  int32_t channels = 0;
};

// Created on first use and never destroyed, so it stays valid for calls made while the process is
// exiting.
ScriptedCodec& Scripted() {
  static auto* scripted = new ScriptedCodec;
  return *scripted;
}

ZRTC_ErrorRefOpaque* Fail(const char* function, webrtc::RTCErrorType type,
                          const std::string& text) {
  JournalLine(std::string(function) + " refused: " + text);
  return MakeError(webrtc::RTCError(type, text));
}

}  // namespace

// Builds the host's flat record from the engine's parameters and remembers the engine's own
// version in SenderState. SetParameters later starts from that remembered version and not from the
// record.
ZRTC_EXPORT ZRTC_RtpParameters ZRTC_RtpSender_GetParameters(ZRTC_RtpSenderOpaque* sender) {
  static constexpr const char* kFn = "ZRTC_RtpSender_GetParameters";
  ZRTC_RtpParameters r;
  // A bad handle thus returns an all-zero record, and unused entries and absent optionals read as
  // zero.
  std::memset(&r, 0, sizeof r);
  auto* s = As<SenderObject>(sender, kFn);
  if (s == nullptr) {
    return r;
  }
  webrtc::RtpParameters p = s->sender->GetParameters();
  Put(r.transactionId, p.transaction_id);
  // The engine leaves a sender's mid to its transceiver.
  Put(r.mid, !p.mid.empty() || !s->transceiver ? p.mid : s->transceiver->mid().value_or(""));
  if (p.degradation_preference) {
    r.degradationPreference = {1, static_cast<int32_t>(*p.degradation_preference)};
  }
  int32_t codecs = 0;
  for (const auto& c : p.codecs) {
    if (codecs == 32) break;
    WriteCodec(c, &r.codecs[codecs++]);
  }
  // The scripted codec takes the next free slot, so it is left out when the engine already fills
  // all 32. It goes into the record only, not into the saved parameters.
  if (s->sender->media_type() == cricket::MEDIA_TYPE_AUDIO && codecs < 32) {
    ScriptedCodec& scripted = Scripted();
    std::lock_guard lock(scripted.mutex);
    if (!scripted.name.empty()) {
      ZRTC_RtpCodec& entry = r.codecs[codecs++];
      Put(entry.name, scripted.name);
      entry.payloadType = 127;
      entry.kind = 0;
      entry.clockRate = {1, 48000};
      entry.channels = {1, scripted.channels};
    }
  }
  r.codecCount = codecs;
  int32_t encodings = 0;
  for (const auto& e : p.encodings) {
    if (encodings == 8) break;
    ZRTC_RtpEncoding& o = r.encodings[encodings++];
    o.active = e.active ? 1 : 0;
    o.hasSsrc = e.ssrc ? 1 : 0;
    o.ssrc = e.ssrc.value_or(0);
    o.maxBitrateBps = OptionalInt(e.max_bitrate_bps);
    o.minBitrateBps = OptionalInt(e.min_bitrate_bps);
    o.maxFramerate = OptionalDouble(e.max_framerate);
    o.scaleResolutionDownBy = OptionalDouble(e.scale_resolution_down_by);
    o.bitratePriority = e.bitrate_priority;
    o.networkPriority = static_cast<int32_t>(e.network_priority);
    Put(o.rid, e.rid);
  }
  r.encodingCount = encodings;
  auto state = s->senders->For(s->sender.get());
  {
    std::lock_guard lock(state->mutex);
    // Saved uncut, including codecs and encodings beyond the record's limits. This comes after the
    // loops because the move empties p.
    state->lastParameters = std::move(p);
    state->read = true;
  }
  JournalLine(std::string(kFn) + " codecs=" + std::to_string(codecs) +
              " encodings=" + std::to_string(encodings));
  return r;
}

// Applies the host's changes on top of the parameters saved by GetParameters, then starts a codec
// switch if one was chosen. Checks come before the engine is touched, so a refused record changes
// nothing. Video switches go through the encoder selector, audio switches through codec
// preferences and a new negotiation. Null means success.
ZRTC_EXPORT ZRTC_ErrorRefOpaque* ZRTC_RtpSender_SetParameters(ZRTC_RtpSenderOpaque* sender,
                                                              const ZRTC_RtpParameters* record) {
  static constexpr const char* kFn = "ZRTC_RtpSender_SetParameters";
  using Type = webrtc::RTCErrorType;
  auto* s = As<SenderObject>(sender, kFn);
  if (s == nullptr) {
    return MakeError(webrtc::RTCError(Type::INVALID_PARAMETER, "bad handle"));
  }
  if (record == nullptr) {
    return Fail(kFn, Type::INVALID_PARAMETER, "no record");
  }
  // Large: read field by field from the caller's record, never copied whole onto the stack.
  const auto& r = *record;
  auto state = s->senders->For(s->sender.get());
  webrtc::RtpParameters p;
  {
    std::lock_guard lock(state->mutex);
    // Refuses a record when nothing was read since the last change, or when it belongs to an
    // earlier read.
    if (!state->read || state->lastParameters.transaction_id != Get(r.transactionId)) {
      return Fail(kFn, Type::INVALID_STATE, "not the parameters the last GetParameters gave");
    }
    // Copied so the lock can be dropped here. Whatever the record cannot carry keeps the engine's
    // value.
    p = state->lastParameters;
  }
  int32_t encodingCount = 0;
  std::memcpy(&encodingCount, &r.encodingCount, sizeof encodingCount);
  // The host must return as many encodings as it was given. If the engine has 10, the record
  // showed 8, so 8 is expected and the last two stay as they were.
  if (encodingCount != static_cast<int32_t>(std::min<size_t>(p.encodings.size(), 8))) {
    return Fail(kFn, Type::INVALID_MODIFICATION,
                "encoding count " + std::to_string(encodingCount) + " of " +
                    std::to_string(p.encodings.size()));
  }
  for (int32_t i = 0; i < encodingCount; ++i) {
    ZRTC_RtpEncoding e;
    // A local copy, so the value that passes the range check is the value used.
    std::memcpy(&e, &r.encodings[i], sizeof e);
    if (e.networkPriority < 0 || e.networkPriority > 3) {
      return Fail(kFn, Type::INVALID_RANGE,
                  "network priority " + std::to_string(e.networkPriority));
    }
    // Only the settings below are taken over; the ssrc and rid in the record are ignored. An
    // absent optional clears the engine's value.
    auto& o = p.encodings[i];
    o.active = e.active != 0;
    o.max_bitrate_bps = ReadInt(e.maxBitrateBps);
    o.min_bitrate_bps = ReadInt(e.minBitrateBps);
    o.max_framerate = ReadDouble(e.maxFramerate);
    o.scale_resolution_down_by = ReadDouble(e.scaleResolutionDownBy);
    o.bitrate_priority = e.bitratePriority;
    o.network_priority = static_cast<webrtc::Priority>(e.networkPriority);
  }
  ZRTC_OptionalInt degradation;
  std::memcpy(&degradation, &r.degradationPreference, sizeof degradation);
  // Unlike the optionals of an encoding, an absent preference leaves the saved one in place.
  if (degradation.present != 0) {
    if (degradation.value < 0 || degradation.value > 3) {
      return Fail(kFn, Type::INVALID_RANGE,
                  "degradation preference " + std::to_string(degradation.value));
    }
    p.degradation_preference = static_cast<webrtc::DegradationPreference>(degradation.value);
  }

  // The chosen codec: this engine has no codec per encoding, so the switch goes another way.
  const webrtc::RtpCodecParameters* chosen = nullptr;
  bool scriptedChosen = false;
  if (r.hasChosenCodec != 0) {
    ZRTC_RtpChosenCodec c;
    std::memcpy(&c, &r.chosenCodec, sizeof c);
    const std::string name = Get(c.name);
    const bool audio = s->sender->media_type() == cricket::MEDIA_TYPE_AUDIO;
    if (audio) {
      ScriptedCodec& scripted = Scripted();
      std::lock_guard lock(scripted.mutex);
      // The scripted codec is tried before the negotiated ones and needs both its name and its
      // channel count to match.
      scriptedChosen = !scripted.name.empty() && name == scripted.name && c.channels.present != 0 &&
                       c.channels.value == scripted.channels;
    }
    for (const auto& codec : p.codecs) {
      if (scriptedChosen) break;
      if (codec.name != name) continue;
      // Audio entries must match in channel count too: a request for 6 channels skips a 2-channel
      // entry of the same name. Video is matched by name alone, and the first match wins.
      if (audio && (c.channels.present == 0 || codec.num_channels != c.channels.value)) continue;
      // Points into p.codecs, so p's codec list must not change until the preferences are built.
      chosen = &codec;
      break;
    }
    if (chosen == nullptr && !scriptedChosen) {
      return Fail(kFn, Type::INVALID_MODIFICATION, "no negotiated codec " + name);
    }
    JournalLine(std::string(kFn) + " chosen codec " + name + (scriptedChosen ? " (scripted)" : ""));
  }
  JournalLine(std::string(kFn) + " encodings=" + std::to_string(encodingCount) +
              (p.degradation_preference
                   ? " degradation=" + std::to_string(static_cast<int>(*p.degradation_preference))
                   : std::string()));
  // An injected failure leaves the saved parameters valid, so the host can try again with the same
  // record.
  if (ShouldFail(kFn)) {
    return MakeError(webrtc::RTCError(Type::INTERNAL_ERROR, "injected failure"));
  }
  webrtc::RTCError result = s->sender->SetParameters(p);
  {
    std::lock_guard lock(state->mutex);
    // Cleared even when the engine refuses the change, so the host has to call GetParameters
    // before another attempt.
    state->read = false;  // the engine wants fresh parameters for the next change
  }
  // A scripted entry has no codec in the engine to prefer: the switch ends here.
  if (!result.ok() || chosen == nullptr) {
    return MakeError(std::move(result));
  }
  if (s->sender->media_type() == cricket::MEDIA_TYPE_VIDEO) {
    webrtc::SdpVideoFormat format(chosen->name, chosen->parameters);
    bool install = false;
    {
      std::lock_guard lock(state->mutex);
      // Replaces a switch still waiting. The adapter gives this format as its answer until the
      // engine reports an encoder of the same codec.
      state->pendingSwitch = format;
      // The flag is tested and set under one lock, so of two simultaneous calls just one installs
      // the adapter. Installing happens after the unlock because the adapter's callbacks take the
      // same mutex.
      install = !state->adapterInstalled;
      state->adapterInstalled = true;
    }
    if (install) {
      s->sender->SetEncoderSelector(MakeSelectorAdapter(state));
    }
    return nullptr;
  }
  // Audio: the chosen codec first among the preferences; it applies after the next negotiation.
  if (!s->transceiver) {
    return Fail(kFn, Type::INVALID_STATE, "the sender has no transceiver");
  }
  std::vector<webrtc::RtpCodecCapability> preferences;
  webrtc::RtpCodecCapability first;
  first.name = chosen->name;
  first.kind = chosen->kind;
  first.clock_rate = chosen->clock_rate;
  first.num_channels = chosen->num_channels;
  first.parameters = chosen->parameters;
  preferences.push_back(first);
  for (const auto& codec : p.codecs) {
    // Compared by address, so another entry with the chosen codec's name is kept. With codecs A,
    // B, C and B chosen, the order becomes B, A, C.
    if (&codec == chosen) continue;
    webrtc::RtpCodecCapability other;
    other.name = codec.name;
    other.kind = codec.kind;
    other.clock_rate = codec.clock_rate;
    other.num_channels = codec.num_channels;
    other.parameters = codec.parameters;
    preferences.push_back(other);
  }
  webrtc::RTCError preferred = s->transceiver->SetCodecPreferences(preferences);
  if (!preferred.ok()) {
    // The encoding changes were already applied by SetParameters above; this error concerns the
    // codec switch alone.
    JournalLine(std::string(kFn) + " codec preferences refused: " + preferred.message());
    return MakeError(std::move(preferred));
  }
  // Calling an empty std::function would throw, so a connection without this hook skips it.
  if (s->senders->negotiationNeeded) {
    s->senders->negotiationNeeded();
  }
  return nullptr;
}

// The setting is shared by all audio senders in the process. A null or empty name removes the
// scripted codec.
ZRTC_EXPORT void ZRTC_Sim_ScriptSenderCodec(const char* name, int32_t channels) {
  ScriptedCodec& scripted = Scripted();
  std::lock_guard lock(scripted.mutex);
  scripted.name = name != nullptr ? name : "";
  scripted.channels = channels;
}

// Fetches its own fresh parameters, so the host needs no GetParameters first, and the copy saved
// in SenderState is neither used nor updated.
ZRTC_EXPORT ZRTC_ErrorRefOpaque* ZRTC_RtpSender_SetDegredationPreference(
    ZRTC_RtpSenderOpaque* sender, int32_t preference) {
  static constexpr const char* kFn = "ZRTC_RtpSender_SetDegredationPreference";
  using Type = webrtc::RTCErrorType;
  auto* s = As<SenderObject>(sender, kFn);
  if (s == nullptr) {
    return MakeError(webrtc::RTCError(Type::INVALID_PARAMETER, "bad handle"));
  }
  if (preference < 0 || preference > 3) {
    return Fail(kFn, Type::INVALID_RANGE, "preference " + std::to_string(preference));
  }
  JournalLine(std::string(kFn) + " " + std::to_string(preference));
  if (ShouldFail(kFn)) {
    return MakeError(webrtc::RTCError(Type::INTERNAL_ERROR, "injected failure"));
  }
  webrtc::RtpParameters p = s->sender->GetParameters();
  p.degradation_preference = static_cast<webrtc::DegradationPreference>(preference);
  return MakeError(s->sender->SetParameters(p));
}

ZRTC_EXPORT bool ZRTC_RtpSender_SetZarnVideoEncoderSelector(
    ZRTC_RtpSenderOpaque* sender, ZRTC_ZarnVideoEncoderSelectorOpaque* selector) {
  static constexpr const char* kFn = "ZRTC_RtpSender_SetZarnVideoEncoderSelector";
  auto* s = As<SenderObject>(sender, kFn);
  auto* sel = As<SelectorObject>(selector, kFn);
  if (s == nullptr || sel == nullptr) {
    return false;
  }
  if (s->sender->media_type() != cricket::MEDIA_TYPE_VIDEO) {
    JournalLine(std::string(kFn) + " refused: not a video sender");
    return false;
  }
  JournalLine(kFn);
  auto state = s->senders->For(s->sender.get());
  bool install = false;
  // Taken before the old selector is released: setting the same selector again could otherwise
  // drop its last reference in between.
  sel->AddRef();
  {
    std::lock_guard lock(state->mutex);
    if (state->selector != nullptr) state->selector->Release();
    state->selector = sel;
    // An adapter installed earlier, also by a video codec switch, reads the selector from the
    // state on each callback, so replacing the pointer is enough.
    install = !state->adapterInstalled;
    state->adapterInstalled = true;
  }
  if (install) {
    s->sender->SetEncoderSelector(MakeSelectorAdapter(state));
  }
  return true;
}
