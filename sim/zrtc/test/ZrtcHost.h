/*
 * Wraps one peer connection so that tests can negotiate and exchange messages with plain blocking
 * calls. The host registers its callbacks on construction; they store candidates and messages
 * under a mutex and set events that the tests wait for. Each description step creates a
 * completion, starts the operation and blocks until the callback reports back. An offering host
 * uses Offer and then SetAnswer, an answering one uses Answer, and candidates are handed over once
 * the descriptions are in place.
 */
#pragma once

// A host connection driven through the C functions only, for the end-to-end tests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ZrtcTestSupport.h"

namespace zrtctest {

// Runs one description operation and waits for its completion.
struct Completion {
  // Must be declared above registration, together with the fields below, because the callback
  // writes to them.
  Event done;
  bool failed = false;
  ZRTC_SessionDescriptionOpaque* desc = nullptr;  // +1, when one came back
  ZRTC_SessionDescroptionObserverOpaque* observer = ZRTC_SessionDescriptionObserver_Create();
  void* registration = ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(
      observer, this,
      [](void* context, ZRTC_ErrorRefOpaque* error, ZRTC_SessionDescriptionOpaque* desc) {
        auto* c = static_cast<Completion*>(context);
        c->failed = ZRTC_IsError(error);
        if (desc != nullptr) {
          // The callback's reference is not ours to keep, so one is added here and released in the
          // destructor.
          ZRTC_Object_AddRef(desc);
          c->desc = desc;
        }
        // Set last, so that failed and desc are final when the waiting thread goes on.
        c->done.Set();
      });
  ~Completion() {
    // Detached first, since the callback holds a pointer to this object.
    ZRTC_Object_Release(registration);
    ZRTC_Object_Release(observer);
    ZRTC_Object_Release(desc);
  }
};

struct Host {
  ZRTC_PeerConnectionFactoryOpaque* factory = nullptr;
  ZRTC_PeerConnectionOpaque* pc = nullptr;
  // Every registration made here, including the one for messages on an arriving channel, released
  // together in the destructor.
  std::vector<void*> registrations;
  std::mutex mutex;
  std::vector<std::string> candidates;  // "<mid> <index> <line>"
  Event connected;
  Event channelArrived;
  ZRTC_DataChannelOpaque* channel = nullptr;  // +1
  Event candidateArrived;
  std::condition_variable messagesChanged;
  std::vector<std::string> messages;  // under mutex

  // Runs after the remote offer is applied, before the answer is made.
  std::function<void()> beforeAnswer;

  explicit Host(ZRTC_ZarnVideoEncoderFactoryOpaque* encoders = nullptr,
                ZRTC_ZarnVideoDecoderFactoryOpaque* decoders = nullptr,
                ZRTC_AudioDeviceModuleOpaque* adm = nullptr,
                ZRTC_AudioDecoderFactoryOpaque* audioDecoders = nullptr) {
    // The factory takes the audio device module first, unlike this constructor, whose order suits
    // tests that only need codecs.
    factory = ZRTC_PeerConnectionFactory_Create(adm, encoders, decoders, audioDecoders, nullptr);
    ZRTC_RTCConfiguration config;
    ZRTC_PeerConnectionFactory_RTCConfiguration_Init(&config);
    EXPECT_TRUE(ZRTC_PeerConnectionFactory_CreatePeerConnection(factory, &config, &pc, nullptr));
    // The callbacks are in place before a description is set, so candidates and channels that
    // follow from it are not missed.
    registrations.push_back(ZRTC_AddCallback_PeerConnection_OnIceCandidate(
        pc, this, [](void* context, ZRTC_IceCandidateOpaque* c) {
          auto* h = static_cast<Host*>(context);
          std::lock_guard lock(h->mutex);
          // Packs a candidate into one line, for example "0 0 candidate:...". The two fields in
          // front hold no spaces, which lets the reader split them off again.
          h->candidates.push_back(zrtc::sim::Take(ZRTC_IceCandidate_GetSDPMid(c)) + " " +
                                  std::to_string(ZRTC_IceCandidate_GetSDPMLineIndex(c)) + " " +
                                  zrtc::sim::Take(ZRTC_IceCandidate_GetSDP(c)));
          h->candidateArrived.Set();
        }));
    registrations.push_back(
        ZRTC_AddCallback_PeerConnection_OnConnectionChange(pc, this, [](void* context, int state) {
          if (state == 2) static_cast<Host*>(context)->connected.Set();  // connected
        }));
    registrations.push_back(ZRTC_AddCallback_PeerConnection_OnDataChannel(
        pc, this, [](void* context, ZRTC_DataChannelOpaque* channel) {
          auto* h = static_cast<Host*>(context);
          // Kept beyond the callback, so it needs a reference of its own.
          ZRTC_Object_AddRef(channel);
          h->channel = channel;
          // Registered while the channel is being announced, so messages are collected from the
          // start and the test has no setup to do.
          h->registrations.push_back(ZRTC_AddCallback_DataChannel_OnMessage(
              channel, h, [](void* context, ZRTC_DataBufferOpaque* buffer, bool) {
                auto* h = static_cast<Host*>(context);
                {
                  std::lock_guard lock(h->mutex);
                  h->messages.emplace_back(
                      reinterpret_cast<const char*>(ZRTC_DataBuffer_GetData(buffer)),
                      ZRTC_DataBuffer_GetSize(buffer));
                }
                h->messagesChanged.notify_all();
              }));
          // Comes after the channel is stored and listened to, so a test that waited for it may
          // use channel at once.
          h->channelArrived.Set();
        }));
  }
  ~Host() {
    // The callbacks are cut off first because they use this object. The channel and the connection
    // then go before the factory that they came from.
    for (void* r : registrations) ZRTC_Object_Release(r);
    ZRTC_Object_Release(channel);
    ZRTC_Object_Release(pc);
    ZRTC_Object_Release(factory);
  }

