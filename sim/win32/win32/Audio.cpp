/*
 * Keeps the audio endpoints and the default endpoint per flow and role in a JSON store, and serves
 * them through COM objects and the sim control functions. Reads go through Load and edits through
 * Change; both normalise the state first, so the code after them can index it without further
 * checks. The enumerator turns a default into a Device that holds just the id. Activating the
 * device looks that id up in the store again and then passes the request to the engine registered
 * in gEngine.
 */
#include "win32/Audio.h"

#include <atomic>
#include <cstring>

#include <nlohmann/json.hpp>

#include "win32/AudioSim.h"
#include "win32/internal/AudioEngine.h"
#include "win32/internal/Call.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

using Json = nlohmann::json;

// Allocated once and never deleted, so it stays usable while other static objects are destroyed at
// exit.
detail::StoreFile& Store() {
  static auto* file = new detail::StoreFile("audio.json");
  return *file;
}

// Whatever is not eCapture counts as render, so a caller that must refuse other values has to test
// the flow itself, as GetDefaultAudioEndpoint does.
const char* FlowKey(EDataFlow flow) { return flow == eCapture ? "capture" : "render"; }

// Gives the state the shape the rest relies on: an "endpoints" object from id to flow, and for
// each flow an array of three ids indexed by ERole, where "" means no default. Content that could
// not be parsed is no object and so starts as an empty state.
Json Normalised(Json state) {
  if (!state.is_object()) state = Json::object();
  if (!state["endpoints"].is_object()) state["endpoints"] = Json::object();
  for (const char* flow : {"render", "capture"}) {
    // An array of another length is replaced whole: with two entries, both ids are lost.
    if (!state["defaults"][flow].is_array() || state["defaults"][flow].size() != 3)
      state["defaults"][flow] = Json::array({"", "", ""});
  }
  return state;
}

Json Load() {
  const auto content = Store().Read();
  return Normalised(content && !content->empty() ? Json::parse(*content, nullptr, false) : Json());
}

// Runs the whole read, edit and write inside one store update, so the edit works on the content it
// replaces. When `edit` returns false the content string stays as it was.
bool Change(const std::function<bool(Json&)>& edit) {
  return Store().Update([&](std::string& content) {
    Json state = Normalised(content.empty() ? Json() : Json::parse(content, nullptr, false));
    if (!edit(state)) return false;
    content = state.dump(2);
    return true;
  });
}

bool ValidRole(int role) { return role >= eConsole && role <= eCommunications; }

// Null until an engine registers itself; atomic because registration and activation may happen on
// different threads.
std::atomic<detail::AudioClientMaker> gEngine{nullptr};

bool IsRenderEndpoint(const std::string& id) {
  const Json state = Load();
  const auto flow = state["endpoints"].find(id);
  return flow != state["endpoints"].end() && *flow == "render";
}

// QueryInterface takes the caller's reference and Release gives up the one from creation. If the
// interface is refused, that Release destroys the object.
template <class Interface>
HRESULT Hand(Interface* created, const IID& iid, void** object) {
  const HRESULT hr = created->QueryInterface(iid, object);
  created->Release();
  return hr;
}

class Device final : public ComObject<IMMDevice> {
 public:
  explicit Device(std::string id) : id_(std::move(id)) {}
  HRESULT Activate(const IID& iid, DWORD, void*, void** object) override {
    detail::ApiCall call("IMMDevice::Activate", id_);
    // Cleared before anything can fail, so that an injected fault also leaves the caller with
    // null.
    if (object) *object = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!object) return call.Return(E_POINTER);
    if (iid != IAudioClient::kIid) return call.Return(E_NOINTERFACE);
    // An endpoint that has gone since it was handed out (its device removed).
    if (!IsRenderEndpoint(id_)) return call.Return(AUDCLNT_E_DEVICE_INVALIDATED);
    // Loaded once, so that the pointer tested is the pointer called.
    const detail::AudioClientMaker engine = gEngine.load();
    if (!engine) return call.Return(AUDCLNT_E_SERVICE_NOT_RUNNING);
    return call.Return(engine(id_, iid, object));
  }
  HRESULT GetId(LPWSTR* id) override {
    detail::ApiCall call("IMMDevice::GetId", id_);
    if (id) *id = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!id) return call.Return(E_POINTER);
    const std::u16string wide = detail::ToUtf16(id_);
    // Room for the terminator is included: an id of 5 characters takes (5 + 1) * 2 = 12 bytes. The
    // caller owns the memory.
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
    if (!out) return call.Return(E_OUTOFMEMORY);
    std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    *id = out;
    return call.Return(S_OK);
  }

 private:
  std::string id_;
};

class Enumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    detail::ApiCall call("IMMDeviceEnumerator::GetDefaultAudioEndpoint",
                         std::string(FlowKey(flow)) + "/" + std::to_string(role));
    if (device) *device = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!device) return call.Return(E_POINTER);
    if ((flow != eRender && flow != eCapture) || !ValidRole(role)) return call.Return(E_INVALIDARG);
    const std::string id = sim::DefaultEndpoint(flow, role);
    if (id.empty()) return call.Return(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    *device = new Device(id);
    return call.Return(S_OK);
  }
};

class PolicyConfig final : public ComObject<IPolicyConfig> {
 public:
  HRESULT SetDefaultEndpoint(LPCWSTR id, ERole role) override {
    const std::string endpoint = detail::ToUtf8(detail::FromWide(id));
    detail::ApiCall call("IPolicyConfig::SetDefaultEndpoint", endpoint, std::to_string(role));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!id || !ValidRole(role)) return call.Return(E_INVALIDARG);
    bool known = false;
    Change([&](Json& state) {
      // Indexing an unknown id inserts a null, which is no string; the edit then returns false and
      // the insertion vanishes with the local state.
      const Json& flow = state["endpoints"][endpoint];
      if (!flow.is_string()) return false;
      known = true;
      state["defaults"][flow.get<std::string>()][static_cast<size_t>(role)] = endpoint;
      return true;
    });
    return call.Return(known ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  }
};

class Resampler final : public ComObject<IUnknown> {};

const detail::BuiltinClass kResampler = {
    "CResamplerMediaObject", [](const IID& iid, void** o) { return Hand(new Resampler, iid, o); }};
const detail::BuiltinClass kEnumerator = {
    "MMDeviceEnumerator", [](const IID& iid, void** o) { return Hand(new Enumerator, iid, o); }};
const detail::BuiltinClass kPolicyConfig = {
    "PolicyConfig", [](const IID& iid, void** o) { return Hand(new PolicyConfig, iid, o); }};

}  // namespace

namespace detail {
void SetAudioEngine(AudioClientMaker maker) { gEngine.store(maker); }

// Returns the address of a constant that lives as long as the program, or null when the class is
// not one of the audio classes.
const BuiltinClass* FindAudioClass(const CLSID& clsid) {
  if (clsid == CLSID_MMDeviceEnumerator) return &kEnumerator;
  if (clsid == CLSID_PolicyConfig) return &kPolicyConfig;
  if (clsid == CLSID_CResamplerMediaObject) return &kResampler;
  return nullptr;
}
}  // namespace detail

HRESULT MFStartup(ULONG version, DWORD flags) {
  detail::ApiCall call("MFStartup", {}, std::to_string(version) + "/" + std::to_string(flags));
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  return call.Return(S_OK);
}

namespace sim {

// Starts from an empty state, which clears the defaults; if an id appears twice, its last flow
// stands.
void SetAudioEndpoints(const std::vector<AudioEndpoint>& endpoints) {
  Change([&](Json& state) {
    state = Normalised(Json());
    for (const auto& e : endpoints) state["endpoints"][e.id] = FlowKey(e.flow);
    return true;
  });
}

void AddAudioEndpoint(const AudioEndpoint& endpoint) {
  Change([&](Json& state) {
    state["endpoints"][endpoint.id] = FlowKey(endpoint.flow);
    return true;
  });
}

// Fills the empty roles and keeps the others: with render defaults "a", "", "" the arrival of "b"
// gives "a", "b", "b".
void ArriveAudioEndpoint(const AudioEndpoint& endpoint) {
  Change([&](Json& state) {
    state["endpoints"][endpoint.id] = FlowKey(endpoint.flow);
    for (auto& role : state["defaults"][FlowKey(endpoint.flow)])
      if (role == "") role = endpoint.id;
    return true;
  });
}

void RemoveAudioEndpoint(const std::string& id) {
  Change([&](Json& state) {
    if (!state["endpoints"].contains(id)) return false;
    state["endpoints"].erase(id);
    // Both flows are searched, because AddAudioEndpoint can change an endpoint's flow while a
    // default of the old flow still names it.
    for (const char* flow : {"render", "capture"})
      for (auto& role : state["defaults"][flow])
        if (role == id) role = "";
    return true;
  });
}

void SetDefaultEndpoint(EDataFlow flow, ERole role, const std::string& id) {
  if (!ValidRole(role)) return;
  Change([&](Json& state) {
    if (!id.empty()) state["endpoints"][id] = FlowKey(flow);
    state["defaults"][FlowKey(flow)][static_cast<size_t>(role)] = id;
    return true;
  });
}

std::string DefaultEndpoint(EDataFlow flow, ERole role) {
  if (!ValidRole(role)) return {};
  const Json state = Load();
  // Indexing a const Json needs keys and elements that exist, which Normalised has made sure of.
  // An entry that is no string counts as no default.
  const Json& id = state["defaults"][FlowKey(flow)][static_cast<size_t>(role)];
  return id.is_string() ? id.get<std::string>() : std::string();
}

}  // namespace sim
}  // namespace win32
