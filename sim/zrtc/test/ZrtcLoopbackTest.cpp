#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "ZrtcTestSupport.h"

namespace {

using zrtctest::Event;

// Runs one description operation and waits for its completion.
struct Completion {
  Event done;
  bool failed = false;
  ZRTC_SessionDescription* desc = nullptr;  // +1, when one came back
  ZRTC_SessionDescriptionObserver* observer = ZRTC_SessionDescriptionObserver_Create();
  void* registration = ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(
      observer, this, [](void* context, ZRTC_Error* error, ZRTC_SessionDescription* desc) {
        auto* c = static_cast<Completion*>(context);
        c->failed = ZRTC_IsError(error);
        if (desc != nullptr) {
          ZRTC_Object_AddRef(desc);
          c->desc = desc;
        }
        c->done.Set();
      });
  ~Completion() {
    ZRTC_Object_Release(registration);
    ZRTC_Object_Release(observer);
    ZRTC_Object_Release(desc);
  }
};

struct Host {
  ZRTC_PeerConnectionFactory* factory = nullptr;
  ZRTC_PeerConnection* pc = nullptr;
  std::vector<void*> registrations;
  std::mutex mutex;
  std::vector<std::string> candidates;  // "<mid> <index> <line>"
  Event connected;
  Event channelArrived;
  ZRTC_DataChannel* channel = nullptr;  // +1
  Event messageArrived;
  std::string message;

  Host() {
    factory = ZRTC_PeerConnectionFactory_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
    ZRTC_RTCConfiguration config;
    ZRTC_RTCConfiguration_Init(&config);
    EXPECT_TRUE(ZRTC_PeerConnectionFactory_CreatePeerConnection(factory, &config, &pc, nullptr));
    registrations.push_back(ZRTC_AddCallback_PeerConnection_OnIceCandidate(
        pc, this, [](void* context, ZRTC_IceCandidate* c) {
          auto* h = static_cast<Host*>(context);
          std::lock_guard lock(h->mutex);
          h->candidates.push_back(zrtc::sim::Take(ZRTC_IceCandidate_GetSDPMid(c)) + " " +
                                  std::to_string(ZRTC_IceCandidate_GetSDPMLineIndex(c)) + " " +
                                  zrtc::sim::Take(ZRTC_IceCandidate_ToString(c)));
        }));
    registrations.push_back(ZRTC_AddCallback_PeerConnection_OnConnectionChange(
        pc, this, [](void* context, int state) {
          if (state == 2) static_cast<Host*>(context)->connected.Set();  // connected
        }));
    registrations.push_back(ZRTC_AddCallback_PeerConnection_OnDataChannel(
        pc, this, [](void* context, ZRTC_DataChannel* channel) {
          auto* h = static_cast<Host*>(context);
          ZRTC_Object_AddRef(channel);
          h->channel = channel;
          h->registrations.push_back(ZRTC_AddCallback_DataChannel_OnMessage(
              channel, h, [](void* context, ZRTC_DataBuffer* buffer, bool) {
                auto* h = static_cast<Host*>(context);
                h->message.assign(reinterpret_cast<const char*>(ZRTC_DataBuffer_GetData(buffer)),
                                  ZRTC_DataBuffer_GetSize(buffer));
                h->messageArrived.Set();
              }));
          h->channelArrived.Set();
        }));
  }
  ~Host() {
    for (void* r : registrations) ZRTC_Object_Release(r);
    ZRTC_Object_Release(channel);
    ZRTC_Object_Release(pc);
    ZRTC_Object_Release(factory);
  }

  // Applies the viewer's offer and gives the answer's SDP.
  std::string Answer(const std::string& offerSdp) {
    ZRTC_SessionDescription* offer = nullptr;
    ZRTC_String* error = nullptr;
    if (!ZRTC_SessionDescription_Create(0, offerSdp.c_str(), &offer, &error)) {
      ADD_FAILURE() << zrtc::sim::Take(error);
      return {};
    }
    Completion setRemote;
    ZRTC_PeerConnection_SetRemoteDescription(pc, setRemote.observer, offer);
    ZRTC_Object_Release(offer);
    if (!setRemote.done.Wait() || setRemote.failed) return {};
    Completion create;
    ZRTC_PeerConnection_CreateAnswer(pc, create.observer);
    if (!create.done.Wait() || create.desc == nullptr) return {};
    Completion setLocal;
    ZRTC_PeerConnection_SetLocalDescription(pc, setLocal.observer, create.desc);
    if (!setLocal.done.Wait() || setLocal.failed) return {};
    return zrtc::sim::Take(ZRTC_SessionDescription_GetSDP(create.desc));
  }

  std::vector<std::string> TakeCandidates() {
    std::lock_guard lock(mutex);
    return std::move(candidates);
  }
};

bool Send(ZRTC_DataChannel* channel, const std::string& text) {
  ZRTC_DataBuffer* buffer = ZRTC_DataBuffer_Create(text.size());
  std::memcpy(ZRTC_DataBuffer_GetData(buffer), text.data(), text.size());
  ZRTC_DataBuffer_SetSize(buffer, text.size());
  const bool sent = ZRTC_DataChannel_Send(channel, buffer, true);
  ZRTC_Object_Release(buffer);
  return sent;
}

TEST(ZrtcLoopback, HostAndViewerConnectAndTalkOnRtc) {
  {
    Host host;
    zrtc::sim::Viewer viewer({.channels = "rtc"});
    ASSERT_TRUE(viewer.valid());
    const std::string offer = viewer.CreateOffer();
    ASSERT_NE(offer.find("a=candidate:"), std::string::npos) << offer;
    ASSERT_NE(offer.find("127.0.0.1"), std::string::npos) << offer;
    const std::string answer = host.Answer(offer);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(viewer.SetAnswer(answer));
    // The viewer's candidates are inside its offer; the host's trickle and are passed on.
    for (const std::string& line : host.TakeCandidates()) {
      std::istringstream in(line);
      std::string mid;
      int index = 0;
      in >> mid >> index;
      std::string candidate;
      std::getline(in >> std::ws, candidate);
      viewer.AddCandidate(mid, index, candidate);
    }
    ASSERT_TRUE(host.connected.Wait(5000));
    ASSERT_TRUE(viewer.WaitState(true));
    ASSERT_TRUE(host.channelArrived.Wait());
    EXPECT_EQ(zrtc::sim::Take(ZRTC_DataChannel_GetLabel(host.channel)), "rtc");
    ASSERT_TRUE(viewer.WaitChannelOpen("rtc"));

    ASSERT_TRUE(viewer.Send("rtc", "from viewer"));
    ASSERT_TRUE(host.messageArrived.Wait());
    EXPECT_EQ(host.message, "from viewer");
    ASSERT_TRUE(Send(host.channel, "from host"));
    std::string received;
    ASSERT_TRUE(viewer.WaitMessage("rtc", &received));
    EXPECT_EQ(received, "from host");
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

}  // namespace
