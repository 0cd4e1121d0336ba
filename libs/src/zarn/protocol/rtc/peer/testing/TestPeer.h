/*
 * Makes the library's callback-driven connection setup usable as plain blocking calls. Connect
 * takes the viewer's offer, has Answer apply it and produce the local answer, then passes on the
 * candidates that the callback has collected. Run is the step beneath this: it starts one
 * operation and waits on an event. A failed step shows as an empty answer, which Connect turns
 * into false.
 */
#pragma once

// A host connection of the real zrtc library driven through the wrappers, for the tests.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"
#include "zrtc/ZrtcSim.h"

namespace zarn::test {

struct TestPeer {
  struct Result {
    zrtc::Error error;
    zrtc::SessionDescription description;
  };

  // Declared before `pc`, so the connection is destroyed before the factory that made it.
  zrtc::PeerConnectionFactory factory;
  zrtc::PeerConnection pc;
  std::mutex mutex;
  std::vector<std::string> candidates;  // "<mid> <index> <line>"
  // Runs after the remote offer is applied, before the answer is made.
  std::function<void()> beforeAnswer;

  explicit TestPeer(ZRTC_ZarnVideoEncoderFactoryOpaque* encoders = nullptr)
      : factory(ZRTC_PeerConnectionFactory_Create(nullptr, encoders, nullptr, nullptr, nullptr),
                false) {
    ZRTC_RTCConfiguration config;
    ZRTC_PeerConnectionFactory_RTCConfiguration_Init(&config);
    ZRTC_PeerConnectionOpaque* handle = nullptr;
    ZRTC_StringOpaque* error = nullptr;
    EXPECT_TRUE(ZRTC_PeerConnectionFactory_CreatePeerConnection(factory.handle(), &config, &handle,
                                                                &error));
    ZRTC_Object_Release(error);
    pc = zrtc::PeerConnection(handle, false);
    // Can be called from a library thread while the test is in Connect, hence the mutex around
    // `candidates`.
    pc.OnIceCandidate([this](zrtc::IceCandidate c) {
      std::lock_guard lock(mutex);
      candidates.push_back(zrtc::TakeText(ZRTC_IceCandidate_GetSDPMid(c.handle())) + " " +
                           std::to_string(ZRTC_IceCandidate_GetSDPMLineIndex(c.handle())) + " " +
                           c.GetSDP());
    });
  }
  ~TestPeer() {
    // Closes while `mutex` and `candidates` still exist; as members declared after `pc`, they are
    // destroyed before it. `pc` is empty if creation failed.
    if (pc) ZRTC_PeerConnection_Close(pc.handle());
  }

  // Runs one description operation and waits for its completion.
  template <typename Operation>
  Result Run(Operation operation) {
    Event done;
    Result result;
    // Captures the locals by reference, which the wait below allows for. The event is set last, so
    // both results are in place when the wait ends.
    operation([&](zrtc::Error error, zrtc::SessionDescription description) {
      result.error = std::move(error);
      result.description = std::move(description);
      done.Set();
    });
    EXPECT_TRUE(done.Wait(TimeVal::FromSeconds(10), false));
    return result;
  }

  // Applies the viewer's offer and gives the applied answer's SDP.
  std::string Answer(const std::string& offerSdp) {
    auto offer = zrtc::SessionDescription::Create(ZRTC_SDPType_FromString("offer"), offerSdp);
    EXPECT_TRUE(std::holds_alternative<zrtc::SessionDescription>(offer));
    auto& remote = std::get<zrtc::SessionDescription>(offer);
    if (Run([&](auto done) { pc.SetRemoteDescription(remote, done); }).error.IsError()) return {};
    if (beforeAnswer) beforeAnswer();
    Result answer = Run([&](auto done) { pc.CreateAnswer(done); });
    if (!answer.description) return {};
    if (Run([&](auto done) { pc.SetLocalDescription(answer.description, done); }).error.IsError()) {
      return {};
    }
    return answer.description.GetSDP();
  }

  // Connects to the viewer: its offer, our answer, our candidates.
  bool Connect(zrtc::sim::Viewer& viewer) {
    const std::string answer = Answer(viewer.CreateOffer());
    if (answer.empty() || !viewer.SetAnswer(answer)) return false;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mutex);
      // Takes the list under the lock and works on it outside, so the candidate callback is not
      // held up by the viewer calls.
      lines.swap(candidates);
    }
    for (const std::string& line : lines) {
      // Only the first two spaces separate fields, since the candidate line has spaces of its own.
      // "0 1 candidate:7 1 udp" gives a = 1 and b = 3, so mid "0", index 1 and the rest unchanged.
      const size_t a = line.find(' ');
      const size_t b = line.find(' ', a + 1);
      viewer.AddCandidate(line.substr(0, a), std::stoi(line.substr(a + 1, b - a - 1)),
                          line.substr(b + 1));
    }
    return viewer.WaitState(true, 10000);
  }
};

}  // namespace zarn::test