  // Applies the viewer's offer and gives the answer's SDP.
  std::string Answer(const std::string& offerSdp) {
    ZRTC_SessionDescriptionOpaque* offer = nullptr;
    ZRTC_StringOpaque* error = nullptr;
    // Type 0 is an offer, and SetAnswer below passes 2 for an answer.
    if (!ZRTC_SessionDescription_Create(0, offerSdp.c_str(), &offer, &error)) {
      ADD_FAILURE() << zrtc::sim::Take(error);
      return {};
    }
    Completion setRemote;
    ZRTC_PeerConnection_SetRemoteDescription(pc, offer, setRemote.observer);
    ZRTC_Object_Release(offer);
    // A timeout and a refusal look the same to the caller: an empty string.
    if (!setRemote.done.Wait() || setRemote.failed) return {};
    // The last moment at which a change to the connection, such as an added track, can still shape
    // the answer.
    if (beforeAnswer) beforeAnswer();
    Completion create;
    ZRTC_PeerConnection_CreateAnswer(pc, create.observer);
    if (!create.done.Wait() || create.desc == nullptr) return {};
    Completion setLocal;
    // Setting the local description also starts the gathering of candidates, which then arrive
    // through the callback.
    ZRTC_PeerConnection_SetLocalDescription(pc, create.desc, setLocal.observer);
    if (!setLocal.done.Wait() || setLocal.failed) return {};
    // This is the text as it was created. Candidates found since then are not in it and have to be
    // passed on separately.
    return zrtc::sim::Take(ZRTC_SessionDescription_GetSDP(create.desc));
  }

  // Makes and applies an offer and gives its SDP.
  std::string Offer() {
    Completion create;
    ZRTC_PeerConnection_CreateOffer(pc, create.observer);
    if (!create.done.Wait() || create.desc == nullptr) return {};
    Completion setLocal;
    ZRTC_PeerConnection_SetLocalDescription(pc, create.desc, setLocal.observer);
    // The offer is already applied locally when the caller gets it, so the answer can be set next.
    if (!setLocal.done.Wait() || setLocal.failed) return {};
    return zrtc::sim::Take(ZRTC_SessionDescription_GetSDP(create.desc));
  }

  bool SetAnswer(const std::string& answerSdp) {
    ZRTC_SessionDescriptionOpaque* answer = nullptr;
    if (!ZRTC_SessionDescription_Create(2, answerSdp.c_str(), &answer, nullptr)) return false;
    Completion setRemote;
    ZRTC_PeerConnection_SetRemoteDescription(pc, answer, setRemote.observer);
    ZRTC_Object_Release(answer);
    // True only if the completion came in time and carried no error.
    return setRemote.done.Wait() && !setRemote.failed;
  }

  // Adds candidates in the form TakeCandidates gives them.
  void AddCandidates(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::string mid;
      int index = 0;
      in >> mid >> index;
      std::string text;
      // The candidate text contains spaces, so the rest of the line is taken whole. From "0 0
      // candidate:1 1 udp" the fields are "0" and 0, and the text starts at "candidate:".
      std::getline(in >> std::ws, text);
      ZRTC_IceCandidateOpaque* candidate = nullptr;
      if (ZRTC_IceCandidate_Create(mid.c_str(), index, text.c_str(), &candidate, nullptr)) {
        EXPECT_TRUE(ZRTC_PeerConnection_AddIceCandidate(pc, candidate)) << line;
      }
      ZRTC_Object_Release(candidate);
    }
  }

  // Waits until `count` messages have arrived on the channel.
  bool WaitMessages(size_t count, int ms = 5000) {
    std::unique_lock lock(mutex);
    // Counts every message since the host was made. Messages are not removed by waiting, so a
    // second wait needs a higher count.
    return messagesChanged.wait_for(lock, std::chrono::milliseconds(ms),
                                    [&] { return messages.size() >= count; });
  }

  std::vector<std::string> TakeCandidates() {
    std::lock_guard lock(mutex);
    // Moves the list out, so a later call gives only the candidates that arrived in between.
    return std::move(candidates);
  }
};

inline bool Send(ZRTC_DataChannelOpaque* channel, const std::string& text) {
  ZRTC_DataBufferOpaque* buffer = ZRTC_DataBuffer_Create(text.size());
  std::memcpy(ZRTC_DataBuffer_GetData(buffer), text.data(), text.size());
  // Sets how many of the buffer's bytes are to be sent, once they have been copied in.
  ZRTC_DataBuffer_SetSize(buffer, text.size());
  const bool sent = ZRTC_DataChannel_Send(channel, buffer, true);
  ZRTC_Object_Release(buffer);
  return sent;
}

// Passes the host's trickled candidates to the in-process viewer.
inline void PassCandidates(Host& host, zrtc::sim::Viewer& viewer) {
  // Takes the host's list, so calling it again passes on only newer candidates.
  for (const std::string& line : host.TakeCandidates()) {
    std::istringstream in(line);
    std::string mid;
    int index = 0;
    in >> mid >> index;
    std::string candidate;
    std::getline(in >> std::ws, candidate);
    viewer.AddCandidate(mid, index, candidate);
  }
}

}  // namespace zrtctest
